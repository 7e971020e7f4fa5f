#include "web/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <fstream>

#include "platform/http_client.hpp"
#include "runtime/logger.hpp"
#include "support/run_coro.hpp"
#include "web/websocket.hpp"
#include "web/ws_client.hpp"

namespace orvanta::web {
namespace {

namespace fs = std::filesystem;

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::run_coro;
using testing::WsClient;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(use_tuple);
}

// Writes `raw` on a new connection and reads until the server closes it.
asio::awaitable<std::string> exchange(unsigned short port, std::string raw) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(raw), asio::use_awaitable);
    std::string received;
    char chunk[4096];
    for (;;) {
        auto [code, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        received.append(chunk, n);
        if (code) {
            co_return received;
        }
    }
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++found;
    }
    return found;
}

std::string get_text(unsigned short port, const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

asio::awaitable<Response> hello(Request request) {
    co_return Response::json(200, Json{{"hello", request.query_value("name").value_or("world")}});
}

asio::awaitable<Response> slow(Request request) {
    co_await sleep_for(200ms);
    co_return Response::json(200, Json{{"slow", true}});
}

asio::awaitable<Response> echo_upload(Request request) {
    Json parts = Json::array();
    for (const Part& part : request.parts) {
        parts.push_back(Json{{"name", part.name}, {"filename", part.filename.value_or("")}, {"data", part.data}});
    }
    co_return Response::json(200, Json{{"body_size", request.body.size()}, {"parts", parts}});
}

// What arrived of each part: its size, whether it came on disk, and where.
asio::awaitable<Response> describe_upload(Request request) {
    Json parts = Json::array();
    for (const Part& part : request.parts) {
        const std::string content = part.content();
        parts.push_back(Json{{"name", part.name},
                             {"size", content.size()},
                             {"intact", content == std::string(content.size(), 'z')},
                             {"file", part.spilled ? part.spilled->path().string() : ""}});
    }
    co_return Response::json(200, Json{{"body_size", request.body.size()}, {"parts", parts}});
}

asio::awaitable<Response> hang(Request request) {
    co_await sleep_for(std::chrono::hours(1));
    co_return Response{};
}

class WebServer : public ::testing::Test {
protected:
    WebServer() {
        router->add("GET", "/api/hello", hello)
            .add("POST", "/api/hello", hello)
            .add("GET", "/api/slow", slow)
            .add("POST", "/api/upload", echo_upload)
            .add("POST", "/api/described", describe_upload)
            .add("GET", "/api/hang", hang)
            .websocket("/ws/{key}", [this](Request request, std::shared_ptr<WebSocket> socket) {
                return serve_socket(this, std::move(request), std::move(socket));
            });
        logger::default_media([this](const logger::LogMessage& message) { logged.push_back(message.title); });
    }
    ~WebServer() override { logger::default_media({}); }

    // The WebSocket route: keeps the socket for the test, answers "echo:" + text, ends when the peer goes.
    static asio::awaitable<void> serve_socket(WebServer* self, Request request, std::shared_ptr<WebSocket> socket) {
        self->sockets.push_back(socket);
        while (auto text = co_await socket->receive()) {
            co_await socket->send_text("echo:" + request.param("key") + ":" + *text);
        }
        self->socket_handlers_ended++;
    }

    // Starts the server, runs `scenario` with its port, stops the server and waits until it has ended.
    void serve(std::function<asio::awaitable<void>(unsigned short)> scenario) {
        server = std::make_unique<Server>(io, router, options);
        const unsigned short port = server->listen();
        asio::co_spawn(io, server->run(), [this](std::exception_ptr failure) {
            server_ended = true;
            server_failure = failure;
        });
        run_coro(io, then_stop(std::move(scenario), port, server.get()));
        EXPECT_TRUE(server_ended);
        EXPECT_FALSE(server_failure);
    }

    static asio::awaitable<void> then_stop(std::function<asio::awaitable<void>(unsigned short)> scenario,
                                           unsigned short port, Server* server) {
        co_await scenario(port);
        server->stop();
    }

    asio::io_context io;
    std::shared_ptr<Router> router = std::make_shared<Router>();
    ServerOptions options;
    std::unique_ptr<Server> server;
    bool server_ended = false;
    std::exception_ptr server_failure;
    std::vector<std::shared_ptr<WebSocket>> sockets;
    int socket_handlers_ended = 0;
    std::vector<std::string> logged;
};

TEST_F(WebServer, AnswersJsonAndMultipartThroughARealClient) {
    serve([](unsigned short port) -> asio::awaitable<void> {
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        http::Request get{.url = base + "/api/hello?name=Ada%20L"};
        const http::Reply reply = co_await http::fetch(get);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"hello": "Ada L"})");
        EXPECT_EQ(reply.header("Content-Type"), "application/json");

        http::Request upload{.method = "POST", .url = base + "/api/upload"};
        upload.form = {http::FormPart::field("caption", "a cat"),
                       http::FormPart::bytes("file", std::string("\0\r\n--x", 6), "../cat.jpg", "image/jpeg")};
        const http::Reply uploaded = co_await http::fetch(upload);
        EXPECT_EQ(uploaded.status, 200);
        const Json parts = parse_json(uploaded.body)["parts"];
        EXPECT_EQ(parts.size(), 2u);
        if (parts.size() != 2) {
            co_return;
        }
        EXPECT_EQ(parts[0], (Json{{"name", "caption"}, {"filename", ""}, {"data", "a cat"}}));
        EXPECT_EQ(parts[1]["filename"], "../cat.jpg");  // as announced; routes take display_file_name of it
        EXPECT_EQ(parts[1]["data"], std::string("\0\r\n--x", 6));
    });
}

