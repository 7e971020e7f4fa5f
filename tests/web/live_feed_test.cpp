#include "web/live_feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/logger.hpp"
#include "runtime/records.hpp"
#include "support/run_coro.hpp"
#include "web/server.hpp"
#include "web/websocket.hpp"
#include "web/ws_client.hpp"

namespace orvanta::web {

// A record that counts how often it is written in its safe form.
struct Counted {
    int* safe_calls;
};
Json storage(const Counted&) { return Json::object(); }
Json safe(const Counted& record) {
    ++*record.safe_calls;
    return Json::object();
}

namespace {

using namespace std::chrono_literals;
using testing::run_coro;
using testing::WsClient;

asio::awaitable<void> pause(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

class LiveFeed : public ::testing::Test {
protected:
    LiveFeed() {
        // Chat sockets subscribe to this stand-in for the web gateway's hubs.
        const ChatSubscription subscribe = [this](const std::string& persona_id,
                                                  std::function<asio::awaitable<void>(std::string)> sender) {
            if (persona_id != "served") {
                return std::function<void()>();
            }
            chat_senders.push_back(std::move(sender));
            return std::function<void()>([this] { chat_senders.pop_back(); });
        };
        router->websocket("/ws/system", system_endpoint(feed))
            .websocket("/ws/{persona_id}", persona_endpoint(feed, subscribe));
        bus::subscribe(feed->handler());
        logger::default_media([this](const logger::LogMessage& message) { logged.push_back(message.title); });
    }
    ~LiveFeed() override {
        bus::clear();
        logger::default_media({});
    }

    void serve(std::function<asio::awaitable<void>(unsigned short)> scenario) {
        Server server(io, router, ServerOptions{});
        const unsigned short port = server.listen();
        bool ended = false;
        asio::co_spawn(io, server.run(), [&ended](std::exception_ptr) { ended = true; });
        run_coro(io, then_stop(std::move(scenario), port, &server));
        EXPECT_TRUE(ended);
    }
    static asio::awaitable<void> then_stop(std::function<asio::awaitable<void>(unsigned short)> scenario,
                                           unsigned short port, Server* server) {
        co_await scenario(port);
        server->stop();
    }

    asio::io_context io;
    std::shared_ptr<ConnectionManager> feed = std::make_shared<ConnectionManager>();
    std::shared_ptr<Router> router = std::make_shared<Router>();
    std::vector<std::function<asio::awaitable<void>(std::string)>> chat_senders;
    std::vector<std::string> logged;
};

TEST_F(LiveFeed, EverySocketGetsEverySignalWithCredentialsMasked) {
    serve([this](unsigned short port) -> asio::awaitable<void> {
        auto [system_status, system] = co_await WsClient::connect(port, "/ws/system");
        auto [persona_status, persona] = co_await WsClient::connect(port, "/ws/unknown-persona");
        EXPECT_EQ(system_status, 101);
        EXPECT_EQ(persona_status, 101);
        co_await system->send("ignored");
        co_await pause(20ms);
        EXPECT_EQ(feed->size(), 2u);
        auto record =
            std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m", .api_key = "sk"}});
        bus::broadcast("Persona created", {{"persona", record}});
        for (const auto& client : {system, persona}) {
            const auto text = co_await client->receive();
            EXPECT_TRUE(text);
            if (!text) {
                continue;
            }
            const Json frame = parse_json(*text);
            EXPECT_EQ(frame["type"], "Event");
            EXPECT_EQ(frame["title"], "Persona created");
            EXPECT_TRUE(frame["time"].is_number_integer());
            EXPECT_EQ(frame["details"]["persona"]["thinking"]["api_key"], "***");
            EXPECT_EQ(text->find("sk\""), std::string::npos);
        }
        co_await system->close();
        co_await persona->close();
        co_await pause(20ms);
        EXPECT_EQ(feed->size(), 0u);
    });
}

TEST_F(LiveFeed, PersonaSocketGetsChatFramesWhileOpenAndUnsubscribesOnClose) {
    serve([this](unsigned short port) -> asio::awaitable<void> {
        auto [status, first] = co_await WsClient::connect(port, "/ws/served");
        auto [status2, second] = co_await WsClient::connect(port, "/ws/served");
        co_await pause(20ms);
        EXPECT_EQ(chat_senders.size(), 2u);
        for (const auto& sender : chat_senders) {
            co_await sender(R"({"type": "chat_message"})");
        }
        EXPECT_EQ(co_await first->receive(), R"({"type": "chat_message"})");
        EXPECT_EQ(co_await second->receive(), R"({"type": "chat_message"})");
        co_await first->close();
        co_await pause(20ms);
        EXPECT_EQ(chat_senders.size(), 1u);
        co_await second->close();
    });
    EXPECT_TRUE(chat_senders.empty());
}

TEST_F(LiveFeed, SocketWhoseSendFailsIsDroppedAndOthersStillGetTheFrame) {
    std::vector<std::shared_ptr<WebSocket>> ended;
    router->websocket("/ended", [&ended](Request, std::shared_ptr<WebSocket> socket) -> asio::awaitable<void> {
        ended.push_back(std::move(socket));  // the connection ends with the handler
        co_return;
    });
    serve([this, &ended](unsigned short port) -> asio::awaitable<void> {
        auto [s1, stale] = co_await WsClient::connect(port, "/ended");
        EXPECT_TRUE(co_await stale->closed_within(2s));
        auto [s2, stays] = co_await WsClient::connect(port, "/ws/system");
        co_await pause(20ms);
        // Registered as a browser that vanished without a word would stay registered.
        feed->connect("stale-persona", ended.at(0));
        EXPECT_EQ(feed->size(), 2u);
        co_await feed->broadcast_all("frame 0");
        EXPECT_EQ(co_await stays->receive(), "frame 0");
        EXPECT_EQ(feed->size(), 1u);
        co_await stays->close();
    });
    EXPECT_EQ(logged, std::vector<std::string>{"WebSocket broadcast failed"});
}

TEST_F(LiveFeed, BrowserThatDropsTheConnectionLeavesTheRegistry) {
    serve([this](unsigned short port) -> asio::awaitable<void> {
        auto [status, gone] = co_await WsClient::connect(port, "/ws/served");
        co_await pause(20ms);
        EXPECT_EQ(feed->size(), 1u);
        gone->drop();
        co_await pause(50ms);
        EXPECT_EQ(feed->size(), 0u);
        EXPECT_TRUE(chat_senders.empty());
    });
    EXPECT_TRUE(logged.empty());
}

TEST_F(LiveFeed, WithoutSocketsSignalsAreNotSerialised) {
    int safe_calls = 0;
    const auto record = std::make_shared<Counted>(Counted{&safe_calls});
    run_coro(io, feed->on_signal(make_signal(Kind::Event, "Persona created", {{"persona", record}})));
    EXPECT_EQ(safe_calls, 0);
    EXPECT_EQ(signal_frame(*make_signal(Kind::Tock, "Recognized", {{"persona", record}})).substr(0, 35),
              R"({"type": "Tock", "title": "Recogniz)");
    EXPECT_EQ(safe_calls, 1);
}

TEST_F(LiveFeed, AFrameIsTheOneLineTextOfTheSignalWithItsDetailsSafe) {
    const SignalPtr signal = make_signal(Kind::Plan, "Sending \"Ollama\" Request",
                                         {{"token", "secret"}, {"body", Json{{"messages", {{{"token", "x"}}}}}}});
    const std::string frame = signal_frame(*signal);
    EXPECT_EQ(
        frame,
        to_line(Json{
            {"type", "Plan"}, {"title", signal->title}, {"time", signal->time}, {"details", signal->details.safe()}}));
    EXPECT_EQ(frame.find("secret"), std::string::npos);
    EXPECT_EQ(parse_json(frame)["details"]["body"]["messages"][0]["token"], "***");
}

}  // namespace
}  // namespace orvanta::web
