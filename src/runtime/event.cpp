#include "runtime/event.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

namespace orvanta {

using Clock = std::chrono::steady_clock;

// A waiter parks on a timer of its own: the loop then owns the pending wait (it counts as work, and is destroyed
// with the loop), and the timer's own per-operation cancellation delivers the waiter's cancellation. `set` wakes a
// waiter by marking it and cancelling its timer, so "woken" and "cancelled" are told apart by the mark, not by the
// error code.
struct Event::Waiter {
    Waiter(Event* owner, const asio::any_io_executor& executor) : event(owner), timer(executor) {}
    ~Waiter() {
        if (event != nullptr) {
            event->forget(this);
        }
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Event* event;  // null once the event no longer lists this waiter
    asio::steady_timer timer;
    bool woken = false;
};

Event::Event(asio::any_io_executor executor) : executor_(std::move(executor)) {}

Event::~Event() {
    for (Waiter* waiter : std::exchange(waiters_, {})) {
        waiter->event = nullptr;
        waiter->timer.cancel();
    }
}

void Event::set() {
    set_ = true;
    for (Waiter* waiter : std::exchange(waiters_, {})) {
        waiter->event = nullptr;
        waiter->woken = true;
        waiter->timer.cancel();
    }
}

void Event::clear() { set_ = false; }

bool Event::is_set() const noexcept { return set_; }

asio::awaitable<void> Event::wait() { return park_until_set(this); }

asio::awaitable<bool> Event::wait_for(Clock::duration limit) {
    const auto now = Clock::now();
    // A limit too large to add to now means no deadline at all.
    std::optional<Clock::time_point> deadline;
    if (limit < Clock::time_point::max() - now) {
        deadline = now + limit;
    }
    return park(this, deadline);
}

asio::awaitable<void> Event::park_until_set(Event* event) { co_await park(event, std::nullopt); }

asio::awaitable<bool> Event::park(Event* event, std::optional<Clock::time_point> deadline) {
    if (event->set_) {
        co_return true;
    }
    Waiter waiter(event, event->executor_);
    waiter.timer.expires_at(deadline.value_or(Clock::time_point::max()));
    event->waiters_.push_back(&waiter);
    auto [ec] = co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waiter.woken) {
        co_return true;
    }
    if (ec == asio::error::operation_aborted) {
        // Our coroutine was cancelled, or the event was destroyed under us.
        throw boost::system::system_error(ec);
    }
    co_return false;
}

void Event::forget(Waiter* waiter) noexcept { std::erase(waiters_, waiter); }

}  // namespace orvanta
