#include "runtime/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/event.hpp"
#include "support/run_coro.hpp"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run_coro;

asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

bool is_abort(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// How a piece of work ended, seen from inside it.
enum class Ended { Normally, Aborted };

// What the ticks and jobs of a test did.
struct Trace {
    int ticks = 0;         // runs of the tick started
    int running = 0;       // runs in progress
    int most_running = 0;  // the most runs in progress at once
    std::vector<std::string> tick_names;
    std::vector<std::optional<int>> dispatched;  // what `dispatch` returned, in order
    std::vector<Ended> jobs;                     // how each job ended
    std::vector<Ended> own_work;                 // how each wait in the tick's own code ended

    void enter(std::string name) {
        ++ticks;
        tick_names.push_back(std::move(name));
        most_running = std::max(most_running, ++running);
    }
};

// Sleeps for `duration` in its own code, recording whether the sleep ran out or was aborted.
asio::awaitable<void> recorded_sleep(Clock::duration duration, std::vector<Ended>* ends) {
    try {
        co_await sleep_for(duration);
    } catch (const boost::system::system_error& e) {
        ends->push_back(is_abort(e) ? Ended::Aborted : Ended::Normally);
        throw;
    }
    ends->push_back(Ended::Normally);
}

asio::awaitable<int> sleeping_job(Clock::duration duration, int value, Trace* trace) {
    co_await recorded_sleep(duration, &trace->jobs);
    co_return value;
}

// A tick that runs one job (long on its first run, short later) and then `own_work` of its own code. Like the clock,
// it returns when `dispatch` gives null.
asio::awaitable<void> job_tick(Worker* worker, Trace* trace, Clock::duration first_job, Clock::duration own_work) {
    trace->enter("job");
    const int run = trace->ticks;
    const auto job_time = run == 1 ? first_job : 5ms;
    auto result = co_await worker->dispatch([=] { return sleeping_job(job_time, run, trace); });
    trace->dispatched.push_back(result);
    if (result && own_work > 0s) {
        co_await recorded_sleep(own_work, &trace->own_work);
    }
    --trace->running;
}

Worker::Tick make_job_tick(Worker* worker, Trace* trace, Clock::duration first_job, Clock::duration own_work = 0s) {
    return [=] { return job_tick(worker, trace, first_job, own_work); };
}

// A tick that only runs its own code for `duration`.
asio::awaitable<void> plain_tick(std::string name, Clock::duration duration, Trace* trace) {
    trace->enter(std::move(name));
    co_await recorded_sleep(duration, &trace->own_work);
    --trace->running;
}

asio::awaitable<void> failing_tick(Clock::duration after, Trace* trace) {
    trace->enter("failing");
    co_await sleep_for(after);
    --trace->running;
    throw std::runtime_error("tick failed");
}

// Never ends by itself and ignores the worker's state; only cancellation of its task ends it.
asio::awaitable<void> endless_tick(Trace* trace) {
    trace->enter("endless");
    for (;;) {
        // Recorded here, not inside the sleep: a cancellation that lands between two sleeps surfaces at this
        // co_await before the next sleep starts.
        try {
            co_await sleep_for(5ms);
        } catch (const boost::system::system_error& e) {
            trace->own_work.push_back(is_abort(e) ? Ended::Aborted : Ended::Normally);
            throw;
        }
    }
}

std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

class WorkerTest : public ::testing::Test {
protected:
    asio::io_context io;
    // A short stop wait, so that giving up on a tick takes milliseconds.
    std::shared_ptr<Worker> worker = Worker::create(io.get_executor(), 50ms);
    Trace trace;

    // Runs `body` and then the loop until every task it started has ended.
    void drive(asio::awaitable<void> body) { run_coro(io, std::move(body)); }
};

TEST_F(WorkerTest, NudgeOnANeverRunWorkerDoesNothing) {
    worker->nudge();
    EXPECT_TRUE(worker->idle());
    EXPECT_FALSE(worker->pending_restart());
    EXPECT_EQ(io.poll(), 0u);
}

TEST_F(WorkerTest, TwoNudgesDuringOneJobCancelItAndRerunTheTickOnce) {
    worker->run(make_job_tick(worker.get(), &trace, 10s));
    drive([](std::shared_ptr<Worker> w, Trace* t) -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        w->nudge();
        w->nudge();
        EXPECT_TRUE(w->pending_restart());
        co_await w->settle();
        // settle waited through the restart, not only the first run.
        EXPECT_TRUE(w->idle());
        EXPECT_EQ(t->ticks, 2);
    }(worker, &trace));
    EXPECT_EQ(trace.jobs, (std::vector{Ended::Aborted, Ended::Normally}));
    // The cancellation does not leak into the rerun's job.
    EXPECT_EQ(trace.dispatched, (std::vector<std::optional<int>>{std::nullopt, 2}));
    EXPECT_FALSE(worker->pending_restart());
    EXPECT_FALSE(worker->error());
}

