// Signals dispatched on the main loop and delivered to ten plain subscribers.

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include "runtime/bus.hpp"
#include "runtime/loop.hpp"

namespace {

using namespace orvanta;

void BM_DispatchToTenSubscribers(benchmark::State& state) {
    bus::clear();
    asio::io_context io;
    bus::set_loop(&io);
    std::size_t delivered = 0;
    for (int i = 0; i < 10; ++i) {
        bus::subscribe(make_handler({Kind::Event}, [&](const SignalPtr&) { ++delivered; }));
    }
    const std::int64_t batch = state.range(0);
    for (auto _ : state) {
        asio::post(io, [batch] {
            for (std::int64_t i = 0; i < batch; ++i) {
                bus::broadcast("Persona created");
            }
        });
        io.restart();
        run_loop(io);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["deliveries"] = static_cast<double>(delivered);
    bus::clear();
}
BENCHMARK(BM_DispatchToTenSubscribers)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
