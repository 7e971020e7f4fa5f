// The Beast side of the web server: the listener, HTTP sessions and WebSocket connections. Everything that needs no
// socket (routing, the guard, multipart, files) lives in its own module.

#include "web/server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <list>
#include <optional>
#include <type_traits>

#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "web/guard.hpp"
#include "web/multipart.hpp"
#include "web/websocket.hpp"

namespace orvanta::web {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using HttpRequest = bhttp::request<bhttp::string_body>;

bool is_disconnect(const error_code& code) {
    return code == bws::error::closed || code == asio::error::eof || code == asio::error::connection_reset ||
           code == asio::error::broken_pipe || code == beast::error::timeout;
}

asio::awaitable<bool> cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

struct WebSocket::Impl {
    Impl(bws::stream<beast::tcp_stream> socket, std::size_t frame_limit, std::size_t byte_limit)
        : wake(socket.get_executor(), asio::steady_timer::time_point::max()),
          finished(socket.get_executor(), asio::steady_timer::time_point::max()),
          stream(std::move(socket)),
          max_frames(frame_limit),
          max_bytes(byte_limit) {}

    void request_close() {
        closing = true;
        wake.cancel();
    }

    // Drops the connection without a close frame: for a peer that does not keep up, whose close frame would only
    // wait behind the rest. The writer and a waiting `receive` end at once.
    void cut() {
        closing = true;
        gone = true;
        queue.clear();
        queued_bytes = 0;
        error_code ignored;
        if (stream) {
            beast::get_lowest_layer(*stream).socket().close(ignored);
        }
        wake.cancel();
    }

