#pragma once
// An awaitable flag on the loop. Coroutines wait until it is set; it stays set until cleared, and setting it wakes
// every coroutine waiting at that moment, even if it is cleared again before they resume. Used for the daemon's
// shutdown and for waiting on a worker's tick.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

namespace orvanta {

namespace asio = boost::asio;

class Event {
public:
    explicit Event(asio::any_io_executor executor);
    // Waiters still parked end with operation_aborted rather than waiting forever.
    ~Event();

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void clear();
    bool is_set() const noexcept;

    // Returns once the event is set. A waiter whose coroutine is cancelled (terminal cancellation) ends with
    // operation_aborted.
    asio::awaitable<void> wait();
    // True when the event was set within `limit`, false when the limit passed first; cancellation as for `wait`.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

private:
    struct Waiter;

    // Coroutines of their own, not members: a waiter must not touch the event after it resumes, because the event
    // may be gone by then.
    static asio::awaitable<bool> park(Event* event, std::optional<std::chrono::steady_clock::time_point> deadline);
    static asio::awaitable<void> park_until_set(Event* event);
    void forget(Waiter* waiter) noexcept;

    asio::any_io_executor executor_;
    bool set_ = false;
    std::vector<Waiter*> waiters_;
};

}  // namespace orvanta
