// The OpenAI and xAI adapters against the OpenAI wire double on loopback: chunks per second of a 20,000-chunk
// event stream handed to a sink (each chunk first sent on the bus to one subscriber), and the round trip of one
// structured call through the gateway's `tool` next to a bare fetch of the same answer from the double.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "models/gateway.hpp"
#include "models/openai.hpp"
#include "models/xai.hpp"
#include "platform/http_client.hpp"
#include "runtime/bus.hpp"
#include "runtime/loop.hpp"
#include "support/openai_double.hpp"

namespace {

using namespace orvanta;
using testing::Answer;
using testing::CompletionStream;
using testing::HttpDouble;

constexpr std::size_t kChunks = 20000;
constexpr const char* kChatPath = "/v1/chat/completions";

// Runs `task` to its end on `io`; a failure ends the benchmark.
template <typename Task>
void run(asio::io_context& io, Task task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr failure, auto...) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    io.restart();
    run_loop(io);
}

// Counts the chunk messages, as the one subscriber every chunk is sent to.
struct ChunkCounter {
    std::size_t chunks = 0;
    Handler handler = make_handler({Kind::Message}, [this](const SignalPtr&) { ++chunks; });
};

template <bool Xai>
void BM_StreamedChunks(benchmark::State& state) {
    // The events go out in 64 KiB pieces, as a busy service's do, so the double's writes stay out of the figure.
    CompletionStream stream;
    for (std::size_t i = 0; i < kChunks; ++i) {
        stream.content(" word");
    }
    HttpDouble server;
    server.route("POST", kChatPath,
                 stream.finish("stop").usage(900, static_cast<int>(kChunks)).done().answer(64 * 1024));
    const std::shared_ptr<models::ProviderAdapter> adapter =
        Xai ? models::xai::make_adapter() : models::openai::make_adapter();
    asio::io_context io;
    bus::clear();
    bus::set_loop(&io);
    ChunkCounter counter;
    bus::subscribe(counter.handler);

    std::size_t handed_on = 0;
    for (auto _ : state) {
        models::ChatRequest request{.base_url = server.url("/v1"),
                                    .api_key = "sk-bench",
                                    .model = "gpt-4o",
                                    .messages = Json::array({Json{{"role", "user"}, {"content", "Talk."}}}),
                                    .tools = std::nullopt,
                                    .tool_choice = std::nullopt};
        run(io, adapter->chat(std::move(request), [&handed_on](std::string) { ++handed_on; }));
    }
    bus::clear();
    if (handed_on != kChunks * static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("chunks went missing");
    }
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(handed_on), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_StreamedChunks, false)->Name("openai_stream_20k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_StreamedChunks, true)->Name("xai_stream_20k")->Unit(benchmark::kMillisecond)->UseRealTime();

// The answer of one structured call: a forced function call's arguments in a few pieces, usage, the end.
Answer structured_answer() {
    return CompletionStream()
        .arguments("{\"decision\": ")
        .arguments("\"rest\", \"why\": ")
        .arguments("\"tired\"}")
        .finish("stop")
        .usage(120, 12, 0)
        .done()
        .answer(4096);
}

Action deciding() {
    return Action{.name = "deciding",
                  .type = "object",
                  .description = "Decide the next step.",
                  .fields = {Action{.name = "decision", .type = "string", .required = true},
                             Action{.name = "why", .type = "string", .required = true}}};
}

void BM_StructuredRoundTrip(benchmark::State& state) {
    HttpDouble server;
    server.route("POST", kChatPath, structured_answer());
    asio::io_context io;
    bus::clear();
    bus::set_loop(&io);
    const Model model{.name = "gpt-4o", .provider = "openai", .api_key = "sk-bench", .url = server.url("/v1")};
    for (auto _ : state) {
        run(io, models::tool(model, {}, "Decide.", deciding()));
    }
    bus::clear();
}
BENCHMARK(BM_StructuredRoundTrip)
    ->Name("openai_tool_round_trip")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The double's own share of a round trip: the same answer fetched whole.
void BM_DoubleAlone(benchmark::State& state) {
    HttpDouble server;
    server.route("POST", kChatPath, structured_answer());
    asio::io_context io;
    for (auto _ : state) {
        http::Request request;
        request.method = "POST";
        request.url = server.url(kChatPath);
        request.body = "{}";
        run(io, http::fetch(std::move(request)));
    }
}
BENCHMARK(BM_DoubleAlone)
    ->Name("double_alone_round_trip")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
