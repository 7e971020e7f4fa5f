// The home's hot reads and the keyed store's content hash: reading a day's
// conversation log, projecting a month of destiny entries, hashing a large
// mind state. Each runs in its own temporary ORVANTA_HOME.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fmt/format.h>

#include <string>

#include "home/keyed_store.hpp"
#include "home/paths.hpp"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;

constexpr const char* kId = "7c1e4a2b-9d3f-4b6a-8e5c-2f0d1a3b4c5d";

// A private ORVANTA_HOME for the life of the object.
class TemporaryHome {
public:
    TemporaryHome() {
        std::string pattern = (fs::temp_directory_path() / "orvanta-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        ::setenv("ORVANTA_HOME", root_.c_str(), 1);
    }
    ~TemporaryHome() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

private:
    fs::path root_;
};

Json message(int i) {
    return Json{{"role", i % 2 == 0 ? "person" : "persona"},
                {"content", "Gr\u00fc\u00dfe \u2014 how was the day? " + std::string(120, 'a')},
                {"channel", Json{{"type", "web"}, {"name", kId}}},
                {"time", "2026-04-17T09:30:12.345678+02:00"}};
}

void BM_ReadConversationLog(benchmark::State& state) {
    TemporaryHome home;
    const fs::path log = paths::conversation(kId);
    for (int i = 0; i < state.range(0); ++i) {
        paths::append_jsonl(log, message(i));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(paths::read_jsonl(log));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadConversationLog)->Arg(100)->Arg(2000);

void BM_DestiniesOfAMonth(benchmark::State& state) {
    TemporaryHome home;
    static const char* kRecurrences[] = {"", "hourly", "daily", "weekly", "monthly"};
    for (int i = 0; i < state.range(0); ++i) {
        const std::string trigger = fmt::format("2026-{:02}-{:02} {:02}:{:02}", 1 + i % 4, 1 + i % 28, i % 24, i % 60);
        const std::string recurrence = kRecurrences[i % 5];
        paths::save_destiny_entry(
            kId, "reminder", trigger,
            "Entry " + std::to_string(i) + (recurrence.empty() ? "" : "\nrecurrence: " + recurrence));
    }
    std::size_t lines = 0;
    for (auto _ : state) {
        lines = paths::destinies_in(kId, "2026-04").size();
        benchmark::DoNotOptimize(lines);
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DestiniesOfAMonth)->Arg(50)->Arg(200);

void BM_ContentHash(benchmark::State& state) {
    Json messages = Json::array();
    for (int i = 0; i < state.range(0); ++i) {
        messages.push_back(message(i));
    }
    const Json content = Json::array({Json{{"messages", messages}, {"archive", Json::array()}, {"context", nullptr}}});
    const std::size_t size = store::sorted_line(content).size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(store::content_hash(content));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ContentHash)->Arg(200)->Arg(5000);

}  // namespace
BENCHMARK_MAIN();
