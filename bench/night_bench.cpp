// The cost of the persona's day and night. In one process, with every model the Ollama double on 127.0.0.1:
//   - the heartbeat tick of 500 served personas with no faults (health check, health line, routines): CPU per tick,
//     and what that is as a share of one core at one tick a minute;
//   - one full sleep of a persona with a 500-message conversation, a day of health lines and a 20 MB home, without
//     model calls (her night cycle has nothing to consolidate). The diary is part of it only when a Secret Service
//     holds her phrase; without one it fails at once and the figure says so.
#include <stdlib.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agents/agent.hpp"
#include "agents/web_gateway.hpp"
#include "home/keyed_store.hpp"
#include "home/paths.hpp"
#include "mind/memory.hpp"
#include "persona/day_cycle.hpp"
#include "persona/diary.hpp"
#include "persona/recovery.hpp"
#include "platform/http_client.hpp"
#include "runtime/bus.hpp"
#include "runtime/loop.hpp"
#include "runtime/worker.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;

constexpr int kServed = 500;
constexpr int kTicks = 10;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Her first pass answers the person once and rests; the engine is the Ollama double on 127.0.0.1.
constexpr const char* kReply = R"({"decision": {"tools.write": {"text": "Got it.", "rest": true}}})";

std::shared_ptr<Persona> persona_on_disk(const std::string& name, const std::string& engine_url) {
    auto persona =
        std::make_shared<Persona>(Persona{.name = name, .thinking = Model{.name = "llama3", .url = engine_url}});
    fs::create_directories(paths::home(persona->id));
    paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);
    paths::add_routine(persona->id, "sleep", "00:00", "daily");
    return persona;
}

void heartbeats(const std::string& engine_url) {
    asio::io_context io;
    bus::clear();
    bus::set_loop(&io);
    auto web = std::make_shared<agents::WebGateway>();
    std::vector<std::shared_ptr<agents::Agent>> agents;
    for (int i = 0; i < kServed; ++i) {
        auto agent = std::make_shared<agents::Agent>(persona_on_disk("P" + std::to_string(i), engine_url),
                                                     agents::Connections{{"web", web}});
        agent->start();
        testing::run_coro(io, agent->connected());
        agents.push_back(std::move(agent));
    }
    io.restart();
    run_loop(io);

    // The ticks run back to back but are stamped a minute apart, as the manager's are, so each health line holds one
    // minute of signals rather than everything since the first tick.
    const TimePoint first = now();
    const double before = cpu_seconds();
    for (int tick = 0; tick < kTicks; ++tick) {
        const TimePoint at = first + std::chrono::minutes(tick + 1);
        io.restart();
        for (const auto& agent : agents) {
            spawn_tracked(io.get_executor(), agent->heartbeat_tick(at), "heartbeat tick");
        }
        run_loop(io);
    }
    const double per_tick = (cpu_seconds() - before) / kTicks;
    std::printf("heartbeat of %d personas: %.1f ms CPU per tick = %.2f %% of one core at one tick a minute\n", kServed,
                per_tick * 1000, per_tick / 60 * 100);
    for (const auto& agent : agents) {
        testing::run_coro(io, agent->stop());
    }
    store::instance().wait();
    bus::clear();
}

void night(const std::string& engine_url) {
    asio::io_context io;
    bus::clear();
    bus::set_loop(&io);
    const std::shared_ptr<Persona> persona = persona_on_disk("Ada", engine_url);
    for (int i = 0; i < 500; ++i) {
        paths::append_jsonl(paths::conversation(persona->id),
                            Json{{"role", i % 2 ? "persona" : "person"},
                                 {"content", "message " + std::to_string(i) + " about the garden and the weather"},
                                 {"channel", nullptr},
                                 {"time", iso_8601(now())}});
    }
    for (int i = 0; i < 1440; ++i) {
        paths::append_jsonl(paths::health_log(persona->id),
                            Json{{"time", iso_8601(now())},
                                 {"fault_count", 0},
                                 {"fault_providers", Json::array()},
                                 {"signals", Json::array({Json{{"type", "Tick"}, {"title", "realize"}}})}});
    }
    std::string noise(20 * 1024 * 1024, '\0');
    std::mt19937_64 random(7);
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    paths::add_media_file(persona->id, "noise", ".bin", noise);

    try {
        // With a Secret Service her phrase is kept there and the night writes her diary.
        testing::run_coro(io, persona::save_phrases(*persona, persona::generate_recovery_phrases()));
    } catch (const std::exception&) {
    }
    auto living = make_living(persona, Worker::create(io.get_executor()), std::make_shared<Memory>(persona));
    living->phase(Phase::DAY);
    // Timed inside the loop: the morning pass she starts on waking is not part of the night.
    double seconds = 0;
    const auto timed = [](std::shared_ptr<Living> l, double* took) -> asio::awaitable<Outcome<>> {
        const auto started = std::chrono::steady_clock::now();
        Outcome<> slept = co_await day_cycle::sleep(l->ego, l);
        *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        co_return slept;
    };
    const Outcome<> outcome = testing::run_coro(io, timed(living, &seconds));
    const bool diary = fs::exists(persona::diary_file(persona->id));
    std::printf("one sleep (500 messages, 1440 health lines, 20 MB home): %.3f s, %s, diary %s\n", seconds,
                outcome.message.c_str(), diary ? "written" : "not written (no Secret Service)");
    if (diary) {
        // The key derivation alone, to take out of the night's figure.
        const auto started = std::chrono::steady_clock::now();
        testing::run_coro(io, persona::persona_key(persona::generate_recovery_phrases(), persona->id));
        std::printf("  of which key derivation: %.3f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    testing::run_coro(io, living->pulse->worker()->stop());
    living->pulse->dispose();
    store::instance().wait();
    bus::clear();
}

}  // namespace

int main() {
    http::global_init();
    std::string root = (fs::temp_directory_path() / "orvanta-night-bench-XXXXXX").string();
    ::mkdtemp(root.data());
    ::setenv("ORVANTA_HOME", root.c_str(), 1);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    testing::OllamaDouble engine;
    engine.set_models({"llama3:latest"});
    engine.on(
        testing::OllamaRule{.contains = "Live Your Recognize moment", .reply = testing::OllamaReply::text(kReply)});
    heartbeats(engine.url());
    night(engine.url());
    std::error_code code;
    fs::remove_all(root, code);
    return 0;
}