TEST_F(WorkerTest, NudgeBetweenJobsCancelsNothingYetRerunsTheTick) {
    worker->run(make_job_tick(worker.get(), &trace, 5ms, 60ms));
    drive([](std::shared_ptr<Worker> w) -> asio::awaitable<void> {
        co_await sleep_for(30ms);  // the first run is in its own code
        w->nudge();
        co_await w->settle();
    }(worker));
    EXPECT_EQ(trace.ticks, 2);
    EXPECT_EQ(trace.jobs, (std::vector{Ended::Normally, Ended::Normally}));
    EXPECT_EQ(trace.own_work, (std::vector{Ended::Normally, Ended::Normally}));
    EXPECT_EQ(trace.dispatched, (std::vector<std::optional<int>>{1, 2}));
}

TEST_F(WorkerTest, CancelEndsTheJobButNeitherTheTickNorItsRun) {
    worker->run(make_job_tick(worker.get(), &trace, 10s));
    drive([](std::shared_ptr<Worker> w) -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        w->cancel();
        EXPECT_FALSE(w->pending_restart());
    }(worker));
    EXPECT_EQ(trace.ticks, 1);
    EXPECT_EQ(trace.jobs, std::vector{Ended::Aborted});
    EXPECT_EQ(trace.dispatched, std::vector<std::optional<int>>{std::nullopt});
    EXPECT_EQ(trace.running, 0);  // the tick went on after the null and returned by itself
    EXPECT_FALSE(worker->error());
}

TEST_F(WorkerTest, FailingTickWithPendingRestartIsKeptAsErrorAndNotRerun) {
    worker->run([t = &trace] { return failing_tick(30ms, t); });
    drive([](std::shared_ptr<Worker> w, Trace* t) -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        w->nudge();
        co_await w->settle();
        EXPECT_EQ(t->ticks, 1);
        EXPECT_TRUE(w->idle());
        EXPECT_EQ(w->error() ? message_of(w->error()) : "no error", "tick failed");

        // What the health check does: a nudge restarts the tick, and the error stays until reset.
        w->nudge();
        EXPECT_FALSE(w->idle());
        EXPECT_TRUE(w->error());
        co_await w->settle();
        EXPECT_EQ(t->ticks, 2);
        w->reset();
        EXPECT_FALSE(w->error());
    }(worker, &trace));
}

TEST_F(WorkerTest, RunWhileATickRunsStartsNoSecondTask) {
    worker->run([t = &trace] { return plain_tick("first", 40ms, t); });
    drive([](std::shared_ptr<Worker> w, Trace* t) -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        w->run([t] { return plain_tick("second", 5ms, t); });
        EXPECT_EQ(t->ticks, 1);
        // The new tick is taken up by the running task's next run.
        w->nudge();
        co_await w->settle();
    }(worker, &trace));
    EXPECT_EQ(trace.tick_names, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(trace.most_running, 1);
}

TEST_F(WorkerTest, StopCancelsTheJobAndLetsTheTickReturn) {
    // The full stop wait: the tick must return because its job was cancelled, not because it was given up on.
    worker = Worker::create(io.get_executor());
    worker->run(make_job_tick(worker.get(), &trace, 10s));
    drive([](std::shared_ptr<Worker> w) -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        co_await w->stop();
        EXPECT_TRUE(w->stopped());
        EXPECT_TRUE(w->idle());
    }(worker));
    EXPECT_EQ(trace.jobs, std::vector{Ended::Aborted});
    EXPECT_EQ(trace.dispatched, std::vector<std::optional<int>>{std::nullopt});
    EXPECT_EQ(trace.running, 0);
    EXPECT_FALSE(worker->error());
}