    asio::steady_timer wake;      // wakes the writer for a new frame or for closing
    asio::steady_timer finished;  // cancelled once the writer has ended
    // Released when the connection is over, which also stops Beast's ping timer: a hub may keep this object long
    // after that.
    std::optional<bws::stream<beast::tcp_stream>> stream;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued_bytes = 0;
    const std::size_t max_frames;  // a queue beyond either bound cuts the connection
    const std::size_t max_bytes;
    bool closing = false;  // close requested: no new frames
    bool gone = false;     // the connection is over
    bool writer_done = false;
};

namespace {

// The one writer of a WebSocket: sends the queued frames in order, then the close frame.
asio::awaitable<void> write_loop(std::shared_ptr<WebSocket::Impl> self) {
    for (;;) {
        if (self->queue.empty()) {
            if (self->closing || self->gone) {
                break;
            }
            self->wake.expires_at(asio::steady_timer::time_point::max());
            co_await self->wake.async_wait(use_tuple);
            continue;
        }
        const std::shared_ptr<const std::string> text = std::move(self->queue.front());
        self->queue.pop_front();
        self->queued_bytes -= text->size();
        if (!self->gone) {
            self->stream->text(true);
            auto [written, n] = co_await self->stream->async_write(asio::buffer(*text), use_tuple);
            if (written) {
                self->gone = true;
                self->queue.clear();
                self->queued_bytes = 0;
            }
        }
    }
    if (!self->gone) {
        co_await self->stream->async_close(bws::close_code::going_away, use_tuple);
    }
    error_code ignored;
    beast::get_lowest_layer(*self->stream).socket().close(ignored);
    self->gone = true;
    self->writer_done = true;
    self->finished.cancel();
}

asio::awaitable<void> send_on(std::shared_ptr<WebSocket> socket, std::string text) {
    co_await socket->send_text(std::move(text));
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

asio::awaitable<void> WebSocket::send_text(std::string text) {
    co_await send_shared(std::make_shared<const std::string>(std::move(text)));
}

asio::awaitable<void> WebSocket::send_shared(std::shared_ptr<const std::string> text) {
    const std::shared_ptr<Impl> self = impl_;
    if (self->closing || self->gone) {
        throw boost::system::system_error(bws::error::closed);
    }
    if (self->queue.size() >= self->max_frames || self->queued_bytes + text->size() > self->max_bytes) {
        logger::warning("WebSocket peer does not keep up; connection dropped",
                        {{"frames", self->queue.size()}, {"bytes", self->queued_bytes}});
        self->cut();
        throw boost::system::system_error(bws::error::closed);
    }
    self->queued_bytes += text->size();
    self->queue.push_back(std::move(text));
    self->wake.cancel();
    co_return;
}

asio::awaitable<std::optional<std::string>> WebSocket::receive() {
    const std::shared_ptr<Impl> self = impl_;
    if (self->gone) {
        co_return std::nullopt;
    }
    beast::flat_buffer buffer;
    auto [code, n] = co_await self->stream->async_read(buffer, use_tuple);
    if (!code) {
        co_return beast::buffers_to_string(buffer.data());
    }
    const bool closed_by_us = self->closing;
    self->gone = true;
    self->wake.cancel();
    if (is_disconnect(code) || (closed_by_us && code == asio::error::operation_aborted)) {
        co_return std::nullopt;
    }
    throw boost::system::system_error(code);
}

void WebSocket::close() { impl_->request_close(); }

bool WebSocket::is_open() const { return !impl_->closing && !impl_->gone; }

std::function<asio::awaitable<void>(std::string)> text_sender(std::shared_ptr<WebSocket> socket) {
    return [socket](std::string text) { return send_on(socket, std::move(text)); };
}

namespace {

struct Connection {
    enum class Phase { starting, idle, busy, socket } phase = Phase::starting;
    tcp::socket* socket = nullptr;  // while the session runs
    std::weak_ptr<WebSocket::Impl> websocket;
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
};

}  // namespace

struct Server::State {
    State(asio::io_context& loop, std::shared_ptr<const Router> routes, ServerOptions settings)
        : io(loop),
          router(std::move(routes)),
          options(std::move(settings)),
          acceptor(loop),
          drained(loop, asio::steady_timer::time_point::max()) {}

    asio::io_context& io;
    std::shared_ptr<const Router> router;
    ServerOptions options;
    tcp::acceptor acceptor;
    unsigned short port = 0;
    std::optional<OriginGuard> guard;
    bool stopping = false;
    std::list<Connection> connections;
    asio::steady_timer drained;  // cancelled when the last connection ends
};

namespace {

using State = Server::State;

// The request as far as its head tells; the body is added once read.
Request request_head(const HttpRequest& message) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto [path, query] = split_target(request.target);
    request.path = std::move(path);
    request.query = std::move(query);
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = std::size_t(1) << 20;
    return bytes % mib == 0 ? std::to_string(bytes / mib) + " MiB" : std::to_string(bytes) + " bytes";
}

Response too_large(std::size_t limit) {
    return Response::error(413, "Request body too large: the limit is " + size_text(limit));
}

// The answer to a request that could not be read: 413 beyond the body limit, 400 for anything malformed; none when
// the peer went away or timed out, as there is nobody to answer.
std::optional<Response> unreadable(const error_code& code, std::size_t limit) {
    if (code == bhttp::error::body_limit) {
        return too_large(limit);
    }
    const bool malformed = code.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
                           code != bhttp::error::end_of_stream && code != bhttp::error::partial_message;
    if (malformed) {
        return Response::error(400, "Bad Request");
    }
    return std::nullopt;
}

// Reads the rest of a request's body through `parser`. Each read may wait read_timeout for the next piece, and no
// longer than the body's allowance: read_timeout plus what has arrived at the minimum rate, so a body that keeps
// moving fast enough is never cut. A parser with a buffer body hands each piece to `take` as it arrives (which may
// throw, ending the read); one with a string body collects the body itself.
template <class Parser, class Take>
asio::awaitable<error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                      const ServerOptions& options, Take take) {
    constexpr bool pieces = std::is_same_v<typename Parser::value_type::body_type, bhttp::buffer_body>;
    std::array<char, pieces ? 64 * 1024 : 1> piece{};
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    while (!parser.is_done()) {
        const auto allowance =
            options.read_timeout +
            std::chrono::milliseconds(received * 1000 / std::max<std::size_t>(options.min_body_rate, 1));
        stream.expires_at(std::min(std::chrono::steady_clock::now() + options.read_timeout, started + allowance));
        if constexpr (pieces) {
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
        }
        auto [code, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
        received += n;
        if constexpr (pieces) {
            if (code == bhttp::error::need_buffer) {
                code = {};
            }
            take(std::string_view(piece.data(), piece.size() - parser.get().body().size));
        }
        if (code) {
            co_return code;
        }
    }
    stream.expires_never();
    co_return error_code{};
}

asio::awaitable<bool> write_response(beast::tcp_stream* stream, Response response, unsigned version, bool keep_alive,
                                     bool head, std::chrono::milliseconds limit) {
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), version};
    for (auto& [name, value] : response.headers) {
        message.insert(name, value);
    }
    // No answer is ever to be sniffed into another type: an upload served as text must not run as a page.
    message.set("X-Content-Type-Options", "nosniff");
    message.keep_alive(keep_alive);
    message.body() = std::move(response.body);
    message.prepare_payload();
    if (head) {
        message.body().clear();  // the Content-Length stays that of the GET answer
    }
    stream->expires_after(limit);
    auto [code, n] = co_await bhttp::async_write(*stream, message, use_tuple);
    stream->expires_never();
    co_return !code;
}

// Waits until the next request's first bytes arrive; false when the connection closes, the wait times out or the
// server stops it.
asio::awaitable<bool> wait_for_request(tcp::socket* socket, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket->get_executor(), limit);
    const auto result = co_await (socket->async_wait(tcp::socket::wait_read, use_tuple) || timer.async_wait(use_tuple));
    co_return result.index() == 0 && !std::get<0>(std::get<0>(result));
}

