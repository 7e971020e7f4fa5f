#pragma once
// The dashboard's HTTP/1.1 and WebSocket server. Requests go through the origin guard and then the router; a
// handshake to a WebSocket route is accepted and handed to that route's handler.
//
// A request's Host, Origin and route are checked on its head, before any of its body is read. Connections are kept
// alive between requests, bodies are bounded (uploads more loosely than the rest) and must keep arriving at a
// minimum average rate, the number of connections is capped, and shutdown has two phases: `stop`
// closes the listener, idle connections and WebSockets at once and lets requests in flight finish (their connection
// closes after the answer), and `run` returns when the last connection has ended. Cancelling `run` instead cuts every
// connection and cancels the handlers still running.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "web/router.hpp"

namespace orvanta::web {

struct ServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 0;                            // 0: any free port
    std::size_t body_limit = std::size_t(1) << 20;      // any body but an upload; larger ones are answered 413
    std::size_t upload_limit = std::size_t(512) << 20;  // a multipart/form-data body
    std::size_t max_connections = 512;                  // beyond them a new connection is answered 503 and closed
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);  // a kept-alive connection without a request
    // A request's whole head, and the longest silence within its body.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
    // Past the first read_timeout, a body must have arrived at this many bytes a second on average, or the
    // connection is cut: a body cannot be trickled in to hold a connection for good.
    std::size_t min_body_rate = 16 * 1024;
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    // A WebSocket whose peer sends nothing (pings included) for this long is closed; pings go out at half of it.
    std::chrono::milliseconds socket_idle_timeout = std::chrono::seconds(60);
    // A WebSocket whose unsent frames exceed either bound is dropped: a peer that stops reading never holds up the
    // senders, who share their frames with every other peer.
    std::size_t socket_queue_frames = 1024;
    std::size_t socket_queue_bytes = std::size_t(64) << 20;
    // Makes a new private file for an upload part too large to hold in memory; with it, uploads are read part by part
    // as they arrive and their large parts go to disk, without it they are read whole into memory.
    std::function<std::filesystem::path()> spill_file;
};

class Server {
public:
    Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; returns the port. Throws boost::system::system_error when the address cannot be bound.
    unsigned short listen();
    unsigned short port() const;

    // Serves until `stop` and until every connection has ended. Listens first when `listen` was not called.
    asio::awaitable<void> run();
    // Starts the graceful shutdown; callable on the loop's thread at any time, more than once.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvanta::web
