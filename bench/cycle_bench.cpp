// One full run of the cognitive cycle (realize, recognize, learn, decide, reflect) over a remembered conversation, for
// a new image arrival: the eye, recognize and decide each make one model call, then reflect closes the built-in
// procedure and a second recognize rests. Two runs: the Ollama double answering at once over loopback (500 messages
// remembered), and an in-process adapter answering without any I/O, whose time is what the run costs outside the
// model calls (prompt building, parsing, memory writes, signals), at 500 and at 2,000 messages: what grows with the
// memory beyond the prompt's own text shows as the difference.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "home/keyed_store.hpp"
#include "home/paths.hpp"
#include "mind/clock.hpp"
#include "mind/cognition.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "models/adapter.hpp"
#include "runtime/bus.hpp"
#include "runtime/loop.hpp"
#include "runtime/worker.hpp"
#include "support/ollama_double.hpp"

namespace {

using namespace orvanta;
using testing::OllamaDouble;
using testing::OllamaReply;
using testing::OllamaRule;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRecognized =
    R"({"decision": {"tools.load_instruction": {"intention": "Any type of conversation, there is nothing to do but talk"}}})";
constexpr const char* kRested = R"({"decision": {"tools.done": null}})";
constexpr const char* kDecided = R"({"decision": {"tools.write": {"text": "What a lovely photo!", "rest": true}}})";
constexpr const char* kSeen = "A sunny beach with two people waving.";

// The reply for a conversation, chosen by its question; recognize names the moment, then rests once it is closed.
std::string reply_for(const std::string& conversation, bool named_before) {
    if (conversation.find("Live Your Recognize moment") != std::string::npos) {
        return named_before ? kRested : kRecognized;
    }
    if (conversation.find("Live Your Decide moment") != std::string::npos) {
        return kDecided;
    }
    return kSeen;
}

// A local engine that answers at once, in process.
class InstantEngine : public models::ProviderAdapter {
public:
    asio::awaitable<void> chat(models::ChatRequest request, models::ChunkSink on_chunk) override {
        const std::string question = request.messages.back().value("content", "");
        const std::string reply = reply_for(question, named_);
        if (question.find("Live Your Recognize moment") != std::string::npos) {
            named_ = !named_;
        }
        on_chunk(reply);
        co_return;
    }
    asio::awaitable<void> chat_json(models::ChatRequest request, models::ChunkSink on_chunk) override {
        return chat(std::move(request), std::move(on_chunk));
    }
    asio::awaitable<void> verify_key(std::string, std::string) override { co_return; }

private:
    bool named_ = false;
};

class Pass {
public:
    Pass(const std::string& url, int remembered) {
        std::string pattern = (fs::temp_directory_path() / "orvanta-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        ::setenv("ORVANTA_HOME", (root_ / "home").c_str(), 1);
        bus::clear();
        bus::set_loop(&io);
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "thinker", .url = url}});
        fs::create_directories(paths::home(persona->id));
        image_ = paths::workspace(persona->id) / "beach.jpg";
        fs::create_directories(image_.parent_path());
        std::ofstream(image_, std::ios::binary) << std::string(48 * 1024, '\x7f');
        worker = Worker::create(io.get_executor());
        memory = std::make_shared<Memory>(persona);
        living = make_living(persona, worker, memory, cognition::functions());
        living->phase(Phase::DAY);
        for (int i = 0; i < remembered; ++i) {
            const std::string text = "SYSTEM\nThe person wrote: message number " + std::to_string(i) +
                                     " about the weather, the garden and the week ahead.";
            memory->remember(std::make_shared<Message>(MessageFields{
                .content = text, .prompt = Prompt{.role = i % 2 ? "assistant" : "user", .content = text}}));
        }
    }

    ~Pass() {
        asio::co_spawn(io, worker->stop(), [](std::exception_ptr) {});
        io.restart();
        run_loop(io);
        bus::clear();
        store::flush();
        std::error_code code;
        fs::remove_all(root_, code);
    }

    // An arrival, as intake remembers it.
    void arrive() {
        memory->remember(std::make_shared<Message>(MessageFields{.content = "SYSTEM\nThe person sent an image",
                                                                 .media = Media{.source = image_.string()},
                                                                 .profound = true}));
    }

    // The pass the arrival starts, until the worker is idle.
    void once() {
        std::shared_ptr<Living> held = living;
        worker->run([held] { return clock::run(held); });
        io.restart();
        run_loop(io);
    }

    asio::io_context io;
    std::shared_ptr<Persona> persona;
    std::shared_ptr<Worker> worker;
    std::shared_ptr<Memory> memory;
    std::shared_ptr<Living> living;

private:
    fs::path root_;
    fs::path image_;
};

void report(benchmark::State& state, std::vector<double> millis) {
    std::sort(millis.begin(), millis.end());
    state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["p90_ms"] = millis[millis.size() * 9 / 10];
}

void BM_PassWithOllamaDouble(benchmark::State& state) {
    OllamaDouble engine;
    engine.set_models({"thinker"});
    // Each run names the moment once and rests once; the rules are used up in order.
    for (int run = 0; run < 60; ++run) {
        for (const bool named : {false, true}) {
            engine.on(OllamaRule{.contains = "Live Your Recognize moment",
                                 .times = 1,
                                 .reply = OllamaReply::text(reply_for("Live Your Recognize moment", named))});
        }
    }
    engine.on(OllamaRule{.contains = "Live Your Decide moment", .reply = OllamaReply::text(kDecided)});
    engine.on(OllamaRule{.contains = "What do you see in the image?", .reply = OllamaReply::text(kSeen)});
    Pass pass(engine.url(), 500);
    std::vector<double> millis;
    for (auto _ : state) {
        state.PauseTiming();
        pass.arrive();
        state.ResumeTiming();
        const auto start = Clock::now();
        pass.once();
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    report(state, millis);
    state.counters["model_calls"] = static_cast<double>(engine.requests("/api/chat").size()) / millis.size();
}
BENCHMARK(BM_PassWithOllamaDouble)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_PassOutsideModelCalls(benchmark::State& state) {
    const auto previous = models::install_adapter(models::AdapterKind::ollama, std::make_shared<InstantEngine>());
    {
        Pass pass("http://127.0.0.1:9", static_cast<int>(state.range(0)));
        std::vector<double> millis;
        for (auto _ : state) {
            state.PauseTiming();
            pass.arrive();
            state.ResumeTiming();
            const auto start = Clock::now();
            pass.once();
            millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        report(state, millis);
        state.counters["messages_after"] = static_cast<double>(pass.memory->messages().size());
    }
    models::install_adapter(models::AdapterKind::ollama, previous);
}
BENCHMARK(BM_PassOutsideModelCalls)->Arg(500)->Arg(2000)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