asio::awaitable<void> serve_socket(std::shared_ptr<State> state, Connection* connection, beast::tcp_stream stream,
                                   HttpRequest message, Request request) {
    std::optional<Response> refused = state->guard->check_handshake(request);
    std::optional<SocketHandler> handler;
    if (!refused) {
        handler = state->router->match_websocket(request);
        if (!handler) {
            refused = Response::error(404, "Not Found");
        } else if (state->stopping) {
            refused = Response::error(503, "Server is shutting down");
        }
    }
    if (refused) {
        co_await write_response(&stream, std::move(*refused), message.version(), false, false,
                                state->options.write_timeout);
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }

    stream.expires_never();  // the WebSocket keeps time itself
    const auto impl =
        std::make_shared<WebSocket::Impl>(bws::stream<beast::tcp_stream>(std::move(stream)),
                                          state->options.socket_queue_frames, state->options.socket_queue_bytes);
    connection->socket = &beast::get_lowest_layer(*impl->stream).socket();
    bws::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = state->options.socket_idle_timeout;
    timeouts.keep_alive_pings = true;
    impl->stream->set_option(timeouts);
    // A frame goes out whole in one write: split into the stream's 4 KB pieces, a model request shown on the live
    // feed took dozens of system calls.
    impl->stream->auto_fragment(false);
    auto [accepted] = co_await impl->stream->async_accept(message, use_tuple);
    if (accepted) {
        co_return;
    }
    connection->phase = Connection::Phase::socket;
    connection->websocket = impl;
    spawn_tracked(impl->stream->get_executor(), write_loop(impl), "WebSocket writer");
    const auto socket = std::make_shared<WebSocket>(impl);
    if (state->stopping) {
        socket->close();
    }

    const std::string url = request.url();
    std::exception_ptr failure;
    try {
        co_await (*handler)(std::move(request), socket);
    } catch (...) {
        failure = std::current_exception();
    }
    socket->close();
    while (!impl->writer_done && !co_await cancelled()) {
        co_await impl->finished.async_wait(use_tuple);
    }
    if (impl->writer_done) {
        impl->gone = true;
        impl->stream.reset();
        connection->socket = nullptr;
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        logger::error(
            "Unhandled exception",
            {{"path", url}, {"method", "GET"}, {"error", failure_text(failure)}, {"type", failure_kind(failure)}});
    }
}

