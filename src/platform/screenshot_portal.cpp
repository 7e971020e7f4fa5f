#include "platform/screenshot_portal.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "platform/screen_capture.hpp"
#include "platform/sd_bus.hpp"

namespace orvanta::os::portal {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// What the bus callbacks learn. They only record; the coroutine that drives the bus reads it between rounds.
struct Exchange {
    std::optional<std::string> call_error;  // the Screenshot call itself failed
    bool answered = false;                  // the Response signal arrived
    std::uint32_t code = 0;
    std::optional<std::string> uri;
    bool malformed = false;
};

std::runtime_error bus_failure(std::string_view what, int negative_errno) {
    return std::runtime_error(
        fmt::format("xdg-desktop-portal screenshot: {}: {}", what, std::strerror(-negative_errno)));
}

// The "uri" entry of the Response's results (a{sv}); other entries are skipped whatever their type.
int read_results(sd_bus_message* message, Exchange& exchange) {
    int r = sd_bus_message_enter_container(message, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(message, 's', &key)) < 0) {
            return r;
        }
        char type = 0;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(message, &type, &contents)) < 0) {
            return r;
        }
        if (std::strcmp(key, "uri") == 0 && contents != nullptr && std::strcmp(contents, "s") == 0) {
            const char* uri = nullptr;
            if ((r = sd_bus_message_read(message, "v", "s", &uri)) < 0) {
                return r;
            }
            exchange.uri = uri;
        } else if ((r = sd_bus_message_skip(message, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(message)) < 0) {
            return r;
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(message);
}

int on_response(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Exchange& exchange = *static_cast<Exchange*>(userdata);
    exchange.answered = true;
    if (sd_bus_message_read(message, "u", &exchange.code) < 0 || read_results(message, exchange) < 0) {
        exchange.malformed = true;
    }
    return 0;
}

int on_call_reply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Exchange& exchange = *static_cast<Exchange*>(userdata);
    if (sd_bus_message_is_method_error(message, nullptr) > 0) {
        const sd_bus_error* error = sd_bus_message_get_error(message);
        exchange.call_error = error != nullptr && error->message != nullptr ? error->message
                              : error != nullptr && error->name != nullptr  ? error->name
                                                                            : "unknown error";
    }
    // A success carries the request's object path, which is ours: the handle token fixed it before the call.
    return 0;
}

// A descriptor the bus owns, watched by the loop; handed back (never closed) when the watch ends.
class BusDescriptor {
public:
    BusDescriptor(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}
    ~BusDescriptor() { descriptor_.release(); }
    BusDescriptor(const BusDescriptor&) = delete;
    BusDescriptor& operator=(const BusDescriptor&) = delete;
    asio::posix::stream_descriptor& get() { return descriptor_; }

private:
    asio::posix::stream_descriptor descriptor_;
};

// Runs the bus until `done` holds: dispatches what has arrived, then waits on the loop for the socket or for the
// earlier of the bus's own time-out (a method call's) and `deadline`. Fails with `late` past the deadline.
asio::awaitable<void> drive(sd_bus* bus, BusDescriptor& fd, Clock::time_point deadline, std::function<bool()> done,
                            std::string late) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(fd.get().get_executor());
    for (;;) {
        int r = 0;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
            if (done()) {
                co_return;
            }
        }
        if (r < 0) {
            throw bus_failure("the session bus connection failed", r);
        }
        if (done()) {
            co_return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            throw std::runtime_error(late);
        }
        Clock::time_point wake = deadline;
        std::uint64_t bus_timeout = 0;
        if (sd_bus_get_timeout(bus, &bus_timeout) >= 0 && bus_timeout != UINT64_MAX) {
            // sd-bus counts on CLOCK_MONOTONIC, the clock behind steady_clock here.
            const Clock::time_point due{std::chrono::microseconds(bus_timeout)};
            wake = std::min(wake, due);
        }
        timer.expires_at(wake);
        const int events = sd_bus_get_events(bus);
        if (events < 0) {
            throw bus_failure("the session bus connection failed", events);
        }
        const auto wait_type = (events & POLLOUT) != 0 ? asio::posix::stream_descriptor::wait_write
                                                       : asio::posix::stream_descriptor::wait_read;
        co_await (fd.get().async_wait(wait_type, use_tuple) || timer.async_wait(use_tuple));
        // The waits report a cancellation as an error code; the caller's cancellation ends the exchange here.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

}  // namespace

