// The HTTP client against the HTTP double on loopback: an NDJSON stream read line by line (lines per second, and how
// much the process's peak memory grows), and how soon a cancelled transfer's connection is seen closed by the server.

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

#include "platform/http_client.hpp"
#include "proc_status.hpp"
#include "runtime/loop.hpp"
#include "support/http_double.hpp"

namespace {

using namespace orvanta;
using testing::Answer;
using testing::HttpDouble;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLinesPerChunk = 100;

asio::awaitable<std::size_t> count_lines(std::string url) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = "{\"model\": \"llama3\", \"messages\": []}";
    request.read_timeout = std::chrono::seconds(30);
    http::Response response = co_await http::open(std::move(request));
    std::size_t lines = 0;
    std::size_t bytes = 0;
    while (auto line = co_await response.next_line()) {
        ++lines;
        bytes += line->size();
    }
    benchmark::DoNotOptimize(bytes);
    co_return lines;
}

// An engine's chat stream: one JSON object per line, served in chunks of a hundred lines.
void BM_NdjsonLines(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    std::string batch;
    for (std::size_t i = 0; i < kLinesPerChunk; ++i) {
        batch +=
            "{\"model\":\"llama3\",\"created_at\":\"2024-05-01T10:00:00.000000Z\",\"message\":{\"role\":\"assistant\","
            "\"content\":\" word\"},\"done\":false}\n";
    }
    HttpDouble server;
    server.route("POST", "/api/chat", Answer::stream().chunk(batch).repeat(lines / kLinesPerChunk));
    asio::io_context io;
    const double before = bench::status_mib("VmHWM");
    std::size_t total = 0;
    for (auto _ : state) {
        asio::co_spawn(io, count_lines(server.url("/api/chat")), [&](std::exception_ptr failure, std::size_t count) {
            if (failure) {
                std::rethrow_exception(failure);
            }
            total += count;
        });
        io.restart();
        run_loop(io);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["peak_rss_growth_MiB"] = bench::status_mib("VmHWM") - before;
}
BENCHMARK(BM_NdjsonLines)->Arg(20000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<void> read_until_cancelled(std::string url, bool* first_line) {
    http::Request request;
    request.url = std::move(url);
    http::Response response = co_await http::open(std::move(request));
    co_await response.next_line();
    *first_line = true;
    co_await response.next_line();  // parked here when the cancellation comes
}

// From the cancellation signal to the server seeing the connection closed.
void BM_CancelToClose(benchmark::State& state) {
    HttpDouble server;
    server.route("GET", "/stream", Answer::stream().chunk("first\n").stall());
    asio::io_context io;
    std::vector<double> samples;
    std::size_t index = 0;
    for (auto _ : state) {
        asio::cancellation_signal signal;
        bool first_line = false;
        asio::co_spawn(io, read_until_cancelled(server.url("/stream"), &first_line),
                       asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
        io.restart();
        while (!first_line) {
            io.run_one();
        }
        const auto emitted = Clock::now();
        signal.emit(asio::cancellation_type::terminal);
        run_loop(io);
        const auto closed = server.wait_for_close(index++);
        if (!closed) {
            state.SkipWithError("the server never saw the connection close");
            break;
        }
        const double seconds = std::chrono::duration<double>(*closed - emitted).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
    }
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
