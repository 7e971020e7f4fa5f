#include "support/http_double.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

namespace orvanta::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string unquote(std::string_view text) {
    text = trim(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return std::string(text);
}

// The parameters of a header value such as `form-data; name="a"; filename="b"`, by lower-cased name.
std::map<std::string, std::string> header_parameters(std::string_view value) {
    std::map<std::string, std::string> parameters;
    std::size_t at = value.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = value.find(';', at + 1);
        const std::string_view item = value.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        if (const auto equals = item.find('='); equals != std::string_view::npos) {
            std::string key(trim(item.substr(0, equals)));
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            parameters[key] = unquote(item.substr(equals + 1));
        }
        at = next;
    }
    return parameters;
}

enum class Ending { kept, closed_by_us, client_gone };

asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string header_text(const Answer& answer) {
    bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(answer.status), 11};
    for (const auto& [name, value] : answer.headers) {
        response.insert(name, value);
    }
    if (answer.mode == Answer::Mode::stream) {
        response.chunked(true);
    } else {
        response.content_length(answer.body.size());
    }
    std::ostringstream text;
    text << response.base();
    return text.str();
}

asio::awaitable<bool> write_all(tcp::socket* socket, std::string data) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Sends the answer (without its body for a HEAD request); returns how the connection stands afterwards.
asio::awaitable<Ending> send(tcp::socket* socket, const Answer* answer, bool head) {
    const bool streaming = answer->mode == Answer::Mode::stream;
    if (streaming && !co_await write_all(socket, header_text(*answer))) {
        co_return Ending::client_gone;
    }
    for (const Answer::Step& step : answer->steps) {
        for (std::size_t round = 0; round < step.times; ++round) {
            switch (step.kind) {
                case Answer::Step::Kind::chunk: {
                    if (step.data.empty() || !streaming) {
                        break;  // an empty chunk would end the body
                    }
                    char size[32];
                    std::snprintf(size, sizeof(size), "%zx\r\n", step.data.size());
                    if (!co_await write_all(socket, size + step.data + "\r\n")) {
                        co_return Ending::client_gone;
                    }
                    break;
                }
                case Answer::Step::Kind::delay: {
                    asio::steady_timer timer(co_await asio::this_coro::executor, step.wait);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                    break;
                }
                case Answer::Step::Kind::cut: {
                    boost::system::error_code ignored;
                    socket->shutdown(tcp::socket::shutdown_both, ignored);
                    socket->close(ignored);
                    co_return Ending::closed_by_us;
                }
                case Answer::Step::Kind::stall:
                    co_await wait_forever();
                    co_return Ending::closed_by_us;
            }
        }
    }
    if (answer->mode == Answer::Mode::whole) {
        const bool sent = co_await write_all(socket, header_text(*answer) + (head ? "" : answer->body));
        co_return sent ? Ending::kept : Ending::client_gone;
    }
    if (answer->mode == Answer::Mode::silent) {
        co_await wait_forever();
        co_return Ending::closed_by_us;
    }
    const bool ended = co_await write_all(socket, "0\r\n\r\n");
    co_return ended ? Ending::kept : Ending::client_gone;
}

// Reads while an answer is being sent, to notice the client closing. Bytes that arrive (a next request sent early)
// stay in the buffer for the parser. True when the client closed or reset the connection.
asio::awaitable<bool> watch(tcp::socket* socket, beast::flat_buffer* buffer) {
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(buffer->prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return ec != asio::error::operation_aborted;
        }
        buffer->commit(n);
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<ReceivedPart> form_parts(const RecordedRequest& request) {
    const auto type = request.header("Content-Type");
    if (!type || !iequals(trim(std::string_view(*type).substr(0, type->find(';'))), "multipart/form-data")) {
        return {};
    }
    const auto parameters = header_parameters(*type);
    const auto boundary = parameters.find("boundary");
    if (boundary == parameters.end() || boundary->second.empty()) {
        return {};
    }
    const std::string delimiter = "--" + boundary->second;
    const std::string between = "\r\n" + delimiter;
    const std::string_view body = request.body;
    std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos) {
        return {};
    }
    at += delimiter.size();
    std::vector<ReceivedPart> parts;
    for (;;) {
        if (body.substr(at, 2) == "--") {
            return parts;
        }
        if (body.substr(at, 2) != "\r\n") {
            return {};
        }
        at += 2;
        const std::size_t head_end = body.find("\r\n\r\n", at);
        const std::size_t data_start = head_end == std::string_view::npos ? head_end : head_end + 4;
        const std::size_t data_end = data_start == std::string_view::npos ? data_start : body.find(between, data_start);
        if (data_end == std::string_view::npos) {
            return {};
        }
        ReceivedPart part;
        part.data = std::string(body.substr(data_start, data_end - data_start));
        std::string_view head = body.substr(at, head_end - at);
        while (!head.empty()) {
            const std::size_t line_end = head.find("\r\n");
            const std::string_view line = head.substr(0, line_end);
            head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            const std::string_view name = trim(line.substr(0, colon));
            const std::string_view value = trim(line.substr(colon + 1));
            if (iequals(name, "Content-Disposition")) {
                const auto disposition = header_parameters(value);
                if (const auto found = disposition.find("name"); found != disposition.end()) {
                    part.name = found->second;
                }
                if (const auto found = disposition.find("filename"); found != disposition.end()) {
                    part.filename = found->second;
                }
            } else if (iequals(name, "Content-Type")) {
                part.content_type = std::string(value);
            }
        }
        parts.push_back(std::move(part));
        at = data_end + between.size();
    }
}