asio::awaitable<std::string> screenshot_uri(std::chrono::seconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    const std::string late =
        fmt::format("xdg-desktop-portal did not answer the screenshot request within {} seconds", timeout.count());

    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_user(&raw); r < 0) {
        throw bus_failure("cannot connect to the session bus", r);
    }
    const dbus::Bus bus(raw);
    const int fd_number = sd_bus_get_fd(bus.get());
    if (fd_number < 0) {
        throw bus_failure("cannot connect to the session bus", fd_number);
    }
    BusDescriptor fd(co_await asio::this_coro::executor, fd_number);

    // The unique name arrives with the answer to the bus's greeting; waiting for it here keeps the loop free.
    co_await drive(
        bus.get(), fd, deadline, [&] { return sd_bus_is_ready(bus.get()) != 0; }, late);
    if (const int r = sd_bus_is_ready(bus.get()); r < 0) {
        throw bus_failure("cannot connect to the session bus", r);
    }
    const char* unique_name = nullptr;
    if (const int r = sd_bus_get_unique_name(bus.get(), &unique_name); r < 0) {
        throw bus_failure("the session bus gave no name", r);
    }

    const std::string random = crypto::random_bytes(16);
    std::string token;
    for (const unsigned char byte : random) {
        token += fmt::format("{:02x}", byte);
    }
    const std::string request_path = detail::portal_request_path(unique_name, token);

    // Subscribed before the call: a portal may answer before its reply to the call itself arrives.
    Exchange exchange;
    sd_bus_slot* raw_slot = nullptr;
    if (const int r = sd_bus_match_signal_async(bus.get(), &raw_slot, kPortalName, request_path.c_str(),
                                                kRequestInterface, "Response", on_response, nullptr, &exchange);
        r < 0) {
        throw bus_failure("cannot subscribe to the portal's answer", r);
    }
    const dbus::Slot match(raw_slot);

    sd_bus_message* raw_call = nullptr;
    if (const int r = sd_bus_message_new_method_call(bus.get(), &raw_call, kPortalName, kPortalPath,
                                                     kScreenshotInterface, "Screenshot");
        r < 0) {
        throw bus_failure("cannot build the call", r);
    }
    const dbus::Message call(raw_call);
    if (const int r = sd_bus_message_append(call.get(), "sa{sv}", "", 2, "handle_token", "s", token.c_str(),
                                            "interactive", "b", 0);
        r < 0) {
        throw bus_failure("cannot build the call", r);
    }
    const auto call_timeout = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
    raw_slot = nullptr;
    if (const int r = sd_bus_call_async(bus.get(), &raw_slot, call.get(), on_call_reply, &exchange,
                                        static_cast<std::uint64_t>(call_timeout.count()));
        r < 0) {
        throw bus_failure("cannot call the portal", r);
    }
    const dbus::Slot pending(raw_slot);

    co_await drive(
        bus.get(), fd, deadline, [&] { return exchange.answered || exchange.call_error.has_value(); }, late);
    if (!exchange.answered) {
        throw std::runtime_error(fmt::format("xdg-desktop-portal screenshot call failed: {}", *exchange.call_error));
    }
    if (exchange.malformed) {
        throw std::runtime_error("xdg-desktop-portal answered the screenshot request in a form not understood");
    }
    if (exchange.code != 0) {
        throw std::runtime_error(
            fmt::format("xdg-desktop-portal denied or cancelled the screenshot (response={})", exchange.code));
    }
    if (!exchange.uri) {
        throw std::runtime_error("xdg-desktop-portal answered the screenshot request without a file");
    }
    co_return *exchange.uri;
}

}  // namespace orvanta::os::portal
