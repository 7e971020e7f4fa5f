// Reading a large exported chat history: a ChatGPT export of about 200 MB (or the size in MB given as the first
// argument) is checked whole, then walked conversation by conversation as a feed does. Prints the time of each pass
// and the peak memory beyond the export's own text, measured as the growth of the resident set's high-water mark.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "models/history.hpp"
#include "proc_status.hpp"
#include "runtime/json_text.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

// Starts the high-water mark again from the current resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One conversation of `turns` user and assistant lines with a little non-ASCII text, as ChatGPT writes it.
std::string conversation(std::size_t index, std::size_t turns) {
    Json mapping = Json::object();
    mapping["root"] = {{"id", "root"}, {"message", nullptr}, {"parent", nullptr}, {"children", {"n0"}}};
    for (std::size_t turn = 0; turn < turns; ++turn) {
        const std::string role = turn % 2 == 0 ? "user" : "assistant";
        const std::string text = "Turn " + std::to_string(turn) + " of conversation " + std::to_string(index) + ": " +
                                 std::string(400, 'x') + " caf\u00e9 \u2014 \u65e5\u672c";
        mapping["n" + std::to_string(turn)] = {
            {"id", "n" + std::to_string(turn)},
            {"message",
             {{"id", "m" + std::to_string(turn)},
              {"author", {{"role", role}, {"name", nullptr}, {"metadata", Json::object()}}},
              {"create_time", 1700000000.5 + static_cast<double>(turn)},
              {"content", {{"content_type", "text"}, {"parts", {text}}}},
              {"status", "finished_successfully"},
              {"metadata", {{"model_slug", "gpt-4o"}}}}},
            {"parent", turn == 0 ? "root" : "n" + std::to_string(turn - 1)},
            {"children", Json::array()}};
    }
    return Json{{"title", "Conversation " + std::to_string(index)}, {"create_time", 1700000000.0}, {"mapping", mapping}}
        .dump();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
    const std::size_t target = megabytes << 20;
    std::string data = "[";
    for (std::size_t index = 0; data.size() < target; ++index) {
        data += index == 0 ? "" : ", ";
        data += conversation(index, 20);
    }
    data += "]";
    data.shrink_to_fit();
    const double file_mb = static_cast<double>(data.size()) / (1 << 20);
    std::printf("export: %.1f MB\n", file_mb);

    const auto measure = [&](const char* name, auto pass) {
        reset_peak();
        const double before = bench::status_mib("VmRSS");
        const Clock::time_point start = Clock::now();
        const std::size_t count = pass();
        const double took = seconds_since(start);
        const double extra_mb = bench::status_mib("VmHWM") - before;
        std::printf(
            "%-28s %7.2f s  %7.1f MB/s  %zu conversations  peak beyond the text %.1f MB (%.2fx the file "
            "in all)\n",
            name, took, file_mb / took, count, extra_mb, (file_mb + extra_mb) / file_mb);
    };
    measure("utf-8 check", [&] { return invalid_utf8_offset(data) ? std::size_t(0) : std::size_t(1); });
    measure("check whole export", [&] { return models::check_external_history(data, "chatgpt"); });
    measure("walk conversation by conv.", [&] {
        models::HistoryReader reader(data, "chatgpt");
        std::size_t count = 0;
        while (reader.next()) {
            ++count;
        }
        return count;
    });
    return 0;
}
