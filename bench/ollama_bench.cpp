// A local model's reply streamed through the gateway's `chat` from the Ollama double on loopback: chunks per second
// handed to the gateway (each one first sent on the bus to one subscriber), how much the process's peak memory grows,
// and how soon a cancelled conversation's connection is seen closed by the engine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "models/gateway.hpp"
#include "proc_status.hpp"
#include "runtime/bus.hpp"
#include "runtime/loop.hpp"
#include "support/ollama_double.hpp"

namespace {

using namespace orvanta;
using testing::OllamaDouble;
using testing::OllamaReply;
using testing::OllamaRule;
using Clock = std::chrono::steady_clock;

Model local_model(const OllamaDouble& engine) {
    return Model{.name = "llama3", .provider = std::nullopt, .api_key = std::nullopt, .url = engine.url()};
}

// Counts the chunk messages, as the one subscriber every chunk is sent to.
struct ChunkCounter {
    std::size_t chunks = 0;
    Handler handler = make_handler({Kind::Message}, [this](const SignalPtr& signal) {
        if (signal->title == "Ollama stream chunk received") {
            ++chunks;
        }
    });
};

void BM_GatewayChatStream(benchmark::State& state) {
    const auto chunks = static_cast<std::size_t>(state.range(0));
    OllamaDouble engine;
    engine.on(OllamaRule{.reply = OllamaReply().content(" word").repeat(chunks).done()});
    asio::io_context io;
    bus::clear();
    bus::set_loop(&io);
    ChunkCounter counter;
    bus::subscribe(counter.handler);

    const double before = bench::status_mib("VmHWM");
    std::size_t characters = 0;
    for (auto _ : state) {
        asio::co_spawn(io, models::chat(local_model(engine), {}, "Talk."),
                       [&](std::exception_ptr failure, std::string reply) {
                           if (failure) {
                               std::rethrow_exception(failure);
                           }
                           characters += reply.size();
                       });
        io.restart();
        run_loop(io);
    }
    bus::clear();
    if (counter.chunks != chunks * static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("chunks were lost on the way");
    }
    benchmark::DoNotOptimize(characters);
    state.SetItemsProcessed(static_cast<std::int64_t>(counter.chunks));
    state.counters["chunks_per_s"] =
        benchmark::Counter(static_cast<double>(counter.chunks), benchmark::Counter::kIsRate);
    state.counters["peak_rss_growth_MiB"] = bench::status_mib("VmHWM") - before;
}
BENCHMARK(BM_GatewayChatStream)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the cancellation signal to the engine seeing the conversation's connection closed.
void BM_CancelToClose(benchmark::State& state) {
    OllamaDouble engine;
    engine.on(OllamaRule{.reply = OllamaReply().content("first").stall()});
    asio::io_context io;
    bus::clear();
    bus::set_loop(&io);
    ChunkCounter counter;
    bus::subscribe(counter.handler);

    std::vector<double> samples;
    std::size_t index = 0;
    for (auto _ : state) {
        asio::cancellation_signal signal;
        const std::size_t seen = counter.chunks;
        asio::co_spawn(io, models::chat(local_model(engine), {}, "Talk."),
                       asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr, std::string) {}));
        io.restart();
        while (counter.chunks == seen) {
            io.run_one();
        }
        const auto emitted = Clock::now();
        signal.emit(asio::cancellation_type::terminal);
        run_loop(io);
        const auto closed = engine.wait_for_close(index++);
        if (!closed) {
            state.SkipWithError("the engine never saw the connection close");
            break;
        }
        const double seconds = std::chrono::duration<double>(*closed - emitted).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
    }
    bus::clear();
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    state.counters["max_us"] = samples.back();
}
BENCHMARK(BM_CancelToClose)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
