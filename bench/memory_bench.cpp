// remember() on a memory of 2,000 messages (about 1 MB on disk), write-through included; loading such a file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "home/keyed_store.hpp"
#include "mind/memory.hpp"

namespace {

using namespace orvanta;

MessagePtr message(int i) {
    std::string text = "Message " + std::to_string(i) + ": " + std::string(110, 'x') + " caf\u00e9";
    return std::make_shared<Message>(MessageFields{.content = text, .prompt = Prompt{.role = "user", .content = text}});
}

// Each iteration adds one message; 50 iterations grow the memory by 2.5%.
void BM_RememberWithWriteThrough(benchmark::State& state) {
    std::string root = (std::filesystem::temp_directory_path() / "orvanta-memory-bench-XXXXXX").string();
    ::mkdtemp(root.data());
    ::setenv("ORVANTA_HOME", root.c_str(), 1);
    auto persona = std::make_shared<Persona>(Persona{.name = "Bench", .thinking = Model{.name = "m"}});
    {
        Memory memory(persona);
        for (int i = 0; i < 2000; ++i) {
            memory.remember(message(i));
        }
        int i = 2000;
        for (auto _ : state) {
            memory.remember(message(i++));
        }
        store::flush();
    }
    const auto file = std::filesystem::path(root) / "personas" / persona->id / "home" / "memory.json";
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_RememberWithWriteThrough)->Iterations(50)->Repetitions(5)->Unit(benchmark::kMillisecond);

// What a start pays for a memory file of 2,000 messages: reading and parsing it (arg 0), and the same with the content
// hash of the whole list (arg 1), which a persona's start does not need.
void BM_LoadFromDisk(benchmark::State& state) {
    std::string root = (std::filesystem::temp_directory_path() / "orvanta-memory-bench-XXXXXX").string();
    ::mkdtemp(root.data());
    ::setenv("ORVANTA_HOME", root.c_str(), 1);
    auto persona = std::make_shared<Persona>(Persona{.name = "Bench", .thinking = Model{.name = "m"}});
    {
        Memory memory(persona);
        for (int i = 0; i < 2000; ++i) {
            memory.remember(message(i));
        }
        store::flush();
    }
    const auto file = std::filesystem::path(root) / "personas" / persona->id / "home" / "memory.json";
    for (auto _ : state) {
        store::KeyedStore fresh;
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(fresh.ensure_loaded("mind:bench", file));
        } else {
            benchmark::DoNotOptimize(fresh.load("mind:bench", file));
        }
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_LoadFromDisk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The serialisation alone, to tell it apart from the disk write.
void BM_SerialiseState(benchmark::State& state) {
    std::vector<MessagePtr> messages;
    for (int i = 0; i < 2000; ++i) {
        messages.push_back(message(i));
    }
    for (auto _ : state) {
        const Json tree = memory_state(messages, {}, std::nullopt);
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_SerialiseState)->Unit(benchmark::kMillisecond);

void BM_PrettyText(benchmark::State& state) {
    std::vector<MessagePtr> messages;
    for (int i = 0; i < 2000; ++i) {
        messages.push_back(message(i));
    }
    const Json tree = memory_state(messages, {}, std::nullopt);
    for (auto _ : state) {
        benchmark::DoNotOptimize(to_pretty(tree));
    }
}
BENCHMARK(BM_PrettyText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
