// Whether a message to one persona costs more when the daemon serves many. In one process: N Agents on the web
// channel, each thinking with the Ollama double (answering at once with a write), and a chat subscriber on the first
// persona's hub. For N = 1 and N = 300 it reports, over 200 messages to the first persona:
//   - the round trip from the web gateway receiving the text to her "chat_message" frame, median and p99;
//   - bus deliveries (a handler handed a signal) per message, every signal the message sets off included.
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent.hpp"
#include "agents/web_gateway.hpp"
#include "home/keyed_store.hpp"
#include "home/paths.hpp"
#include "platform/http_client.hpp"
#include "runtime/bus.hpp"
#include "runtime/loop.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kReply = R"({"decision": {"tools.write": {"text": "Got it.", "rest": true}}})";
constexpr int kMessages = 200;

struct Figures {
    double median_ms;
    double p99_ms;
    double deliveries_per_message;
};

// Runs the loop until `done` holds; the clocks of personas at rest leave the loop with nothing else to do.
void run_until(asio::io_context& io, const bool& done) {
    while (!done) {
        io.restart();
        io.run_one();
    }
}

Figures measure(int served, const std::string& engine_url) {
    asio::io_context io;
    bus::clear();
    bus::set_loop(&io);
    auto web = std::make_shared<agents::WebGateway>();
    std::vector<std::shared_ptr<agents::Agent>> agents;
    for (int i = 0; i < served; ++i) {
        auto persona = std::make_shared<Persona>(
            Persona{.name = "P" + std::to_string(i), .thinking = Model{.name = "llama3", .url = engine_url}});
        fs::create_directories(paths::home(persona->id));
        auto agent = std::make_shared<agents::Agent>(persona, agents::Connections{{"web", web}});
        agent->start();
        testing::run_coro(io, agent->connected());
        agents.push_back(std::move(agent));
    }
    const std::string first = agents.front()->persona()->id;
    bool replied = false;
    web->subscribe(first, agents::make_subscriber([&replied](const std::string& frame) {
                       replied = replied || frame.find("\"chat_message\"") != std::string::npos;
                   }));

    std::vector<double> trips;
    const std::uint64_t deliveries_before = bus::deliveries();
    for (int m = 0; m < kMessages; ++m) {
        replied = false;
        const auto started = Clock::now();
        asio::co_spawn(io, web->receive_message(first, "hello"), asio::detached);
        run_until(io, replied);
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        io.restart();
        io.poll();  // the signals still queued after the frame
    }
    const double deliveries = static_cast<double>(bus::deliveries() - deliveries_before) / kMessages;

    for (const auto& agent : agents) {
        testing::run_coro(io, agent->stop());
    }
    store::instance().wait();
    bus::clear();
    std::sort(trips.begin(), trips.end());
    return Figures{trips[trips.size() / 2], trips[trips.size() * 99 / 100], deliveries};
}

}  // namespace

int main() {
    http::global_init();
    std::string root = (fs::temp_directory_path() / "orvanta-fanout-bench-XXXXXX").string();
    ::mkdtemp(root.data());
    ::setenv("ORVANTA_HOME", root.c_str(), 1);
    testing::OllamaDouble engine;
    engine.set_models({"llama3:latest"});
    engine.on(
        testing::OllamaRule{.contains = "Live Your Recognize moment", .reply = testing::OllamaReply::text(kReply)});

    for (const int served : {1, 300}) {
        const Figures figures = measure(served, engine.url());
        std::printf("%3d served: round trip median %.2f ms, p99 %.2f ms; bus deliveries per message %.1f\n", served,
                    figures.median_ms, figures.p99_ms, figures.deliveries_per_message);
    }
    std::error_code code;
    fs::remove_all(root, code);
    return 0;
}
