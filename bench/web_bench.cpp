// The dashboard server under load: a small JSON route over one kept-alive connection (latency per request, and
// requests per second), and one chat frame pushed through the web gateway to 50 browser sockets.
//
// The server runs on a thread of its own, as the daemon's loop would; the clients run on the benchmark's thread.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "agents/web_gateway.hpp"
#include "platform/http_client.hpp"
#include "support/run_coro.hpp"
#include "web/server.hpp"
#include "web/websocket.hpp"
#include "web/ws_client.hpp"

namespace orvanta {
namespace {

namespace asio = boost::asio;
using testing::run_coro;
using testing::WsClient;

asio::awaitable<web::Response> status_route(web::Request) {
    co_return web::Response::json(200, Json{{"status", "received"}, {"persona_id", "1b9d6bcd-bbfd-4b2d"}});
}

// A chat socket: subscribed to the persona's hub until the browser goes.
asio::awaitable<void> chat_socket(agents::WebGateway* gateway, web::Request request,
                                  std::shared_ptr<web::WebSocket> socket) {
    const auto subscriber = agents::make_async_subscriber(web::text_sender(socket));
    gateway->subscribe(request.param("persona_id"), subscriber);
    while (co_await socket->receive()) {
    }
    gateway->unsubscribe(request.param("persona_id"), subscriber);
}

class ServerThread {
public:
    ServerThread() {
        auto router = std::make_shared<web::Router>();
        router->add("GET", "/api/status", status_route)
            .websocket("/ws/{persona_id}", [this](web::Request request, std::shared_ptr<web::WebSocket> socket) {
                return chat_socket(&gateway, std::move(request), std::move(socket));
            });
        server = std::make_unique<web::Server>(io, router, web::ServerOptions{});
        port = server->listen();
        asio::co_spawn(io, server->run(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~ServerThread() {
        asio::post(io, [this] { server->stop(); });
        thread.join();
    }
    // Runs `task` on the server's loop and waits for it.
    void on_server(std::function<asio::awaitable<void>()> task) {
        std::promise<void> done;
        asio::co_spawn(io, task(), [&done](std::exception_ptr) { done.set_value(); });
        done.get_future().wait();
    }

    asio::io_context io;
    agents::WebGateway gateway;
    std::unique_ptr<web::Server> server;
    unsigned short port = 0;
    std::thread thread;
};

void BM_JsonRouteKeepAlive(benchmark::State& state) {
    ServerThread server;
    asio::io_context io;
    http::Request request{.url = "http://127.0.0.1:" + std::to_string(server.port) + "/api/status"};
    for (auto _ : state) {
        const http::Reply reply = run_coro(io, http::fetch(request));
        if (reply.status != 200) {
            state.SkipWithError("unexpected status");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonRouteKeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<void> receive_all(std::vector<std::shared_ptr<WsClient>>* clients, bool* ok) {
    for (const auto& client : *clients) {
        if (!co_await client->receive()) {
            *ok = false;
        }
    }
}

void BM_PushTo50Sockets(benchmark::State& state) {
    constexpr int kSockets = 50;
    ServerThread server;
    asio::io_context io;
    std::vector<std::shared_ptr<WsClient>> clients;
    for (int i = 0; i < kSockets; ++i) {
        clients.push_back(run_coro(io, WsClient::connect(server.port, "/ws/P")).second);
    }
    while (true) {  // every socket subscribed before the first push
        std::size_t subscribed = 0;
        server.on_server([&]() -> asio::awaitable<void> {
            subscribed = server.gateway.subscriber_count("P");
            co_return;
        });
        if (subscribed == kSockets) {
            break;
        }
        std::this_thread::yield();
    }
    for (auto _ : state) {
        asio::post(server.io, [&server] {
            asio::co_spawn(server.io,
                           server.gateway.send("", "P", R"(a chat line of modest length, as a persona writes)"),
                           asio::detached);
        });
        bool ok = true;
        run_coro(io, receive_all(&clients, &ok));
        if (!ok) {
            state.SkipWithError("a socket missed the frame");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kSockets);
    for (const auto& client : clients) {
        run_coro(io, client->close());
    }
}
BENCHMARK(BM_PushTo50Sockets)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace orvanta

BENCHMARK_MAIN();