asio::awaitable<void> session(std::shared_ptr<State> state, Connection* connection, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    connection->socket = &stream.socket();
    struct Release {
        Connection* connection;
        ~Release() { connection->socket = nullptr; }
    } release{connection};
    const ServerOptions& options = state->options;
    beast::flat_buffer buffer;
    for (;;) {
        if (buffer.size() == 0) {
            connection->phase = Connection::Phase::idle;
            if (state->stopping) {
                break;
            }
            const bool ready = co_await wait_for_request(&stream.socket(), options.idle_timeout);
            if (!ready || state->stopping) {
                break;
            }
        }
        connection->phase = Connection::Phase::busy;

        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(std::max(options.body_limit, options.upload_limit));
        stream.expires_after(options.read_timeout);
        auto [header_read, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
        if (header_read) {
            if (auto answer = unreadable(header_read, std::max(options.body_limit, options.upload_limit))) {
                co_await write_response(&stream, std::move(*answer), 11, false, false, options.write_timeout);
            }
            break;
        }
        const unsigned version = parser.get().version();
        Request request = request_head(parser.get());

        // Whatever can be refused on the head is refused before a byte of the body is read; the body left unread,
        // the connection closes after the answer.
        const bool upgrade = bws::is_upgrade(parser.get());
        std::optional<Response> early;
        if (!upgrade) {
            early = state->guard->check(request);
            if (!early && !state->router->serves(request)) {
                early = co_await state->router->handle(request);  // 404 or 405
            }
        }
        const bool upload = multipart_boundary(request.header("Content-Type").value_or("")).has_value();
        const std::size_t limit = upload ? options.upload_limit : options.body_limit;
        if (const auto length = parser.content_length(); !early && length && *length > limit) {
            early = too_large(limit);
        }
        if (early) {
            const bool keep_alive = parser.is_done() && parser.get().keep_alive() && !state->stopping;
            if (!co_await write_response(&stream, std::move(*early), version, keep_alive,
                                         parser.get().method() == bhttp::verb::head, options.write_timeout) ||
                !keep_alive) {
                break;
            }
            continue;
        }
        parser.body_limit(limit);

        if (iequals(parser.get()[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
            auto [sent, n] = co_await bhttp::async_write(stream, go_on, use_tuple);
            if (sent) {
                break;
            }
        }
        error_code body_read;
        std::optional<Response> refused;  // a body that arrived but cannot be taken
        std::optional<bhttp::request_parser<bhttp::buffer_body>> streaming;
        if (upload && !upgrade && options.spill_file) {
            // An upload is read part by part as it arrives; a large part goes to disk, never whole into memory.
            streaming.emplace(std::move(parser));
            MultipartReader reader(*multipart_boundary(*request.header("Content-Type")),
                                   MultipartLimits{.max_body_bytes = limit},
                                   SpillOptions{.new_file = options.spill_file});
            try {
                body_read = co_await read_body(stream, buffer, *streaming, options,
                                               [&reader](std::string_view piece) { reader.feed(piece); });
                if (!body_read) {
                    request.parts = reader.finish();
                    request.parts_read = true;
                }
            } catch (const MultipartError&) {
                refused = unreadable_multipart();
            } catch (const std::exception& error) {
                logger::error("Could not store an upload", {{"error", error.what()}});
                refused = Response::error(500, "The upload could not be stored.");
            }
        } else {
            body_read = co_await read_body(stream, buffer, parser, options, [](std::string_view) {});
        }
        if (body_read) {
            if (auto answer = unreadable(body_read, limit)) {
                co_await write_response(&stream, std::move(*answer), version, false, false, options.write_timeout);
            }
            break;
        }
        if (refused) {
            // The rest of the body is left unread: the connection closes after the answer.
            co_await write_response(&stream, std::move(*refused), version, false, false, options.write_timeout);
            break;
        }

        const bool head = request.method == "HEAD";
        bool wants_alive = false;
        if (streaming) {
            wants_alive = streaming->get().keep_alive();
        } else {
            HttpRequest message = parser.release();
            wants_alive = message.keep_alive();
            request.body = std::move(message.body());
            if (upgrade) {
                co_await serve_socket(state, connection, std::move(stream), std::move(message), std::move(request));
                co_return;
            }
        }
        Response response = co_await state->router->handle(std::move(request));
        // A server asked to stop meanwhile closes the connection after this answer.
        const bool keep_alive = wants_alive && !state->stopping;
        if (!co_await write_response(&stream, std::move(response), version, keep_alive, head, options.write_timeout) ||
            !keep_alive) {
            break;
        }
    }

    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void start_session(const std::shared_ptr<State>& state, tcp::socket socket) {
    state->connections.emplace_back();
    const auto entry = std::prev(state->connections.end());
    const std::shared_ptr<asio::cancellation_signal> cancel = entry->cancel;
    asio::co_spawn(state->io, session(state, &*entry, std::move(socket)),
                   asio::bind_cancellation_slot(cancel->slot(), [state, entry, cancel](std::exception_ptr failure) {
                       if (failure && !is_cancellation(failure)) {
                           logger::error("Web connection failed",
                                         {{"error", failure_text(failure)}, {"type", failure_kind(failure)}});
                       }
                       state->connections.erase(entry);
                       if (state->connections.empty()) {
                           state->drained.cancel();
                       }
                   }));
}

// Answers a connection beyond the cap 503 and closes it. The answer is small enough for the empty send buffer of a
// new socket, so it is written without waiting. What the peer already sent is drained first, as closing on unread
// bytes resets the connection and could take the answer with it.
void turn_away(tcp::socket socket) {
    static const std::string answer = [] {
        const std::string body = R"({"detail": "Too many connections; try again shortly"})";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) +
               "\r\nRetry-After: 1\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
    }();
    error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(answer), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[4096];
    while (socket.read_some(asio::buffer(sink), ignored) > 0) {
    }
    socket.close(ignored);
}

// Cuts every connection and cancels what their handlers wait on; for a cancelled `run`.
void force_close(State& state) {
    state.stopping = true;
    error_code ignored;
    state.acceptor.close(ignored);
    for (Connection& connection : state.connections) {
        connection.cancel->emit(asio::cancellation_type::terminal);
        if (connection.socket != nullptr) {
            connection.socket->cancel(ignored);
        }
        if (const auto socket = connection.websocket.lock()) {
            socket->request_close();
        }
    }
}

}  // namespace

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options)
    : state_(std::make_shared<State>(io, std::move(router), std::move(options))) {}

Server::~Server() {
    error_code ignored;
    state_->acceptor.close(ignored);
}

unsigned short Server::listen() {
    State& state = *state_;
    error_code code;
    asio::ip::address address = asio::ip::make_address(state.options.host, code);
    if (code) {
        tcp::resolver resolver(state.io);
        const auto results = resolver.resolve(state.options.host, std::to_string(state.options.port));
        address = results.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, state.options.port);
    state.acceptor.open(endpoint.protocol());
    state.acceptor.set_option(tcp::acceptor::reuse_address(true));
    state.acceptor.bind(endpoint);
    state.acceptor.listen(asio::socket_base::max_listen_connections);
    state.port = state.acceptor.local_endpoint().port();
    state.guard.emplace(state.options.host, state.port);
    return state.port;
}

unsigned short Server::port() const { return state_->port; }

asio::awaitable<void> Server::run() {
    const std::shared_ptr<State> state = state_;
    if (!state->acceptor.is_open()) {
        listen();
    }
    try {
        bool failing = false;
        while (!state->stopping) {
            auto [code, socket] = co_await state->acceptor.async_accept(use_tuple);
            if (co_await cancelled()) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
            if (state->stopping) {
                break;
            }
            if (code) {
                if (!failing) {  // once per run of failures, not for every retry
                    logger::error("Web server cannot accept connections", {{"error", code.message()}});
                }
                failing = true;
                if (code == asio::error::no_descriptors || code == asio::error::no_buffer_space) {
                    // Out of file descriptors: give connections a moment to end rather than spin.
                    asio::steady_timer pause(state->io, std::chrono::milliseconds(50));
                    co_await pause.async_wait(use_tuple);
                }
                continue;
            }
            failing = false;
            if (state->connections.size() >= state->options.max_connections) {
                turn_away(std::move(socket));
                continue;
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            start_session(state, std::move(socket));
        }
        while (!state->connections.empty()) {
            state->drained.expires_at(asio::steady_timer::time_point::max());
            co_await state->drained.async_wait(use_tuple);
            if (co_await cancelled()) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
        }
    } catch (...) {
        force_close(*state);
        throw;
    }
}

void Server::stop() {
    State& state = *state_;
    state.stopping = true;
    error_code ignored;
    state.acceptor.close(ignored);
    for (Connection& connection : state.connections) {
        if (connection.phase == Connection::Phase::idle && connection.socket != nullptr) {
            connection.socket->cancel(ignored);
        }
        if (const auto socket = connection.websocket.lock()) {
            socket->request_close();
        }
    }
    if (state.connections.empty()) {
        state.drained.cancel();
    }
}

}  // namespace orvanta::web