TEST_F(WorkerTest, StopTakesEffectEvenForACallerAlreadyCancelled) {
    // A shutdown path: the coroutine waits until it is cancelled and then stops the worker, so its co_await of the
    // stop throws at once.
    worker->run(make_job_tick(worker.get(), &trace, 10s));
    asio::cancellation_signal cancel_stopper;
    std::string stopper_end;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Worker> w) -> asio::awaitable<void> {
            try {
                co_await sleep_for(1h);
            } catch (const boost::system::system_error&) {
            }
            co_await w->stop();
        }(worker),
        asio::bind_cancellation_slot(cancel_stopper.slot(), [&stopper_end](std::exception_ptr failure) {
            stopper_end = failure ? message_of(failure) : "returned";
        }));
    drive([](asio::cancellation_signal* cancel) -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        cancel->emit(asio::cancellation_type::terminal);
    }(&cancel_stopper));
    EXPECT_NE(stopper_end, "returned");
    EXPECT_TRUE(worker->stopped());
    EXPECT_EQ(trace.jobs, std::vector{Ended::Aborted});
    EXPECT_EQ(trace.running, 0);
    EXPECT_TRUE(worker->idle());
}

TEST_F(WorkerTest, StoppedWorkerIgnoresNudgesAndRunsNoJobsUntilRunAgain) {
    bool started = false;
    drive([](std::shared_ptr<Worker> w, Trace* t, bool* job_started) -> asio::awaitable<void> {
        co_await w->stop();
        auto result = co_await w->dispatch([job_started]() -> asio::awaitable<int> {
            *job_started = true;
            co_return 1;
        });
        EXPECT_FALSE(result);

        w->run([t] { return plain_tick("after stop", 40ms, t); });
        EXPECT_FALSE(w->stopped());
        co_await sleep_for(5ms);
        // Stopping while the tick runs its own code: a nudge meanwhile must not have it run again.
        asio::co_spawn(co_await asio::this_coro::executor, w->stop(), asio::detached);
        co_await sleep_for(5ms);
        EXPECT_TRUE(w->stopped());
        w->nudge();
        EXPECT_FALSE(w->pending_restart());
        co_await w->settle();
        w->nudge();
        EXPECT_TRUE(w->idle());
    }(worker, &trace, &started));
    EXPECT_FALSE(started);
    EXPECT_EQ(trace.ticks, 1);
    EXPECT_EQ(trace.own_work, std::vector{Ended::Normally});
}

TEST_F(WorkerTest, SettleWithANeverEndingTickStopsTheWorkerAfterTheLimit) {
    worker->run([t = &trace] { return endless_tick(t); });
    const auto begun = Clock::now();
    drive([](std::shared_ptr<Worker> w) -> asio::awaitable<void> {
        co_await w->settle(100ms);
        EXPECT_TRUE(w->stopped());
    }(worker));
    const auto elapsed = Clock::now() - begun;
    // The settle limit, then the stop wait, then the tick is cancelled; far less than the default stop wait.
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(trace.own_work, std::vector{Ended::Aborted});
    EXPECT_TRUE(worker->idle());
    EXPECT_FALSE(worker->error());  // a cancelled tick is not a failed one
}

TEST_F(WorkerTest, SettleWaitsForATickThatEndsByItself) {
    drive([](std::shared_ptr<Worker> w, Trace* t) -> asio::awaitable<void> {
        co_await w->settle(1ms);  // idle: returns at once, without stopping
        EXPECT_FALSE(w->stopped());
        w->run([t] { return plain_tick("short", 30ms, t); });
        co_await w->settle(5s);
        EXPECT_TRUE(w->idle());
        EXPECT_FALSE(w->stopped());
    }(worker, &trace));
    EXPECT_EQ(trace.own_work, std::vector{Ended::Normally});
}

TEST_F(WorkerTest, TasksKeepTheWorkerAliveUntilTheyEnd) {
    std::weak_ptr<Worker> weak = worker;
    worker->run(make_job_tick(worker.get(), &trace, 20ms, 20ms));
    worker.reset();
    EXPECT_FALSE(weak.expired());
    run_coro(io, sleep_for(1ms));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(trace.dispatched, std::vector<std::optional<int>>{1});
    EXPECT_EQ(trace.own_work, std::vector{Ended::Normally});
}

