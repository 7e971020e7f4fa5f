// One `screen` click step beyond the capture itself: the view read, the check that her last capture was seen (over a
// memory of 400 messages), the coordinate translation and bounds, the verb and the next capture's bookkeeping, on a
// desktop whose capture and input cost nothing. Goal: under 5 ms; read the median.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "home/paths.hpp"
#include "mind/screen.hpp"
#include "support/run_coro.hpp"

namespace {

using namespace orvanta;
using namespace orvanta::abilities;

asio::awaitable<os::Rect> monitor() { co_return os::Rect{.left = 0, .top = 0, .width = 2880, .height = 1800}; }
asio::awaitable<void> screenshot(os::Rect, std::string) { co_return; }
asio::awaitable<imaging::Size> cap(std::string, int) { co_return imaging::Size{.width = 1500, .height = 937}; }

Desktop instant_desktop(std::shared_ptr<int> clicks) {
    return Desktop{.default_monitor = monitor,
                   .screenshot = screenshot,
                   .cap_long_edge = cap,
                   .locate_cursor = [] { return desktop::Point{}; },
                   .perform =
                       [clicks](std::string_view, const Json&) {
                           ++*clicks;
                           return std::string("left click x1 at (1440, 899)");
                       }};
}

void BM_ScreenClickStep(benchmark::State& state) {
    std::string root = (std::filesystem::temp_directory_path() / "orvanta-screen-bench-XXXXXX").string();
    ::mkdtemp(root.data());
    ::setenv("ORVANTA_HOME", root.c_str(), 1);
    auto persona = std::make_shared<Persona>(Persona{.name = "Bench", .thinking = Model{.name = "m"}});
    auto view = std::make_shared<Json>(Json::object());
    auto clicks = std::make_shared<int>(0);
    boost::asio::io_context io;

    // A conversation of 400 messages with the capture she saw and its report at the end.
    std::vector<MessagePtr> messages;
    for (int i = 0; i < 398; ++i) {
        messages.push_back(std::make_shared<Message>(MessageFields{.content = "Message " + std::to_string(i)}));
    }
    const std::string capture = (paths::screenshots(persona->id) / "20260501090000.png").string();
    messages.push_back(std::make_shared<Message>(MessageFields{.media = Media{.source = capture}}));
    messages.push_back(
        std::make_shared<ToolResult>("look_at", "ok", "A desktop.", MessageFields{.media = Media{.source = capture}}));
    const Json seen = {{"landscape", {{"x", 0}, {"y", 0}, {"w", 2880}, {"h", 1800}}},
                       {"retina", {{"w", 1500}, {"h", 937}}},
                       {"capture", capture}};
    const Context context{.persona = persona, .view = view, .messages = [&messages] { return messages; }};
    const Json click = {{"action", "mouse_click"}, {"x", 750}, {"y", 468}, {"watch_for", "Did the menu open?"}};
    const tools::Params params = registry().find("screen")->params;

    for (auto _ : state) {
        *view = seen;
        const Answer answer = orvanta::testing::run_coro(
            io, screen_on(instant_desktop(clicks), context, tools::Arguments("screen", click, params)));
        benchmark::DoNotOptimize(answer);
    }
    state.counters["clicks"] = *clicks;
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_ScreenClickStep)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
