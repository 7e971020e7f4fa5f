// The one-line JSON writer on a 2 KB record with non-ASCII text.

#include <benchmark/benchmark.h>

#include "runtime/json_text.hpp"

namespace {

using namespace orvanta;

Json record() {
    Json value = {{"id", "3f0c2a9e-7d1b-4c55-9a8e-0b6f3e1d2c4a"},
                  {"time", "2026-05-04T09:12:44.120331+02:00"},
                  {"level", "info"},
                  {"title", "Persona wants to write"}};
    Json messages = Json::array();
    for (int i = 0; i < 12; ++i) {
        messages.push_back({{"content", "Gr\u00fc\u00dfe aus M\u00fcnchen \u2014 \u65e5\u672c\u8a9e \U0001F600 plain ascii text"},
                            {"index", i},
                            {"profound", i % 2 == 0}});
    }
    value["context"] = {{"messages", messages}, {"note", std::string(300, 'a')}};
    return value;
}

void BM_OneLineWriter(benchmark::State& state) {
    const Json value = record();
    const std::size_t size = to_line(value).size();
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_line(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["record_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_OneLineWriter);

}  // namespace

BENCHMARK_MAIN();
