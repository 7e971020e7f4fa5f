#pragma once
// The serial executor of one persona's thinking. It runs a tick function over and over while nudges keep arriving,
// and the tick runs its jobs through `dispatch`, one at a time, each cancellable. The tick and the jobs are tasks on
// the loop the worker was created with; nothing here is thread-safe, every call belongs on that loop's thread.
//
// A nudge cancels the job in progress (terminal cancellation: it ends with operation_aborted at its next suspension
// point, and `dispatch` returns nullopt) and has the tick start over once it returns, so the persona always thinks
// with the newest memory in place.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/event.hpp"

namespace orvanta {

namespace asio = boost::asio;

namespace detail {

template <typename Awaitable>
struct AwaitableValue {};

template <typename T, typename Executor>
struct AwaitableValue<asio::awaitable<T, Executor>> {
    using type = T;
};

}  // namespace detail

// What a job yields: `T` for a job returning asio::awaitable<T>.
template <typename Job>
using JobValue = typename detail::AwaitableValue<std::invoke_result_t<Job&>>::type;

// Created only through `create`: its tasks hold a shared_ptr to it, so a worker lives until its last task has ended
// and a task never touches a destroyed worker.
class Worker : public std::enable_shared_from_this<Worker> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    using Duration = std::chrono::steady_clock::duration;
    // The tick function with its arguments bound, called once per run of the tick. The closure is kept alive while
    // its coroutine runs, so it may hold what the coroutine refers to.
    using Tick = std::function<asio::awaitable<void>()>;

    // How long `stop` waits for the tick to finish before cancelling it.
    static constexpr Duration kStopWait = std::chrono::seconds(5);
    // How long the night waits for the cycle to end by itself.
    static constexpr Duration kSettleLimit = std::chrono::seconds(1800);

    // `stop_wait` exists for tests of the cancel-after-waiting path; everything else uses the default.
    static std::shared_ptr<Worker> create(asio::any_io_executor executor, Duration stop_wait = kStopWait);
    Worker(Passkey, asio::any_io_executor executor, Duration stop_wait);
    ~Worker();

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Stores the tick, clears `stopped` and `error`, and starts the tick task unless one is running (a running one
    // picks the new tick up on its next run).
    void run(Tick tick);

    // Runs `job` (a callable returning asio::awaitable<T>) as a task of its own and waits for it. Returns nullopt at
    // once when the worker is stopped (the job is not started) and nullopt when the job was cancelled through this
    // worker; a failure of the job reaches the caller. Meant for the tick: one job at a time.
    template <typename Job>
    asio::awaitable<std::optional<JobValue<Job>>> dispatch(Job job);

    // Cancels the job in progress, never the tick.
    void cancel();
    // Ignored when stopped. Starts the tick when idle (and a tick is set); while the tick runs, marks a restart and
    // cancels the job in progress.
    void nudge();
    // Waits for the running tick to end by itself for at most `limit`, then stops the worker.
    asio::awaitable<void> settle(Duration limit = kSettleLimit);
    // Stops the worker at the call: no further jobs, nudges ignored, the job in progress cancelled. Awaiting the
    // result gives the tick up to the stop wait to finish, then cancels it; that wait never throws. The tick function
    // is released here (breaking the cycle of a worker holding a tick that holds the worker); only `run` gives the
    // worker a tick again.
    asio::awaitable<void> stop();
    // Clears `error`, so that a nudge can restart a worker whose tick failed.
    void reset();

    bool idle() const noexcept { return !tick_running_; }
    bool stopped() const noexcept { return stopped_; }
    bool pending_restart() const noexcept { return pending_restart_; }
    // The failure that ended the last tick task, if any.
    std::exception_ptr error() const noexcept { return error_; }

private:
    struct Job;
    struct TickTask;

    template <typename T, typename JobFn>
    static asio::awaitable<void> produce(JobFn job, std::shared_ptr<std::optional<T>> out);

    // Runs `body` as the current job; true when it completed, false when it was not started (stopped) or was
    // cancelled through this worker.
    asio::awaitable<bool> run_job(asio::awaitable<void> body);
    void start_tick();
    static asio::awaitable<void> tick_loop(std::shared_ptr<Worker> self);
    static asio::awaitable<void> await_stopped(std::shared_ptr<Worker> self);

    asio::any_io_executor executor_;
    Duration stop_wait_;
    Tick tick_;
    std::shared_ptr<TickTask> tick_task_;  // the running (or last) tick task
    bool tick_running_ = false;
    Event tick_done_;  // set whenever no tick task runs
    std::shared_ptr<Job> job_;
    std::exception_ptr error_;
    bool stopped_ = false;
    bool pending_restart_ = false;
};

template <typename Job>
asio::awaitable<std::optional<JobValue<Job>>> Worker::dispatch(Job job) {
    using T = JobValue<Job>;
    static_assert(!std::is_void_v<T>, "a job must yield a value");
    auto result = std::make_shared<std::optional<T>>();
    const bool completed = co_await run_job(produce<T>(std::move(job), result));
    if (!completed) {
        co_return std::nullopt;
    }
    co_return std::move(*result);
}

template <typename T, typename JobFn>
asio::awaitable<void> Worker::produce(JobFn job, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await job());
}

}  // namespace orvanta
