// The Anthropic and Gemini adapters against their doubles on loopback: chunks per second of a long streamed reply
// handed to a sink (each one first sent on the bus to one subscriber), and the time one structured call through the
// gateway's `tool` takes beyond what fetching the same answer from the double takes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/adapter.hpp"
#include "models/anthropic.hpp"
#include "models/gateway.hpp"
#include "models/gemini.hpp"
#include "platform/http_client.hpp"
#include "runtime/bus.hpp"
#include "runtime/loop.hpp"
#include "support/anthropic_double.hpp"
#include "support/gemini_double.hpp"
#include "support/http_double.hpp"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr std::size_t kStreamPiece = 16 * 1024;  // bytes per write of the double
constexpr const char* kKey = "bench-key";

struct Provider {
    const char* label;
    const char* provider;
    const char* model;
    const char* stream_path;
    const char* generate_path;  // where the structured call goes
    std::function<std::shared_ptr<models::ProviderAdapter>()> adapter;
    std::function<std::string(std::size_t chunks)> stream;  // the SSE bytes of a reply in `chunks` pieces
    std::function<std::string()> structured;                // the SSE bytes of a forced tool call
};

const Provider kAnthropic{
    "Anthropic",
    "anthropic",
    "claude-sonnet-4-5",
    "/v1/messages",
    "/v1/messages",
    [] { return models::anthropic::make_adapter(); },
    [](std::size_t chunks) {
        return testing::anthropic::EventStream()
            .start()
            .text(std::string(chunks, 'w'), chunks)
            .finish("end_turn")
            .bytes();
    },
    [] {
        return testing::anthropic::EventStream()
            .start()
            .tool_use("lecturing", R"({"intention": "greet", "steps": ["wave", "smile"]})", 6)
            .finish("tool_use")
            .bytes();
    },
};

const Provider kGemini{
    "Gemini",
    "gemini",
    "gemini-2.5-flash",
    "/v1beta/models/gemini-2.5-flash:streamGenerateContent",
    "/v1beta/models/gemini-2.5-flash:streamGenerateContent",
    [] { return models::gemini::make_adapter(); },
    [](std::size_t chunks) {
        return testing::gemini::EventStream().text(std::string(chunks, 'w'), chunks).finish().bytes();
    },
    [] {
        return testing::gemini::EventStream()
            .function_call("lecturing", R"({"intention": "greet", "steps": ["wave", "smile"]})")
            .finish()
            .bytes();
    },
};

// Counts the chunk messages, as the one subscriber every chunk is sent to.
struct ChunkCounter {
    explicit ChunkCounter(std::string title) : title(std::move(title)) {}
    std::string title;
    std::size_t chunks = 0;
    Handler handler = make_handler({Kind::Message}, [this](const SignalPtr& signal) {
        if (signal->title == title) {
            ++chunks;
        }
    });
};

void run(asio::io_context& io, asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr failure) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    io.restart();
    run_loop(io);
}

void stream_chunks(benchmark::State& state, const Provider& provider) {
    const auto chunks = static_cast<std::size_t>(state.range(0));
    testing::HttpDouble server;
    server.route("POST", provider.stream_path, testing::sse_answer(provider.stream(chunks), kStreamPiece));
    asio::io_context io;
    bus::clear();
    bus::set_loop(&io);
    ChunkCounter counter(std::string(provider.label) + " stream chunk received");
    bus::subscribe(counter.handler);
    const std::shared_ptr<models::ProviderAdapter> adapter = provider.adapter();

    std::size_t received = 0;
    for (auto _ : state) {
        models::ChatRequest request{.base_url = server.url(),
                                    .api_key = kKey,
                                    .model = provider.model,
                                    .messages = Json::array({Json{{"role", "user"}, {"content", "Talk."}}}),
                                    .tools = std::nullopt,
                                    .tool_choice = std::nullopt};
        run(io, adapter->chat(std::move(request), [&received](std::string chunk) { received += chunk.size(); }));
    }
    bus::clear();
    if (counter.chunks != chunks * static_cast<std::size_t>(state.iterations()) || received != counter.chunks) {
        state.SkipWithError("chunks were lost on the way");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(counter.chunks));
    state.counters["chunks_per_s"] =
        benchmark::Counter(static_cast<double>(counter.chunks), benchmark::Counter::kIsRate);
}

void BM_AnthropicStream(benchmark::State& state) { stream_chunks(state, kAnthropic); }
void BM_GeminiStream(benchmark::State& state) { stream_chunks(state, kGemini); }
BENCHMARK(BM_AnthropicStream)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GeminiStream)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

// One call through the gateway's `tool`, against fetching the same answer from the double with the HTTP client
// alone, alternately, so both see the same machine; the difference of the medians is the adapter's own time.
void structured_round_trip(benchmark::State& state, const Provider& provider) {
    testing::HttpDouble server;
    server.route("POST", provider.generate_path, testing::sse_answer(provider.structured(), kStreamPiece));
    asio::io_context io;
    bus::clear();
    bus::set_loop(&io);
    ChunkCounter counter(std::string(provider.label) + " stream chunk received");
    bus::subscribe(counter.handler);
    const Model model{.name = provider.model, .provider = provider.provider, .api_key = kKey, .url = server.url()};
    const Action lesson{.name = "lecturing",
                        .type = "object",
                        .description = "Write the lesson.",
                        .fields = {Action{.name = "intention", .type = "string", .required = true}}};
    const std::vector<Prompt> prompts{Prompt{.role = "system", .content = "You are Ada.", .cache_point = true}};

    std::vector<double> through_gateway;
    std::vector<double> fetch_alone;
    for (auto _ : state) {
        const auto started = Clock::now();
        run(io, [](Model m, std::vector<Prompt> p, Action a) -> asio::awaitable<void> {
            const std::optional<Json> answer =
                co_await models::tool(std::move(m), std::move(p), "What now?", std::move(a));
            if (!answer) {
                throw std::runtime_error("no answer");
            }
        }(model, prompts, lesson));
        const auto called = Clock::now();
        http::Request request;
        request.method = "POST";
        request.url = server.url(provider.generate_path);
        request.body = "{}";
        run(io, [](http::Request r) -> asio::awaitable<void> { co_await http::fetch(std::move(r)); }(request));
        const auto fetched = Clock::now();
        through_gateway.push_back(std::chrono::duration<double, std::micro>(called - started).count());
        fetch_alone.push_back(std::chrono::duration<double, std::micro>(fetched - called).count());
        state.SetIterationTime(std::chrono::duration<double>(called - started).count());
    }
    bus::clear();
    state.counters["call_p50_us"] = median(through_gateway);
    state.counters["double_p50_us"] = median(fetch_alone);
    state.counters["beyond_double_p50_us"] = median(through_gateway) - median(fetch_alone);
}

void BM_AnthropicStructuredCall(benchmark::State& state) { structured_round_trip(state, kAnthropic); }
void BM_GeminiStructuredCall(benchmark::State& state) { structured_round_trip(state, kGemini); }
BENCHMARK(BM_AnthropicStructuredCall)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeminiStructuredCall)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