TEST_F(WorkerTest, StopLetsGoOfATickThatHoldsTheWorker) {
    // A tick closure owning its worker (as a persona's living does through its pulse) forms a cycle that stopping
    // must break.
    std::weak_ptr<Worker> weak = worker;
    worker->run([w = worker, t = &trace] { return plain_tick("owning", 5ms, t); });
    worker.reset();
    drive([](std::weak_ptr<Worker> w) -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        co_await w.lock()->stop();
    }(weak));
    EXPECT_EQ(trace.ticks, 1);
    EXPECT_TRUE(weak.expired());
}

// What `dispatch` gives for the ways a job can end.
enum class JobPlan {
    ReturnSeven,             // sleeps, returns 7
    Throw,                   // sleeps, throws "boom"
    SleepLong,               // sleeps 10 s
    AbortByItself,           // throws operation_aborted though nobody cancelled it
    CancelItselfThenSleep,   // cancels itself before its first suspension, then sleeps
    CancelItselfThenReturn,  // cancels itself and returns 5 without ever suspending
};

struct DispatchCase {
    const char* name;
    JobPlan plan;
    std::optional<Clock::duration> cancel_after;
    std::string outcome;  // the value, "null", or the failure ("aborted" for operation_aborted)

    friend void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }
};

asio::awaitable<int> planned_job(Worker* worker, JobPlan plan) {
    switch (plan) {
        case JobPlan::ReturnSeven:
            co_await sleep_for(5ms);
            co_return 7;
        case JobPlan::Throw:
            co_await sleep_for(5ms);
            throw std::runtime_error("boom");
        case JobPlan::SleepLong:
            co_await sleep_for(10s);
            co_return 1;
        case JobPlan::AbortByItself:
            throw boost::system::system_error(asio::error::operation_aborted);
        case JobPlan::CancelItselfThenSleep:
            worker->cancel();
            co_await sleep_for(5ms);
            co_return 2;
        case JobPlan::CancelItselfThenReturn:
            worker->cancel();
            co_return 5;
    }
    co_return 0;
}

asio::awaitable<std::string> dispatch_outcome(std::shared_ptr<Worker> worker, JobPlan plan) {
    try {
        auto result = co_await worker->dispatch([w = worker.get(), plan] { return planned_job(w, plan); });
        co_return result ? std::to_string(*result) : "null";
    } catch (const boost::system::system_error& e) {
        co_return is_abort(e) ? "aborted" : e.what();
    } catch (const std::exception& e) {
        co_return e.what();
    }
}

class Dispatch : public WorkerTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, TurnsHowTheJobEndedIntoItsOutcome) {
    asio::steady_timer canceller(io);
    if (GetParam().cancel_after) {
        canceller.expires_after(*GetParam().cancel_after);
        canceller.async_wait([w = worker](boost::system::error_code) { w->cancel(); });
    }
    EXPECT_EQ(run_coro(io, dispatch_outcome(worker, GetParam().plan)), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(DispatchCase{"value", JobPlan::ReturnSeven, std::nullopt, "7"},
                      DispatchCase{"failure_passes_on", JobPlan::Throw, std::nullopt, "boom"},
                      DispatchCase{"cancelled_is_null", JobPlan::SleepLong, 10ms, "null"},
                      // An abort the worker did not ask for is a failure of the job, not a cancellation.
                      DispatchCase{"own_abort_is_a_failure", JobPlan::AbortByItself, std::nullopt, "aborted"},
                      DispatchCase{"cancelled_before_suspending", JobPlan::CancelItselfThenSleep, std::nullopt, "null"},
                      // A job that finished despite the cancellation keeps its value, and the loop survives.
                      DispatchCase{"cancelled_but_finished", JobPlan::CancelItselfThenReturn, std::nullopt, "5"}),
    [](const auto& info) { return info.param.name; });

// Event

class EventTest : public ::testing::Test {
protected:
    asio::io_context io;
    Event event{io.get_executor()};
};

TEST_F(EventTest, SetWakesEveryWaiterAndStaysSetUntilCleared) {
    int woken = 0;
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(io, event.wait(), [&woken](std::exception_ptr failure) {
            EXPECT_FALSE(failure);
            ++woken;
        });
    }
    run_coro(io, [](Event* e, int* w) -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        EXPECT_EQ(*w, 0);
        e->set();
        co_await e->wait();  // already set: returns at once
        const bool still_set = co_await e->wait_for(0s);
        EXPECT_TRUE(still_set);
        e->clear();
        EXPECT_FALSE(e->is_set());
        const bool set_again = co_await e->wait_for(10ms);
        EXPECT_FALSE(set_again);
    }(&event, &woken));
    EXPECT_EQ(woken, 2);
}