Answer Answer::text(int status, std::string body, std::string content_type) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers.emplace_back("Content-Type", std::move(content_type));
    return answer;
}

Answer Answer::json(int status, std::string json_text) {
    return text(status, std::move(json_text), "application/json");
}

Answer Answer::redirect(int status, std::string location) {
    Answer answer = text(status, "");
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
}

Answer Answer::stream(int status, std::string content_type) {
    Answer answer;
    answer.mode = Mode::stream;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", std::move(content_type));
    return answer;
}

Answer Answer::hang() {
    Answer answer;
    answer.mode = Mode::silent;
    return answer;
}

Answer Answer::drop() {
    Answer answer = hang();
    answer.cut();
    return answer;
}

Answer& Answer::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Answer& Answer::chunk(std::string data) {
    steps.push_back(Step{.kind = Step::Kind::chunk, .data = std::move(data)});
    return *this;
}

Answer& Answer::delay(std::chrono::milliseconds wait) {
    steps.push_back(Step{.kind = Step::Kind::delay, .wait = wait});
    return *this;
}

Answer& Answer::cut() {
    steps.push_back(Step{.kind = Step::Kind::cut});
    return *this;
}

Answer& Answer::stall() {
    steps.push_back(Step{.kind = Step::Kind::stall});
    return *this;
}

Answer& Answer::repeat(std::size_t times) {
    if (!steps.empty()) {
        steps.back().times = times;
    }
    return *this;
}

struct HttpDouble::Impl {
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };

    // Declared first so that it goes last: the sockets below belong to it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    unsigned short port = 0;
    std::size_t connections = 0;  // touched on the double's thread only

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    std::vector<RecordedRequest> requests;
    std::map<std::size_t, Clock::time_point> closed;  // by connection

    void record(const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        changed.notify_all();
    }

    void client_closed(std::size_t connection) {
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            closed.emplace(connection, now);
        }
        changed.notify_all();
    }

    Answer answer_for(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // An exact path wins over a catch-all whatever their order.
            for (const std::string_view path : {std::string_view(request.path), std::string_view("*")}) {
                for (auto route = routes.rbegin(); route != routes.rend() && !handler; ++route) {
                    if ((route->method == "*" || route->method == request.method) && route->path == path) {
                        handler = route->handler;
                    }
                }
                if (handler) {
                    break;
                }
            }
        }
        if (!handler) {
            return Answer::text(404, "no route for " + request.method + " " + request.path);
        }
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return Answer::text(500, std::string("handler failed: ") + e.what());
        }
    }

    static asio::awaitable<void> session(Impl* self, tcp::socket socket, std::size_t connection);
    static asio::awaitable<void> accept_loop(Impl* self);

    std::optional<Clock::time_point> closed_at_locked(std::size_t index) const {
        if (index >= requests.size()) {
            return std::nullopt;
        }
        const auto found = closed.find(requests[index].connection);
        return found == closed.end() ? std::nullopt : std::optional(found->second);
    }
};

asio::awaitable<void> HttpDouble::Impl::session(Impl* self, tcp::socket socket, std::size_t connection) {
    using namespace asio::experimental::awaitable_operators;
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        parser.header_limit(1 << 20);
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            self->client_closed(connection);
            co_return;
        }
        const auto message = parser.release();
        RecordedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.path = request.target.substr(0, request.target.find('?'));
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = message.body();
        request.connection = connection;
        request.received_at = Clock::now();
        self->record(request);

        const Answer answer = self->answer_for(request);
        const auto outcome = co_await (send(&socket, &answer, request.method == "HEAD") || watch(&socket, &buffer));
        if (outcome.index() == 1) {
            if (std::get<1>(outcome)) {
                self->client_closed(connection);
            }
            co_return;
        }
        const Ending ending = std::get<0>(outcome);
        if (ending == Ending::client_gone) {
            self->client_closed(connection);
            co_return;
        }
        if (ending == Ending::closed_by_us) {
            co_return;
        }
        if (!message.keep_alive()) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
            co_return;
        }
    }
}

asio::awaitable<void> HttpDouble::Impl::accept_loop(Impl* self) {
    for (;;) {
        auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(self->io, session(self, std::move(socket), ++self->connections), asio::detached);
    }
}

HttpDouble::HttpDouble(unsigned short port) : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol());
    // A fixed port that a double stopped a moment ago may still hold connections in TIME_WAIT.
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, Impl::accept_loop(impl_.get()), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpDouble::~HttpDouble() {
    impl_->io.stop();
    impl_->thread.join();
}

unsigned short HttpDouble::port() const { return impl_->port; }

std::string HttpDouble::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

void HttpDouble::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    for (auto& route : impl_->routes) {
        if (route.method == method && route.path == path) {
            route.handler = std::move(handler);
            return;
        }
    }
    impl_->routes.push_back(Impl::Route{std::move(method), std::move(path), std::move(handler)});
}

void HttpDouble::route(std::string method, std::string path, Answer answer) {
    route(std::move(method), std::move(path), [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

std::vector<RecordedRequest> HttpDouble::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool HttpDouble::wait_for_requests(std::size_t count, Clock::duration limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

std::optional<HttpDouble::Clock::time_point> HttpDouble::wait_for_close(std::size_t index,
                                                                        Clock::duration limit) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, limit, [&] { return impl_->closed_at_locked(index).has_value(); });
    return impl_->closed_at_locked(index);
}

std::optional<HttpDouble::Clock::time_point> HttpDouble::closed_at(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed_at_locked(index);
}

}  // namespace orvanta::testing
