#pragma once
// A tracked background task that its owner can cancel and wait for: the manager's heartbeat, an Agent's channel
// connects, the daemon's web server. Failures other than cancellation are logged with the task's name, as for
// spawn_tracked.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <memory>
#include <string>

#include "runtime/event.hpp"

namespace orvanta {

class Task : public std::enable_shared_from_this<Task> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // Starts `body` on `executor` after the caller has returned.
    static std::shared_ptr<Task> start(asio::any_io_executor executor, asio::awaitable<void> body, std::string name);
    Task(Passkey, asio::any_io_executor executor, std::string name);

    // Terminal cancellation of the body at its next suspension point; nothing once it has ended.
    void cancel();
    bool done() const noexcept { return finished_.is_set(); }
    // The failure the body ended with (cancellation included), if any; meaningful once done.
    std::exception_ptr failure() const noexcept { return failure_; }
    // Returns once the body has ended, however it ended.
    asio::awaitable<void> wait();
    // The same for at most `limit`; false when the body is still running.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

private:
    asio::any_io_executor executor_;
    std::string name_;
    asio::cancellation_signal signal_;
    Event finished_;
    std::exception_ptr failure_;
};

}  // namespace orvanta
