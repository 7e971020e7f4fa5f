#include "agents/web_gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "runtime/bus.hpp"
#include "runtime/loop.hpp"
#include "support/run_coro.hpp"

namespace orvanta::agents {
namespace {

using testing::run_coro;

class WebGatewayTest : public ::testing::Test {
protected:
    void TearDown() override { bus::clear(); }
    asio::io_context io;
    WebGateway gateway;
};

Subscriber recorder(std::vector<std::string>* frames) {
    return make_subscriber([frames](const std::string& frame) { frames->push_back(frame); });
}

asio::awaitable<void> late_record(std::vector<std::string>* frames, std::string frame) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    frames->push_back(std::move(frame));
}

TEST_F(WebGatewayTest, FramesCarryTheirKeysInOrderAndMediaUrlsByFileName) {
    std::vector<std::string> frames;
    gateway.subscribe("P", recorder(&frames));
    run_coro(io, gateway.send("", "P", "caf\u00e9"));
    run_coro(io, gateway.send_voice("", "P", "/home/x/.orvanta/P/media/voice-20260504-091244.mp3", "listen"));
    run_coro(io, gateway.send_image("", "P", "/m/drawing.png", ""));
    run_coro(io, gateway.send_document("", "P", "/m/report.pdf", "the report"));
    EXPECT_EQ(
        frames,
        (std::vector<std::string>{
            R"({"type": "chat_message", "persona_id": "P", "content": "caf\u00e9"})",
            R"({"type": "chat_audio", "persona_id": "P", "url": "/api/persona/P/media/voice-20260504-091244.mp3", "content": "listen"})",
            R"({"type": "chat_image", "persona_id": "P", "url": "/api/persona/P/media/drawing.png", "content": ""})",
            R"({"type": "chat_file", "persona_id": "P", "url": "/api/persona/P/media/report.pdf", "filename": "report.pdf", "content": "the report"})",
        }));
}

TEST_F(WebGatewayTest, SendWithoutHubDoesNothing) {
    EXPECT_NO_THROW(run_coro(io, gateway.send("", "nobody", "hello")));
    EXPECT_NO_THROW(run_coro(io, gateway.send_voice("", "nobody", "/a.mp3", "")));
    EXPECT_FALSE(gateway.has_hub("nobody"));
}

TEST_F(WebGatewayTest, FailingSubscriberIsDroppedAndTheOthersStillGetTheFrame) {
    std::vector<std::string> first;
    std::vector<std::string> last;
    int broken_calls = 0;
    gateway.subscribe("P", recorder(&first));
    gateway.subscribe("P", make_async_subscriber([&broken_calls](std::string) -> asio::awaitable<void> {
                          ++broken_calls;
                          throw std::runtime_error("socket closed");
                          co_return;
                      }));
    gateway.subscribe("P", make_async_subscriber([&last](std::string frame) { return late_record(&last, frame); }));
    run_coro(io, gateway.send("", "P", "one"));
    EXPECT_EQ(gateway.subscriber_count("P"), 2u);
    run_coro(io, gateway.send("", "P", "two"));
    EXPECT_EQ(broken_calls, 1);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(last.size(), 2u);  // asynchronous subscribers are waited for
}

TEST_F(WebGatewayTest, HubOutlivesAgentRestartButNotCloseUnderItsKey) {
    std::vector<std::string> frames;
    const Subscriber socket = recorder(&frames);
    gateway.subscribe("P", socket);
    // An Agent opens its web channel, and closes it by the channel's token (empty) when it stops.
    run_coro(io, gateway.open_gateway(Channel{.type = "web", .name = "P"}));
    run_coro(io, gateway.close_gateway(""));
    run_coro(io, gateway.open_gateway(Channel{.type = "web", .name = "P"}));
    run_coro(io, gateway.send("", "P", "after restart"));
    EXPECT_EQ(frames.size(), 1u);

    gateway.unsubscribe("P", socket);
    gateway.unsubscribe("P", socket);  // absent: nothing
    EXPECT_EQ(gateway.subscriber_count("P"), 0u);
    EXPECT_TRUE(gateway.has_hub("P"));
    run_coro(io, gateway.close_gateway("P"));
    EXPECT_FALSE(gateway.has_hub("P"));
    gateway.subscribe("Q", socket);
    run_coro(io, gateway.stop());
    EXPECT_FALSE(gateway.has_hub("Q"));
}

TEST_F(WebGatewayTest, InboundIsAnnouncedAndHandedToThePersonasReceiver) {
    std::vector<SignalPtr> received;
    const Handler handler = make_handler({Kind::Message}, [&](const SignalPtr& signal) { received.push_back(signal); });
    bus::subscribe(handler);
    std::vector<Inbound> taken;
    const Receiver receive = [&taken](Inbound inbound) -> asio::awaitable<void> {
        taken.push_back(std::move(inbound));
        co_return;
    };
    run_coro(io, gateway.open_gateway(Channel{.type = "web", .name = "P"}, GatewayOptions{.receive = receive}));
    run_coro(io, gateway.receive_message("P", "hello"));
    run_coro(io, gateway.receive_media("P", "/tmp/upload-1.jpg", "look"));
    // Nobody receives for a persona without a hub; the message is still announced.
    run_coro(io, gateway.receive_message("Q", "anyone?"));
    io.restart();
    run_loop(io);  // signals go to the loop the dispatcher runs on

    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].chat, "P");
    EXPECT_EQ(taken[0].text, "hello");
    EXPECT_EQ(taken[1].text, "look");
    EXPECT_EQ(taken[1].attachment, "/tmp/upload-1.jpg");
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0]->title, "Web message received");
    EXPECT_EQ(received[0]->details.storage(), (Json{{"persona_id", "P"}, {"content", "hello"}}));
    EXPECT_EQ(received[1]->title, "Web media received");
    EXPECT_EQ(received[1]->details.storage(),
              (Json{{"persona_id", "P"}, {"content", "look"}, {"attachment_path", "/tmp/upload-1.jpg"}}));
}

}  // namespace
}  // namespace orvanta::agents
