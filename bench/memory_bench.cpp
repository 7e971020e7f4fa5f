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

// A persona in a home of her own under the temporary directory, removed with the object.
struct BenchHome {
    BenchHome() {
        ::mkdtemp(root.data());
        ::setenv("ORVANTA_HOME", root.c_str(), 1);
    }
    ~BenchHome() { std::filesystem::remove_all(root); }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;

    // Her memory file.
    std::filesystem::path memory_file() const {
        return std::filesystem::path(root) / "personas" / persona->id / "home" / "memory.json";
    }

    std::string root = (std::filesystem::temp_directory_path() / "orvanta-memory-bench-XXXXXX").string();
    std::shared_ptr<Persona> persona =
        std::make_shared<Persona>(Persona{.name = "Bench", .thinking = Model{.name = "m"}});
};

void remember_many(Memory& memory, int count) {
    for (int i = 0; i < count; ++i) {
        memory.remember(message(i));
    }
}

// Each iteration adds one message; 50 iterations grow the memory by 2.5%.
void BM_RememberWithWriteThrough(benchmark::State& state) {
    const BenchHome home;
    {
        Memory memory(home.persona);
        remember_many(memory, 2000);
        int i = 2000;
        for (auto _ : state) {
            memory.remember(message(i++));
        }
        store::flush();
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(home.memory_file()));
}
BENCHMARK(BM_RememberWithWriteThrough)->Iterations(50)->Repetitions(5)->Unit(benchmark::kMillisecond);

// What a start pays for a memory file of 2,000 messages: reading and parsing it (arg 0), and the same with the content
// hash of the whole list (arg 1), which a persona's start does not need.
void BM_LoadFromDisk(benchmark::State& state) {
    const BenchHome home;
    {
        Memory memory(home.persona);
        remember_many(memory, 2000);
        store::flush();
    }
    const auto file = home.memory_file();
    for (auto _ : state) {
        store::KeyedStore fresh;
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(fresh.ensure_loaded("mind:bench", file));
        } else {
            benchmark::DoNotOptimize(fresh.load("mind:bench", file));
        }
    }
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
