#pragma once
// One accepted WebSocket connection as route handlers and hubs see it. Sends are queued and never wait for the peer:
// any number of coroutines may send at once and the frames leave one at a time in the order they were queued. The
// queue is bounded; a peer that lets it fill is dropped, so one stalled reader never holds up the senders. The object
// may outlive its connection (a hub may still hold a sender); sends then fail.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvanta::web {

namespace asio = boost::asio;

class WebSocket {
public:
    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Queues `text` as one text frame, to go once the frames queued before it have gone. Throws
    // boost::system::system_error when the connection is closed or broken, or was just dropped for a full queue.
    asio::awaitable<void> send_text(std::string text);
    // The same for a text many sockets send: each queue holds the one copy, not one of its own.
    asio::awaitable<void> send_shared(std::shared_ptr<const std::string> text);
    // The next message from the peer; none once the peer has closed or gone away, or after `close`. Throws
    // boost::system::system_error on any other failure of the connection.
    asio::awaitable<std::optional<std::string>> receive();
    // Closes the connection ("going away") after the frames already queued; a waiting `receive` then ends.
    void close();
    bool is_open() const;

private:
    std::shared_ptr<Impl> impl_;
};

// A hub's sender for `socket`: sends each text it is given as one text frame.
std::function<asio::awaitable<void>(std::string)> text_sender(std::shared_ptr<WebSocket> socket);

}  // namespace orvanta::web
