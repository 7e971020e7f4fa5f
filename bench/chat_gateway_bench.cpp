// The chat gateways beyond the model, against the Telegram and Discord doubles on loopback:
//   - inbound: from the service holding a new message to the persona's receiver having it;
//   - reply: a send, from the call to the service's answer that it took the message.
// Each is the median and p99 of 200 messages through one live gateway (goal: under 5 ms median each). What the persona
// then does with a message (intake into memory) is measured by intake_bench.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/discord.hpp"
#include "agents/telegram.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "support/discord_double.hpp"
#include "support/run_coro.hpp"
#include "support/scratch_dir.hpp"
#include "support/telegram_double.hpp"

namespace {

using namespace orvanta;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 200;
constexpr const char* kTelegramToken = "123456:bench-token";
constexpr const char* kDiscordToken = "MTA5.bench-token";
constexpr const char* kDiscordChannel = "800000000000000008";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    std::printf("%-34s median %.3f ms, p99 %.3f ms (%zu messages)\n", what, samples[samples.size() / 2],
                samples[samples.size() * 99 / 100], samples.size());
}

// Waits on the loop until `done` holds, at most two seconds, looking every 50 µs.
asio::awaitable<bool> until(std::function<bool()> done) {
    const auto deadline = Clock::now() + 2s;
    while (!done() && Clock::now() < deadline) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50us);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return done();
}

struct Run {
    std::vector<double> inbound;
    std::vector<double> reply;
};

// Pushes `kMessages` messages through `push`, timing each until the receiver has it, then sends as many replies.
asio::awaitable<void> measure(agents::Connection& connection, agents::GatewayOptions options, std::string target,
                              std::function<void(int)> push, std::shared_ptr<int> received, Run* run) {
    co_await connection.open_gateway(Channel{.type = target == kDiscordChannel ? "discord" : "telegram"}, options);
    // Until the session is up a message may not reach it; the first one that does starts the count.
    for (int attempt = 0; attempt < 100 && *received == 0; ++attempt) {
        push(-1);
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    for (int i = 0; i < kMessages; ++i) {
        const int before = *received;
        const auto started = Clock::now();
        push(i);
        co_await until([&] { return *received > before; });
        run->inbound.push_back(ms_since(started));
    }
    for (int i = 0; i < kMessages; ++i) {
        const auto started = Clock::now();
        co_await connection.send(options.token, target, "reply " + std::to_string(i));
        run->reply.push_back(ms_since(started));
    }
    co_await connection.stop();
}

agents::GatewayOptions options(std::string token, const std::filesystem::path& media, std::shared_ptr<int> received) {
    return agents::GatewayOptions{.token = std::move(token),
                                  .persona_name = "Ada",
                                  .media = media,
                                  .receive = [received](agents::Inbound) -> asio::awaitable<void> {
                                      ++*received;
                                      co_return;
                                  }};
}

}  // namespace

int main() {
    logger::default_media([](const logger::LogMessage&) {});
    testing::ScratchDir media{"orvanta-gateway-bench"};
    {
        asio::io_context io;
        bus::clear();
        bus::set_loop(&io);
        testing::TelegramDouble telegram{{kTelegramToken}};
        auto connection = std::make_shared<agents::TelegramConnection>(io.get_executor(), telegram.url());
        auto received = std::make_shared<int>(0);
        Run run;
        testing::run_coro(io, measure(
                                  *connection, options(kTelegramToken, media.path(), received), "555",
                                  [&telegram](int i) {
                                      telegram.push(kTelegramToken, {{"message_id", i + 10},
                                                                     {"chat", {{"id", 555}, {"type", "private"}}},
                                                                     {"text", "message " + std::to_string(i)}});
                                  },
                                  received, &run));
        report("Telegram inbound (update -> receiver)", run.inbound);
        report("Telegram reply (sendMessage)", run.reply);
    }
    {
        asio::io_context io;
        bus::clear();
        bus::set_loop(&io);
        testing::DiscordDouble discord{{kDiscordToken}};
        auto connection = std::make_shared<agents::DiscordConnection>(
            io.get_executor(), agents::DiscordOptions{.base_url = discord.url(), .gateway_url = ""});
        auto received = std::make_shared<int>(0);
        Run run;
        testing::run_coro(
            io, measure(
                    *connection, options(kDiscordToken, media.path(), received), kDiscordChannel,
                    [&discord](int i) { discord.message(kDiscordChannel, "message " + std::to_string(i)); }, received,
                    &run));
        report("Discord inbound (event -> receiver)", run.inbound);
        report("Discord reply (POST messages)", run.reply);
    }
    bus::set_loop(nullptr);
    return 0;
}
