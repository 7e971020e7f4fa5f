// read() of one message into a served persona whose memory already holds 2,000 messages: the conversation log line,
// the memory write-through, the phase check, the nudge and the delivery of the Plan and Event. The median of the
// single intakes is reported as median_ms (goal: under 2 ms). The memory file is flushed to disk and put in place by
// the store's commit thread meanwhile; on_disk_median_ms is the time until that is done as well.
//
// The second case runs the same intake over a memory that never writes its file, which tells the cost of intake
// itself apart from the cost of persisting the memory (measured alone by memory_bench).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>
#include <type_traits>
#include <vector>

#include "home/keyed_store.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "persona/intake.hpp"
#include "runtime/bus.hpp"
#include "runtime/loop.hpp"
#include "runtime/worker.hpp"

namespace {

using namespace orvanta;

MessagePtr message(int i) {
    std::string text = "SYSTEM\nThe person wrote on web: message " + std::to_string(i) + " " + std::string(100, 'x');
    return std::make_shared<Message>(MessageFields{.content = text, .prompt = Prompt{.role = "user", .content = text}});
}

asio::awaitable<void> idle_tick() { co_return; }

template <typename MemoryKind>
void read_into_a_served_persona(benchmark::State& state) {
    std::string root = (std::filesystem::temp_directory_path() / "orvanta-intake-bench-XXXXXX").string();
    ::mkdtemp(root.data());
    ::setenv("ORVANTA_HOME", root.c_str(), 1);
    std::vector<double> samples;
    std::vector<double> on_disk;
    {
        asio::io_context io;
        bus::clear();
        bus::set_loop(&io);
        auto persona = std::make_shared<Persona>(Persona{.name = "Bench", .thinking = Model{.name = "m"}});
        auto worker = Worker::create(io.get_executor());
        std::shared_ptr<Memory> memory;
        if constexpr (std::is_same_v<MemoryKind, PastMemory>) {
            memory = std::make_shared<PastMemory>(persona);
        } else {
            memory = std::make_shared<Memory>(persona, Catalogue{}, Catalogue{});
        }
        for (int i = 0; i < 2000; ++i) {
            memory->remember(message(i));
        }
        auto living = make_living(persona, worker, memory);
        living->phase(Phase::DAY);
        worker->run([] { return idle_tick(); });
        const Channel web{.type = "web", .name = persona->id};

        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            asio::co_spawn(io, intake::read(living->ego, living, "good morning, how did you sleep?", web),
                           asio::detached);
            io.restart();
            run_loop(io);  // the intake, the nudged tick and the signal deliveries
            samples.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            store::instance().wait();  // the memory file flushed and in place
            on_disk.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            // Messages arrive after a quiet moment, not back to back with the caches still warm from the last one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        living->pulse->dispose();
        bus::clear();
    }
    std::sort(samples.begin(), samples.end());
    std::sort(on_disk.begin(), on_disk.end());
    if (!samples.empty()) {
        state.counters["median_ms"] = samples[samples.size() / 2];
        state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
        state.counters["on_disk_median_ms"] = on_disk[on_disk.size() / 2];
    }
    store::flush();
    std::filesystem::remove_all(root);
}
void BM_ReadIntoAServedPersona(benchmark::State& state) { read_into_a_served_persona<Memory>(state); }
void BM_ReadWithoutPersistingMemory(benchmark::State& state) { read_into_a_served_persona<PastMemory>(state); }

// 200 intakes grow the memory by 10%.
BENCHMARK(BM_ReadIntoAServedPersona)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWithoutPersistingMemory)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
