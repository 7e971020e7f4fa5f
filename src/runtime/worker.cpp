#include "runtime/worker.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/loop.hpp"

namespace orvanta {

namespace {

// Boost 1.81's co_spawn, after a coroutine that never suspended, co_awaits a post of its own; with the task's
// cancellation state already set, that co_await throws operation_aborted out of io_context::run (a job cancelled
// before its first suspension, for example one that nudges its own worker, does this). Switching the check off once
// the body is over keeps the outcome inside the task, where `dispatch` and the tick loop deal with it.
asio::awaitable<void> contained(asio::awaitable<void> body) {
    std::exception_ptr failure;
    try {
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

// One job in progress. The signal is bound to the job's task; `cancelling` makes sure a job is cancelled once,
// however many nudges arrive, and tells a cancellation we asked for from an abort the job ran into by itself.
struct Worker::Job {
    asio::cancellation_signal signal;
    bool cancelling = false;
};

// One tick task. Each task gets a signal of its own, kept alive by the task's completion handler: a new tick may
// start while the previous task is still unwinding, and re-binding a shared signal would free the cancellation state
// that task still refers to.
struct Worker::TickTask {
    asio::cancellation_signal signal;
};

std::shared_ptr<Worker> Worker::create(asio::any_io_executor executor, Duration stop_wait) {
    return std::make_shared<Worker>(Passkey{}, std::move(executor), stop_wait);
}

Worker::Worker(Passkey, asio::any_io_executor executor, Duration stop_wait)
    : executor_(executor), stop_wait_(stop_wait), tick_done_(std::move(executor)) {
    tick_done_.set();
}

Worker::~Worker() = default;

void Worker::run(Tick tick) {
    tick_ = std::move(tick);
    stopped_ = false;
    error_ = nullptr;
    if (!tick_running_) {
        start_tick();
    }
}

void Worker::cancel() {
    if (!job_ || job_->cancelling) {
        return;
    }
    job_->cancelling = true;
    try {
        job_->signal.emit(asio::cancellation_type::terminal);
    } catch (...) {
        // Nothing to do about a cancellation that could not be delivered; the job simply runs on.
    }
}

void Worker::nudge() {
    if (stopped_) {
        return;
    }
    if (tick_running_) {
        pending_restart_ = true;
        cancel();
        return;
    }
    if (tick_) {
        start_tick();
    }
}

asio::awaitable<void> Worker::settle(Duration limit) {
    auto self = shared_from_this();
    if (!tick_running_) {
        co_return;
    }
    const bool finished = co_await tick_done_.wait_for(limit);
    if (!finished) {
        co_await stop();
    }
}

asio::awaitable<void> Worker::stop() {
    // Not a coroutine itself: the stopping takes effect at the call, even when the caller's coroutine is already
    // cancelled and its co_await throws before the wait could start.
    stopped_ = true;
    tick_ = nullptr;
    cancel();
    return await_stopped(shared_from_this());
}

asio::awaitable<void> Worker::await_stopped(std::shared_ptr<Worker> self) {
    if (!self->tick_running_) {
        co_return;
    }
    bool finished = false;
    try {
        finished = co_await self->tick_done_.wait_for(self->stop_wait_);
    } catch (...) {
        // Stopping never fails; a caller cancelled meanwhile sees its own cancellation at its next suspension point.
    }
    if (!finished && self->tick_running_) {
        self->cancel();
        self->tick_task_->signal.emit(asio::cancellation_type::terminal);
    }
}

void Worker::reset() { error_ = nullptr; }

asio::awaitable<bool> Worker::run_job(asio::awaitable<void> body) {
    auto self = shared_from_this();
    if (stopped_) {
        co_return false;
    }
    auto job = std::make_shared<Job>();
    job_ = job;
    std::exception_ptr failure;
    try {
        // The job's own signal, not the tick's: a nudge cancels the job and leaves the tick running.
        co_await asio::co_spawn(executor_, contained(std::move(body)),
                                asio::bind_cancellation_slot(job->signal.slot(), asio::use_awaitable));
    } catch (...) {
        failure = std::current_exception();
    }
    if (job_ == job) {
        job_.reset();
    }
    if (!failure) {
        co_return true;
    }
    if (job->cancelling && is_cancellation(failure)) {
        co_return false;
    }
    std::rethrow_exception(failure);
}

void Worker::start_tick() {
    tick_running_ = true;
    tick_done_.clear();
    auto task = std::make_shared<TickTask>();
    tick_task_ = task;
    // The loop catches everything the tick throws; a failure reaching this handler can only come from the loop's
    // own bookkeeping, and is kept like a tick failure rather than lost.
    asio::co_spawn(executor_, tick_loop(shared_from_this()),
                   asio::bind_cancellation_slot(task->signal.slot(),
                                                [self = shared_from_this(), task](std::exception_ptr failure) {
                                                    if (failure && !self->error_) {
                                                        self->error_ = failure;
                                                    }
                                                }));
}

asio::awaitable<void> Worker::tick_loop(std::shared_ptr<Worker> self) {
    try {
        while (self->tick_) {
            self->pending_restart_ = false;
            // A copy, so that `run` or `stop` replacing the tick cannot destroy the closure while its run is going.
            Tick tick = self->tick_;
            try {
                co_await tick();
            } catch (...) {
                if (!is_cancellation(std::current_exception())) {
                    self->error_ = std::current_exception();
                    break;
                }
            }
            // Cancelled by `stop` after its wait: no more runs, whatever arrived meanwhile.
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                break;
            }
            if (!self->pending_restart_ || self->stopped_) {
                break;
            }
        }
    } catch (...) {
        self->error_ = std::current_exception();
    }
    // Idle from here on, even though the task is still unwinding: a nudge from now on must start a new task rather
    // than mark a restart this loop would never see.
    self->tick_running_ = false;
    self->tick_done_.set();
    co_await asio::this_coro::throw_if_cancelled(false);
}

}  // namespace orvanta
