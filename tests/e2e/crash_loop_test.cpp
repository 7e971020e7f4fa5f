// The real daemon killed (SIGKILL) at random moments while three clients write to a persona, then started again on
// the same home, over and over. A message answered 200 must be in her conversation log and in her memory after
// every kill; every JSON file must still parse; what a killed replacement left behind is swept at the next start.
// ORVANTA_CRASH_KILLS sets the number of kills (a few dozen by default; more when run by hand).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "platform/http_client.hpp"
#include "platform/os.hpp"
#include "runtime/json_text.hpp"
#include "support/daemon_process.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kReply = R"({"decision": {"tools.write": {"text": "Noted.", "rest": true}}})";
constexpr int kClients = 3;

int kills_to_make() {
    const char* set = std::getenv("ORVANTA_CRASH_KILLS");
    return set != nullptr ? std::max(1, std::atoi(set)) : 24;
}

class CrashLoop : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        engine.set_models({"llama3:latest"});
        engine.on(
            testing::OllamaRule{.contains = "Live Your Recognize moment", .reply = testing::OllamaReply::text(kReply)});
        output = scratch / "daemon.out";
    }

    void TearDown() override {
        kill_daemon(SIGKILL);
        HomeTest::TearDown();
    }

    void start_daemon() {
        // Each start looks from its own place, so the ports a killed daemon left in TIME_WAIT are not in the way.
        port = os::find_free_port("127.0.0.1", 30000 + static_cast<int>((::getpid() * 7 + starts++ * 20) % 20000));
        pid = testing::spawn_daemon({.binary = ORVANTA_BINARY,
                                     .doubles_dir = ORVANTA_DOUBLES_BIN_DIR,
                                     .port = port,
                                     .engine_url = engine.url(),
                                     .output = output.string()});
        for (int attempt = 0; attempt < 300; ++attempt) {
            try {
                if (call("GET", "/api/personas").status == 200) {
                    return;
                }
            } catch (const http::Error&) {
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the daemon did not come up: " << testing::slurp(output);
    }

    void kill_daemon(int signal) {
        if (pid > 0) {
            ::kill(pid, signal);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    std::string url(const std::string& path) const { return testing::daemon_url(port, path); }

    http::Reply call(std::string method, std::string path, std::optional<Json> body = std::nullopt) {
        return testing::call_daemon(io, port, std::move(method), path, std::move(body));
    }

    // One client writing numbered messages until the daemon stops answering; keeps the ones answered 200.
    asio::awaitable<void> client(int number, std::string persona_id) {
        for (int n = 0;; ++n) {
            const std::string text =
                "message-" + std::to_string(round) + "-" + std::to_string(number) + "-" + std::to_string(n) + "-end";
            http::Request request{.method = "POST", .url = url("/api/persona/" + persona_id + "/read")};
            request.set_json(Json{{"message", text}});
            try {
                const http::Reply reply = co_await http::fetch(std::move(request));
                if (reply.status != 200) {
                    co_return;
                }
            } catch (const http::Error&) {
                co_return;  // the daemon is gone
            }
            acknowledged.insert(text);
        }
    }

    asio::awaitable<void> kill_after(std::chrono::milliseconds delay) {
        asio::steady_timer timer(io, delay);
        co_await timer.async_wait(asio::use_awaitable);
        kill_daemon(SIGKILL);
    }

    testing::OllamaDouble engine;
    asio::io_context io;
    fs::path output;
    int port = 0;
    int starts = 0;
    pid_t pid = -1;
    int round = 0;
    std::set<std::string> acknowledged;
};

// Every acknowledged text that `text` lacks.
std::vector<std::string> missing_from(const std::string& text, const std::set<std::string>& acknowledged) {
    std::vector<std::string> missing;
    for (const std::string& message : acknowledged) {
        if (text.find(message) == std::string::npos) {
            missing.push_back(message);
        }
    }
    return missing;
}

// Files under `home` that no longer parse: JSON files whole, JSON Lines line by line.
std::vector<std::string> unparsable(const fs::path& home) {
    std::vector<std::string> broken;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        const fs::path& file = entry.path();
        if (!entry.is_regular_file() || file.filename().string().starts_with(".")) {
            continue;
        }
        try {
            if (file.extension() == ".json") {
                parse_json(testing::slurp(file));
            } else if (file.extension() == ".jsonl") {
                for (const Json& line : paths::read_jsonl(file)) {
                    (void)line;
                }
            }
        } catch (const std::exception& error) {
            broken.push_back(file.string() + ": " + error.what());
        }
    }
    return broken;
}

TEST_F(CrashLoop, NothingAcknowledgedIsLostAndEveryFileParses) {
    start_daemon();
    const http::Reply created =
        call("POST", "/api/persona/create", Json{{"name", "Ada"}, {"thinking_model", "llama3"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = parse_json(created.body)["persona"]["id"];
    const fs::path home = root / "personas" / id / "home";

    std::mt19937 random(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> delay_ms(20, 400);
    const int kills = kills_to_make();
    for (round = 0; round < kills; ++round) {
        if (round > 0) {
            start_daemon();
        }
        for (int number = 0; number < kClients; ++number) {
            asio::co_spawn(io, client(number, id), asio::detached);
        }
        asio::co_spawn(io, kill_after(std::chrono::milliseconds(delay_ms(random))), asio::detached);
        io.restart();
        io.run();

        const std::vector<std::string> lost_from_log =
            missing_from(testing::slurp(home / "conversation.jsonl"), acknowledged);
        const std::vector<std::string> lost_from_memory =
            missing_from(testing::slurp(home / "memory.json"), acknowledged);
        ASSERT_TRUE(lost_from_log.empty()) << "after kill " << round << ", " << lost_from_log.size() << " of "
                                           << acknowledged.size() << " acknowledged messages are missing from the log, "
                                           << "e.g. " << lost_from_log.front();
        ASSERT_TRUE(lost_from_memory.empty()) << "after kill " << round << ", " << lost_from_memory.size() << " of "
                                              << acknowledged.size() << " acknowledged messages are missing from "
                                              << "memory, e.g. " << lost_from_memory.front();
        const std::vector<std::string> broken = unparsable(home);
        ASSERT_TRUE(broken.empty()) << broken.front();
    }
    EXPECT_GT(acknowledged.size(), 0u) << "no message was ever answered";

    // A start sweeps what killed replacements left beside memory.json.
    start_daemon();
    kill_daemon(SIGTERM);
    for (const auto& entry : fs::directory_iterator(home)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".memory.json.") && name.ends_with(".tmp")) << name;
    }
    std::printf("%d kills, %zu acknowledged messages, none lost\n", kills, acknowledged.size());
}

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// The conversation log and every conversation filed into history, as one text.
std::string conversation_everywhere(const fs::path& home) {
    std::string text = testing::slurp(home / "conversation.jsonl");
    if (fs::is_directory(home / "history")) {
        for (const auto& entry : fs::directory_iterator(home / "history")) {
            if (entry.path().filename().string().starts_with("conversation-")) {
                text += testing::slurp(entry.path());
            }
        }
    }
    return text;
}

// The daemon killed at several moments of a night asked for over the API. No acknowledged line is ever lost (it is
// in the log or filed in history), every file parses, and once a night completes every line is in exactly one place.
TEST_F(CrashLoop, KilledDuringSleepLosesNoConversationLine) {
    start_daemon();
    const http::Reply created =
        call("POST", "/api/persona/create", Json{{"name", "Ada"}, {"thinking_model", "llama3"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = parse_json(created.body)["persona"]["id"];
    const fs::path home = root / "personas" / id / "home";

    const std::vector<int> delays_ms{0, 2, 5, 10, 20, 40, 80, 160};
    int filed_before_kill = 0;
    for (round = 0; round < static_cast<int>(delays_ms.size()); ++round) {
        if (round > 0) {
            start_daemon();
        }
        for (int n = 0; n < 3; ++n) {
            const std::string text = "night-" + std::to_string(round) + "-" + std::to_string(n) + "-end";
            if (call("POST", "/api/persona/" + id + "/read", Json{{"message", text}}).status == 200) {
                acknowledged.insert(text);
            }
        }
        asio::co_spawn(
            io,
            [](std::string sleep_url) -> asio::awaitable<void> {
                http::Request request{.method = "POST", .url = std::move(sleep_url)};
                try {
                    co_await http::fetch(std::move(request));
                } catch (const http::Error&) {
                }
            }(url("/api/persona/" + id + "/sleep")),
            asio::detached);
        asio::co_spawn(io, kill_after(std::chrono::milliseconds(delays_ms[round])), asio::detached);
        io.restart();
        io.run();

        const std::string everywhere = conversation_everywhere(home);
        const std::string latest = "night-" + std::to_string(round) + "-0-end";
        filed_before_kill += occurrences(testing::slurp(home / "conversation.jsonl"), latest) == 0 ? 1 : 0;
        for (const std::string& message : acknowledged) {
            ASSERT_GE(occurrences(everywhere, message), 1u)
                << "after a kill " << delays_ms[round] << " ms into the night, " << message << " is lost";
        }
        const std::vector<std::string> broken = unparsable(home);
        ASSERT_TRUE(broken.empty()) << broken.front();
    }

    start_daemon();
    ASSERT_EQ(call("POST", "/api/persona/" + id + "/sleep").status, 200);
    const std::string everywhere = conversation_everywhere(home);
    for (const std::string& message : acknowledged) {
        EXPECT_EQ(occurrences(everywhere, message), 1u) << message;
    }
    EXPECT_EQ(acknowledged.size(), 3 * delays_ms.size());
    std::printf("%zu kills during a night, %d of them after the conversation was filed\n", delays_ms.size(),
                filed_before_kill);
}

}  // namespace
}  // namespace orvanta