struct WaitForCase {
    const char* name;
    std::optional<Clock::duration> set_after;
    Clock::duration limit;
    bool expected;

    friend void PrintTo(const WaitForCase& c, std::ostream* os) { *os << c.name; }
};

class WaitFor : public EventTest, public ::testing::WithParamInterface<WaitForCase> {};

TEST_P(WaitFor, TellsWhetherTheEventWasSetInTime) {
    asio::steady_timer setter(io);
    if (GetParam().set_after) {
        setter.expires_after(*GetParam().set_after);
        setter.async_wait([this](boost::system::error_code) { event.set(); });
    }
    EXPECT_EQ(run_coro(io, event.wait_for(GetParam().limit)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitFor,
                         ::testing::Values(WaitForCase{"set_in_time", 10ms, 5s, true},
                                           WaitForCase{"limit_passes", std::nullopt, 20ms, false},
                                           WaitForCase{"set_too_late", 60ms, 20ms, false},
                                           WaitForCase{"zero_limit", std::nullopt, 0s, false},
                                           WaitForCase{"unbounded_limit", 10ms, Clock::duration::max(), true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EventTest, WaiterWokenBySetSeesItEvenWhenClearedBeforeItResumes) {
    std::optional<bool> in_time;
    bool waited = false;
    asio::co_spawn(io, event.wait_for(5s), [&in_time](std::exception_ptr failure, bool set) {
        EXPECT_FALSE(failure);
        in_time = set;
    });
    asio::co_spawn(io, event.wait(), [&waited](std::exception_ptr failure) { waited = !failure; });
    run_coro(io, [](Event* e) -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        e->set();
        e->clear();
    }(&event));
    EXPECT_EQ(in_time, true);
    EXPECT_TRUE(waited);
}

TEST_F(EventTest, CancelledWaiterEndsWithOperationAbortedAndOthersKeepWaiting) {
    asio::cancellation_signal cancel_wait;
    asio::cancellation_signal cancel_wait_for;
    std::vector<std::string> ends;
    auto record = [&ends](std::string name) {
        return [&ends, name](std::exception_ptr failure, auto...) {
            try {
                if (failure) {
                    std::rethrow_exception(failure);
                }
                ends.push_back(name + ": woken");
            } catch (const boost::system::system_error& e) {
                ends.push_back(name + (is_abort(e) ? ": aborted" : ": failed"));
            }
        };
    };
    asio::co_spawn(io, event.wait(), asio::bind_cancellation_slot(cancel_wait.slot(), record("wait")));
    asio::co_spawn(io, event.wait_for(5s), asio::bind_cancellation_slot(cancel_wait_for.slot(), record("wait_for")));
    asio::co_spawn(io, event.wait(), record("bystander"));
    run_coro(io, [](Event* e, asio::cancellation_signal* a, asio::cancellation_signal* b) -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        a->emit(asio::cancellation_type::terminal);
        b->emit(asio::cancellation_type::terminal);
        co_await sleep_for(10ms);
        e->set();
    }(&event, &cancel_wait, &cancel_wait_for));
    EXPECT_EQ(ends, (std::vector<std::string>{"wait: aborted", "wait_for: aborted", "bystander: woken"}));
}

TEST_F(EventTest, DestroyingTheEventReleasesItsWaiters) {
    auto doomed = std::make_unique<Event>(io.get_executor());
    std::string end = "still waiting";
    asio::co_spawn(io, doomed->wait(), [&end](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
            end = "woken";
        } catch (const boost::system::system_error& e) {
            end = is_abort(e) ? "aborted" : e.what();
        }
    });
    run_coro(io, [](std::unique_ptr<Event>* e) -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        e->reset();
    }(&doomed));
    EXPECT_EQ(end, "aborted");
}

}  // namespace
}  // namespace orvanta