// With a place to spill to, an upload is read part by part: a large part goes to disk as it arrives (never whole
// into memory), reaches the handler as a file, and the file is gone once the request has been answered.
TEST_F(WebServer, LargeUploadPartsArriveOnDiskAndAreRemovedAfterTheAnswer) {
    const fs::path dir = fs::temp_directory_path() / ("orvanta-spill-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int made = 0;
    options.spill_file = [&] {
        const fs::path file = dir / ("part-" + std::to_string(made++));
        std::ofstream{file};
        return file;
    };
    serve([&](unsigned short port) -> asio::awaitable<void> {
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        http::Request upload{.method = "POST", .url = base + "/api/described"};
        upload.form = {http::FormPart::field("caption", "zzz"),
                       http::FormPart::bytes("file", std::string(3 << 20, 'z'), "big.bin", "application/octet-stream")};
        const http::Reply reply = co_await http::fetch(upload);
        EXPECT_EQ(reply.status, 200);
        const Json answer = parse_json(reply.body);
        EXPECT_EQ(answer["body_size"], 0);
        const Json parts = answer["parts"];
        EXPECT_EQ(parts.size(), 2u);
        if (parts.size() == 2) {
            EXPECT_EQ(parts[0]["file"], "");  // small parts stay in memory
            EXPECT_EQ(parts[1]["size"], 3 << 20);
            EXPECT_TRUE(parts[1]["intact"].get<bool>());
            EXPECT_EQ(fs::path(parts[1]["file"].get<std::string>()).parent_path(), dir);
        }
        EXPECT_TRUE(fs::is_empty(dir)) << "the spilled part outlived its request";

        // A body that stops being multipart is refused as soon as that shows, the rest left unread.
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        const std::string answer_text = co_await exchange(
            port, "POST /api/described HTTP/1.1\r\n" + host +
                      "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n"
                      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                      "abc\r\n--bXY");
        EXPECT_TRUE(answer_text.starts_with("HTTP/1.1 400")) << answer_text.substr(0, 40);
    });
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

TEST_F(WebServer, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
    serve([](unsigned short port) -> asio::awaitable<void> {
        const std::string answers = co_await exchange(
            port, get_text(port, "/api/hello") + "HEAD /api/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\n\r\n" + get_text(port, "/api/hello?name=b", "Connection: close\r\n"));
        EXPECT_EQ(count(answers, "HTTP/1.1 200 OK"), 3u) << answers;
        EXPECT_EQ(count(answers, R"({"hello": "world"})"), 1u) << answers;  // the HEAD answer has none
        EXPECT_EQ(count(answers, R"({"hello": "b"})"), 1u) << answers;
        EXPECT_EQ(count(answers, "Content-Length: 18"), 2u) << answers;
        EXPECT_EQ(count(answers, "X-Content-Type-Options: nosniff"), 3u) << answers;
    });
}

struct GuardCase {
    const char* name;
    std::string method;
    std::string host;    // "{port}" stands for the server's port
    std::string origin;  // empty: none sent
    int status;
};

class WebServerGuard : public WebServer, public ::testing::WithParamInterface<GuardCase> {};

std::string with_port(std::string text, unsigned short port) {
    const std::size_t at = text.find("{port}");
    return at == std::string::npos ? text : text.replace(at, 6, std::to_string(port));
}

TEST_P(WebServerGuard, HostAndOriginDecide) {
    const GuardCase c = GetParam();
    serve([c](unsigned short port) -> asio::awaitable<void> {
        std::string raw = c.method + " /api/hello HTTP/1.1\r\nHost: " + with_port(c.host, port) +
                          "\r\nConnection: close\r\nContent-Length: 0\r\n";
        if (!c.origin.empty()) {
            raw += "Origin: " + with_port(c.origin, port) + "\r\n";
        }
        const std::string answer = co_await exchange(port, raw + "\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Guard, WebServerGuard,
    ::testing::Values(GuardCase{"OwnAddress", "GET", "127.0.0.1:{port}", "", 200},
                      GuardCase{"Localhost", "GET", "LocalHost:{port}", "", 200},
                      GuardCase{"Ipv6Loopback", "GET", "[::1]:{port}", "", 200},
                      GuardCase{"ReboundName", "GET", "evil.example:{port}", "", 403},
                      GuardCase{"OwnNameOtherPort", "GET", "127.0.0.1:1", "", 403},
                      GuardCase{"NoHost", "GET", "", "", 403},
                      GuardCase{"ForeignOriginMayRead", "GET", "127.0.0.1:{port}", "http://evil.example", 200},
                      GuardCase{"ForeignOriginMayNotPost", "POST", "127.0.0.1:{port}", "http://evil.example", 403},
                      GuardCase{"NullOriginMayNotPost", "POST", "127.0.0.1:{port}", "null", 403},
                      GuardCase{"OwnOriginMayPost", "POST", "127.0.0.1:{port}", "http://localhost:{port}", 200},
                      GuardCase{"NoOriginMayPost", "POST", "127.0.0.1:{port}", "", 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebServer, WebSocketHandshakeIsGuardedToo) {
    serve([](unsigned short port) -> asio::awaitable<void> {
        const auto foreign = co_await WsClient::connect(port, "/ws/a", {{"Origin", "http://evil.example"}});
        EXPECT_EQ(foreign.first, 403);
        const auto rebound = co_await WsClient::connect(port, "/ws/a", {{"Host", "evil.example"}});
        EXPECT_EQ(rebound.first, 403);
        const auto unknown = co_await WsClient::connect(port, "/nowhere");
        EXPECT_EQ(unknown.first, 404);
        const auto own =
            co_await WsClient::connect(port, "/ws/a", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
        EXPECT_EQ(own.first, 101);
        co_await own.second->close();
    });
}

// Writes a request head and reads the answer without ever sending the body the head announces.
asio::awaitable<std::string> head_only(unsigned short port, std::string head) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    asio::steady_timer limit(socket.get_executor(), 2s);
    limit.async_wait([&socket](boost::system::error_code cancelled) {
        if (!cancelled) {
            socket.close();  // the server never answered
        }
    });
    std::string received;
    char chunk[4096];
    for (;;) {
        auto [code, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        received.append(chunk, n);
        if (code) {
            co_return received;
        }
    }
}

TEST_F(WebServer, RequestsAreRefusedOnTheirHeadBeforeTheBodyIsRead) {
    serve([](unsigned short port) -> asio::awaitable<void> {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        const std::string big = "Content-Length: 400000000\r\n\r\n";
        const std::string upload = "Content-Type: multipart/form-data; boundary=b\r\n";
        struct Case {
            const char* name;
            std::string head;
            std::string expected;
        };
        const std::vector<Case> cases{
            {"foreign origin",
             "POST /api/upload HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n" + upload + big, "HTTP/1.1 403"},
            {"foreign host", "POST /api/upload HTTP/1.1\r\nHost: evil.example\r\n" + upload + big, "HTTP/1.1 403"},
            {"no such route", "POST /api/nowhere HTTP/1.1\r\n" + host + upload + big, "HTTP/1.1 404"},
            {"wrong method", "PUT /api/upload HTTP/1.1\r\n" + host + upload + big, "HTTP/1.1 405"},
            {"JSON beyond 1 MiB", "POST /api/hello HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n",
             "HTTP/1.1 413"},
            {"upload beyond its own limit",
             "POST /api/upload HTTP/1.1\r\n" + host + upload + "Content-Length: 600000000\r\n\r\n", "HTTP/1.1 413"},
        };
        for (const Case& c : cases) {
            const std::string answer = co_await head_only(port, c.head);
            EXPECT_TRUE(answer.starts_with(c.expected)) << c.name << ": " << answer;
        }
        const std::string json_limit =
            co_await head_only(port, "POST /api/hello HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n");
        EXPECT_NE(json_limit.find("Request body too large: the limit is 1 MiB"), std::string::npos) << json_limit;
    });
}

TEST_F(WebServer, MalformedChunkedBodyIsAnswered400) {
    serve([](unsigned short port) -> asio::awaitable<void> {
        const std::string answer =
            co_await exchange(port, "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    });
}

TEST_F(WebServer, BodiesBeyondTheLimitAre413) {
    options.body_limit = 1024;
    serve([](unsigned short port) -> asio::awaitable<void> {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        const std::string declared = co_await exchange(
            port, "POST /api/upload HTTP/1.1\r\n" + host + "Content-Length: 2048\r\n\r\n" + std::string(2048, 'x'));
        EXPECT_TRUE(declared.starts_with("HTTP/1.1 413")) << declared;
        std::string chunked = "POST /api/upload HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < 4; ++i) {
            chunked += "200\r\n" + std::string(512, 'y') + "\r\n";
        }
        const std::string streamed = co_await exchange(port, chunked + "0\r\n\r\n");
        EXPECT_TRUE(streamed.starts_with("HTTP/1.1 413")) << streamed;
        const std::string fits =
            co_await exchange(port, "POST /api/upload HTTP/1.1\r\n" + host +
                                        "Connection: close\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'z'));
        EXPECT_TRUE(fits.starts_with("HTTP/1.1 200")) << fits;
        const std::string garbage = co_await exchange(port, "NOT HTTP AT ALL\r\n\r\n");
        EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
    });
}

// Sends a request head and then its body in `pieces` pieces, `gap` apart; returns everything the server answered.
asio::awaitable<std::string> trickle(unsigned short port, int pieces, std::chrono::milliseconds gap) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    const std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\nContent-Length: " + std::to_string(pieces * 10) + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    for (int i = 0; i < pieces; ++i) {
        co_await sleep_for(gap);
        auto [code, n] = co_await asio::async_write(socket, asio::buffer(std::string(10, 'x')), use_tuple);
        if (code) {
            break;
        }
    }
    std::string received;
    char chunk[4096];
    for (;;) {
        auto [code, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        received.append(chunk, n);
        if (code) {
            co_return received;
        }
    }
}

TEST_F(WebServer, ReadTimeoutCutsAStalledBodyButNotASlowOne) {
    options.read_timeout = 150ms;
    options.min_body_rate = 100;  // bytes a second
    serve([](unsigned short port) -> asio::awaitable<void> {
        const std::string slow = co_await trickle(port, 5, 60ms);  // 300 ms in all, never 150 ms silent
        EXPECT_TRUE(slow.starts_with("HTTP/1.1 200")) << slow;
        EXPECT_NE(slow.find(R"("body_size": 50)"), std::string::npos) << slow;
        const std::string stalled = co_await trickle(port, 1, 400ms);
        EXPECT_FALSE(stalled.starts_with("HTTP/1.1 200")) << stalled;
    });
}

TEST_F(WebServer, ABodyTrickledBelowTheMinimumRateIsCut) {
    options.read_timeout = 150ms;
    options.min_body_rate = 100;
    serve([](unsigned short port) -> asio::awaitable<void> {
        // 10 bytes every 120 ms is never 150 ms silent, but about 83 bytes a second.
        const auto started = std::chrono::steady_clock::now();
        const std::string trickled = co_await trickle(port, 30, 120ms);
        EXPECT_FALSE(trickled.starts_with("HTTP/1.1 200")) << trickled;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    });
}

TEST_F(WebServer, ConnectionsBeyondTheCapAreAnswered503) {
    options.max_connections = 2;
    serve([](unsigned short port) -> asio::awaitable<void> {
        const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
        tcp::socket first(co_await asio::this_coro::executor);
        tcp::socket second(co_await asio::this_coro::executor);
        co_await first.async_connect(server, asio::use_awaitable);
        co_await second.async_connect(server, asio::use_awaitable);
        co_await sleep_for(50ms);  // both accepted and idle
        const std::string turned_away = co_await exchange(port, get_text(port, "/api/hello"));
        EXPECT_TRUE(turned_away.starts_with("HTTP/1.1 503")) << turned_away;
        EXPECT_NE(turned_away.find("Too many connections"), std::string::npos) << turned_away;
        first.close();
        co_await sleep_for(50ms);
        const std::string served = co_await exchange(port, get_text(port, "/api/hello", "Connection: close\r\n"));
        EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
    });
}

TEST_F(WebServer, StopLetsRequestsInFlightFinishAndClosesIdleConnections) {
    serve([this](unsigned short port) -> asio::awaitable<void> {
        // An idle kept-alive connection, and a request in flight on another.
        tcp::socket idle(co_await asio::this_coro::executor);
        co_await idle.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        std::string in_flight;
        bool answered = false;
        asio::co_spawn(co_await asio::this_coro::executor, exchange(port, get_text(port, "/api/slow")),
                       [&](std::exception_ptr, std::string answer) {
                           in_flight = std::move(answer);
                           answered = true;
                       });
        co_await sleep_for(50ms);
        server->stop();
        char byte;
        auto [closed, n] = co_await idle.async_read_some(asio::buffer(&byte, 1), use_tuple);
        EXPECT_EQ(closed, asio::error::eof);  // closed at once, long before the slow answer
        EXPECT_FALSE(answered);
        while (!answered) {
            co_await sleep_for(10ms);
        }
        EXPECT_TRUE(in_flight.starts_with("HTTP/1.1 200")) << in_flight;
        EXPECT_NE(in_flight.find("Connection: close"), std::string::npos) << in_flight;
        EXPECT_NE(in_flight.find(R"({"slow": true})"), std::string::npos) << in_flight;
        // No new connections once stopped.
        tcp::socket late(co_await asio::this_coro::executor);
        auto [refused] =
            co_await late.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
        EXPECT_TRUE(refused);
    });
}

TEST_F(WebServer, CancellingRunCutsHandlersThatHang) {
    server = std::make_unique<Server>(io, router, options);
    const unsigned short port = server->listen();
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool ended = false;
    asio::co_spawn(io, server->run(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       ended = true;
                   }));
    std::string answer = "unset";
    run_coro(io,
             [](unsigned short port, Server* server, asio::cancellation_signal* cancel,
                std::string* answer) -> asio::awaitable<void> {
                 asio::co_spawn(co_await asio::this_coro::executor, exchange(port, get_text(port, "/api/hang")),
                                [answer](std::exception_ptr, std::string text) { *answer = std::move(text); });
                 co_await sleep_for(50ms);
                 server->stop();  // the hanging request keeps the server up
                 co_await sleep_for(50ms);
                 cancel->emit(asio::cancellation_type::terminal);
             }(port, server.get(), &cancel, &answer));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(failure);
    EXPECT_EQ(answer, "");  // cut without an answer
}

TEST_F(WebServer, WebSocketCarriesTextFramesBothWaysAndStopClosesIt) {
    serve([this](unsigned short port) -> asio::awaitable<void> {
        auto [status, client] = co_await WsClient::connect(port, "/ws/p1");
        EXPECT_EQ(status, 101);
        co_await client->send("hi");
        EXPECT_EQ(co_await client->receive(), "echo:p1:hi");
        EXPECT_EQ(sockets.size(), 1u);
        co_await sockets[0]->send_text(R"({"type": "chat_message"})");
        EXPECT_EQ(co_await client->receive(), R"({"type": "chat_message"})");
        server->stop();
        EXPECT_TRUE(co_await client->closed_within(2s));
    });
    EXPECT_EQ(socket_handlers_ended, 1);
    EXPECT_FALSE(sockets[0]->is_open());
}

asio::awaitable<void> send_numbered(std::shared_ptr<WebSocket> socket, int n) {
    co_await socket->send_text(std::to_string(n));
}

TEST_F(WebServer, ConcurrentSendsLeaveOneAtATimeInQueueOrder) {
    serve([this](unsigned short port) -> asio::awaitable<void> {
        auto [status, client] = co_await WsClient::connect(port, "/ws/p1");
        co_await client->send("ready");
        co_await client->receive();
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 200; ++i) {
            asio::co_spawn(executor, send_numbered(sockets[0], i), asio::detached);
        }
        for (int i = 0; i < 200; ++i) {
            const auto text = co_await client->receive();
            EXPECT_EQ(text, std::to_string(i));
            if (text != std::to_string(i)) {
                break;
            }
        }
        co_await client->close();
    });
}

TEST_F(WebServer, APeerThatNeverReadsIsDroppedWithoutHoldingUpTheOthers) {
    options.socket_queue_bytes = 1 << 20;
    serve([this](unsigned short port) -> asio::awaitable<void> {
        auto [stalled_status, stalled] = co_await WsClient::connect(port, "/ws/a");
        co_await stalled->send("ready");
        co_await stalled->receive();
        auto [healthy_status, healthy] = co_await WsClient::connect(port, "/ws/b");
        co_await healthy->send("ready");
        co_await healthy->receive();
        EXPECT_EQ(sockets.size(), 2u);
        if (sockets.size() != 2) {
            co_return;
        }
        const std::string frame(64 * 1024, 'f');
        int received = 0;
        bool dropped = false;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) {  // ~19 MB: far more than the socket buffers of the stalled peer hold
            try {
                co_await sockets[0]->send_text(frame);
            } catch (const boost::system::system_error&) {
                dropped = true;
            }
            co_await sockets[1]->send_text(frame);
            received += (co_await healthy->receive()).has_value() ? 1 : 0;
        }
        EXPECT_TRUE(dropped);
        EXPECT_FALSE(sockets[0]->is_open());
        EXPECT_EQ(received, 300);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        co_await healthy->close();
    });
    EXPECT_EQ(logged, std::vector<std::string>{"WebSocket peer does not keep up; connection dropped"});
}

TEST_F(WebServer, SendingToAVanishedPeerFailsAndTheHandlerEnds) {
    serve([this](unsigned short port) -> asio::awaitable<void> {
        auto [status, client] = co_await WsClient::connect(port, "/ws/p1");
        co_await client->send("ready");
        co_await client->receive();
        client->drop();
        const auto socket = sockets[0];
        bool failed = false;
        for (int i = 0; i < 50 && !failed; ++i) {
            try {
                co_await socket->send_text("anyone there?");
                co_await sleep_for(10ms);
            } catch (const boost::system::system_error&) {
                failed = true;
            }
        }
        EXPECT_TRUE(failed);
        EXPECT_FALSE(socket->is_open());
        while (socket_handlers_ended == 0) {
            co_await sleep_for(10ms);
        }
    });
    EXPECT_TRUE(logged.empty()) << logged.front();
}

}  // namespace
}  // namespace orvanta::web
