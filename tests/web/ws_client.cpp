#include "web/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct WsClient::Impl {
    explicit Impl(tcp::socket socket) : stream(beast::tcp_stream(std::move(socket))) {}
    bws::stream<beast::tcp_stream> stream;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

asio::awaitable<std::pair<int, std::shared_ptr<WsClient>>> WsClient::connect(
    unsigned short port, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    auto impl = std::make_unique<Impl>(std::move(socket));
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (const auto& [name, value] : headers) {
        if (beast::iequals(name, "Host")) {
            host = value;
        }
    }
    impl->stream.set_option(bws::stream_base::decorator([headers](bws::request_type& request) {
        for (const auto& [name, value] : headers) {
            if (!beast::iequals(name, "Host")) {
                request.set(name, value);
            }
        }
    }));
    bws::response_type response;
    auto [code] = co_await impl->stream.async_handshake(response, host, target, use_tuple);
    const int status = static_cast<int>(response.result_int());
    if (code) {
        co_return std::pair{status == 0 ? -1 : status, std::shared_ptr<WsClient>()};
    }
    co_return std::pair{status, std::make_shared<WsClient>(std::move(impl))};
}

asio::awaitable<void> WsClient::send(std::string text) {
    impl_->stream.text(true);
    co_await impl_->stream.async_write(asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> WsClient::receive(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    beast::flat_buffer buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    const auto result = co_await (impl_->stream.async_read(buffer, use_tuple) || timer.async_wait(use_tuple));
    if (result.index() != 0 || std::get<0>(std::get<0>(result))) {
        co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<bool> WsClient::closed_within(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
        beast::flat_buffer buffer;
        const auto result = co_await (impl_->stream.async_read(buffer, use_tuple) || timer.async_wait(use_tuple));
        if (result.index() != 0) {
            co_return false;
        }
        if (std::get<0>(std::get<0>(result))) {
            co_return true;
        }
    }
}

asio::awaitable<void> WsClient::close() { co_await impl_->stream.async_close(bws::close_code::normal, use_tuple); }

void WsClient::drop() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl_->stream).socket().close(ignored);
}

}  // namespace orvanta::testing
