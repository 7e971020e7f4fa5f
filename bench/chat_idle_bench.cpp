// The daemon's memory with many personas each holding a Telegram and a Discord channel, connected and idle (goal:
// under 40 MB RSS with 100). Starts the real `orvanta daemon` on a temporary home against the Ollama double, a Bot API
// stand-in whose long polls wait 25 s as Telegram's do, and the Discord double (one gateway session per bot), creates
// the personas through the dashboard's route with a bot token of each kind, waits until every bot polls and every
// gateway session is identified, lets the daemon settle, and reports its memory next to the figures before any
// persona was made.
// Usage: chat_idle_bench [personas] [--no-channels | --only=telegram | --only=discord]
//   (default 100 personas with both channels; --no-channels gives the baseline without bots, --only one kind of bot,
//   to tell what each kind costs)
// Needs the Secret Service (run it like the tests, inside a D-Bus session with an unlocked keyring).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/os.hpp"
#include "proc_status.hpp"
#include "runtime/json_text.hpp"
#include "support/daemon_process.hpp"
#include "support/discord_double.hpp"
#include "support/http_double.hpp"
#include "support/ollama_double.hpp"

namespace {

using namespace orvanta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The Bot API calls a bot makes while idle: getMe and setMyCommands when it opens, then long polls that see nothing.
void serve_telegram(testing::HttpDouble& telegram) {
    telegram.route("*", "*", [](const testing::RecordedRequest& request) {
        const std::string method = request.path.substr(request.path.rfind('/') + 1);
        if (method == "getMe") {
            return testing::Answer::json(
                200, R"({"ok": true, "result": {"id": 1, "is_bot": true, "username": "bench_bot"}})");
        }
        if (method == "getUpdates") {
            testing::Answer nothing = testing::Answer::json(200, R"({"ok": true, "result": []})");
            nothing.delay(25s);
            return nothing;
        }
        return testing::Answer::json(200, R"({"ok": true, "result": true})");
    });
}

// Bots that have long-polled at least once.
std::size_t polling_bots(const testing::HttpDouble& telegram) {
    std::set<std::string> bots;
    for (const testing::RecordedRequest& request : telegram.requests()) {
        if (request.path.ends_with("/getUpdates")) {
            bots.insert(request.path.substr(0, request.path.rfind('/')));
        }
    }
    return bots.size();
}

// Bots whose gateway session identified.
std::size_t identified_bots(const testing::DiscordDouble& discord) {
    std::set<std::string> bots;
    for (const nlohmann::json& identify : discord.received(2)) {
        bots.insert(identify["d"].value("token", ""));
    }
    return bots.size();
}

// The daemon's thread count.
int threads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return 0;
}

void report(const char* when, pid_t pid) {
    std::printf("%-44s RSS %6.1f MiB (anonymous %6.1f, files %5.1f), peak %6.1f MiB, %d threads\n", when,
                bench::status_mib("VmRSS", pid), bench::status_mib("RssAnon", pid), bench::status_mib("RssFile", pid),
                bench::status_mib("VmHWM", pid), threads(pid));
}

}  // namespace

int main(int argc, char** argv) {
    int personas = 100;
    bool telegram_bots = true;
    bool discord_bots = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-channels") == 0) {
            telegram_bots = discord_bots = false;
        } else if (std::strcmp(argv[i], "--only=telegram") == 0) {
            discord_bots = false;
        } else if (std::strcmp(argv[i], "--only=discord") == 0) {
            telegram_bots = false;
        } else {
            personas = std::max(1, std::atoi(argv[i]));
        }
    }
    http::global_init();
    testing::OllamaDouble engine;
    engine.set_models({"llama3:latest"});
    testing::HttpDouble telegram;
    serve_telegram(telegram);
    std::vector<std::string> discord_tokens;
    for (int n = 0; n < personas; ++n) {
        discord_tokens.push_back("MTA" + std::to_string(n) + ".bench-discord-" + std::to_string(n));
    }
    testing::DiscordDouble discord(discord_tokens, 41250ms);

    const fs::path home = fs::temp_directory_path() / ("orvanta-chat-idle-" + std::to_string(::getpid()));
    const int port = os::find_free_port("127.0.0.1", 24000);
    const pid_t pid = testing::spawn_daemon(
        {.binary = ORVANTA_BINARY,
         .doubles_dir = ORVANTA_DOUBLES_BIN_DIR,
         .port = port,
         .engine_url = engine.url(),
         .settings = {"ORVANTA_HOME=" + home.string(), "TELEGRAM_BASE_URL=" + telegram.url(),
                      "DISCORD_BASE_URL=" + discord.url(), "DISCORD_GATEWAY_URL=" + discord.gateway_url()}});
    asio::io_context io;
    const auto call = [&](std::string method, const std::string& path, std::optional<Json> body = std::nullopt) {
        return testing::call_daemon(io, port, std::move(method), path, std::move(body));
    };
    bool up = false;
    for (const auto deadline = Clock::now() + 60s; !up && Clock::now() < deadline;) {
        try {
            up = call("GET", "/api/personas").status == 200;
        } catch (const http::Error&) {
        }
        std::this_thread::sleep_for(100ms);
    }
    if (!up) {
        std::fprintf(stderr, "the daemon did not come up\n");
        ::kill(pid, SIGTERM);
        return 1;
    }
    std::this_thread::sleep_for(2s);
    report("daemon up, no persona:", pid);

    const auto made = Clock::now();
    for (int n = 0; n < personas; ++n) {
        Json request{{"name", "P" + std::to_string(n)}, {"thinking_model", "llama3"}};
        if (telegram_bots) {
            request["telegram_token"] = std::to_string(100000 + n) + ":bench-telegram-" + std::to_string(n);
        }
        if (discord_bots) {
            request["discord_token"] = discord_tokens[static_cast<std::size_t>(n)];
        }
        const http::Reply reply = call("POST", "/api/persona/create", request);
        if (reply.status != 200) {
            std::fprintf(stderr, "create %d failed: %d %s\n", n, reply.status, reply.body.c_str());
            ::kill(pid, SIGTERM);
            return 1;
        }
    }
    const auto connected = [&] {
        const auto all = static_cast<std::size_t>(personas);
        return (!telegram_bots || polling_bots(telegram) == all) && (!discord_bots || identified_bots(discord) == all);
    };
    for (const auto deadline = Clock::now() + 120s; !connected() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(200ms);
    }
    const char* kinds = telegram_bots && discord_bots ? ", both channels"
                        : telegram_bots               ? ", Telegram only"
                        : discord_bots                ? ", Discord only"
                                                      : ", no channels";
    std::printf("%d personas created%s in %.1f s: %zu bots polling Telegram, %zu Discord sessions identified\n",
                personas, kinds, std::chrono::duration<double>(Clock::now() - made).count(), polling_bots(telegram),
                identified_bots(discord));
    // Greetings, first heartbeats and allocator caches settle before the idle figure is taken.
    std::this_thread::sleep_for(20s);
    char when[64];
    std::snprintf(when, sizeof when, "%d personas idle%s:", personas, kinds);
    report(when, pid);
    std::printf("goal: under 40 MB RSS with 100 personas and both channels connected\n");

    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
