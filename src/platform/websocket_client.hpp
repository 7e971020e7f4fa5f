#pragma once
// The WebSocket client behind the chat gateways that push events over a socket (Discord's gateway).
//
// A socket lives on the loop of the coroutine that connected it; everything here belongs on that loop's thread. It
// speaks ws:// over TCP and wss:// over TLS (peers verified against the system's roots, or against the file named by
// SSL_CERT_FILE when that is set at connect time), text frames only, without compression. One read and one write may
// be in flight at a time; writes made while another is under way wait their turn, so callers need not coordinate.
//
// Error messages name what failed, never the URL: gateway addresses may carry what a log must not.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvanta::ws {

namespace asio = boost::asio;

enum class ErrorKind {
    invalid_url,  // not a ws:// or wss:// URL
    connect,      // name resolution, TCP, TLS or the WebSocket handshake failed
    timeout,      // a connect, read or write took longer than allowed
    closed,       // the socket is closed or broke off
    protocol,     // the peer broke the protocol (a frame too large, a binary frame where text was expected)
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

struct Options {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);  // resolve, TCP, TLS and the upgrade
    std::chrono::milliseconds write_timeout = std::chrono::seconds(15);
    std::size_t max_message = 16U << 20U;  // a larger incoming message breaks the connection
    std::string user_agent;                // sent with the upgrade request when not empty
};

class Client {
public:
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to a ws:// or wss:// `url` and completes the upgrade. Throws Error.
    static asio::awaitable<std::shared_ptr<Client>> connect(std::string url, Options options = {});

    // The next text message, waiting at most `timeout`; none once the peer has closed the socket (close_code then
    // tells how). Throws Error for a timeout (the socket is then unusable) or a broken connection.
    asio::awaitable<std::optional<std::string>> read(std::chrono::milliseconds timeout);
    // Sends one text message. Throws Error.
    asio::awaitable<void> write(std::string text);
    // Closes with `code` and waits briefly for the peer's answer; never throws.
    asio::awaitable<void> close(int code = 1000);
    // Breaks the connection at once: reads and writes under way end with Error(closed). Safe to call any time.
    void abort() noexcept;

    // The code of the peer's close frame (1005 when it gave none); 0 while the peer has not closed.
    int close_code() const noexcept;

    struct Impl;  // the stream, plain or over TLS

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::ws
