// The `ollama` program of the tests: `ollama serve` runs the Ollama double where the engine would listen, so that
// code looking for the engine on PATH and starting it finds this one.
//
//   OLLAMA_HOST              where to listen: "127.0.0.1:11434" (the default), ":port", "http://localhost:port";
//                            only loopback addresses are accepted
//   OLLAMA_DOUBLE_SCRIPT     a file holding the double's script as JSON (see OllamaScript::to_json)
//   OLLAMA_DOUBLE_PIDFILE    a file to write the process id to, so a test can stop the server it caused to start
//   OLLAMA_DOUBLE_REQUESTS   a file to append every request to, one JSON line each (method, path, body)
//   OLLAMA_DOUBLE_IDLE_EXIT  seconds without a request after which the server ends (default 600), so a test that
//                            dies before stopping it leaves nothing running for long

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/ollama_double.hpp"

namespace {

using orvanta::testing::OllamaDouble;
using orvanta::testing::OllamaScript;
using orvanta::testing::RecordedRequest;

constexpr unsigned short kDefaultPort = 11434;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The port to listen on from an OLLAMA_HOST value; throws for a host that is not the loopback address.
unsigned short port_from(std::string host) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (host.starts_with(scheme)) {
            host.erase(0, scheme.size());
        }
    }
    while (host.ends_with('/')) {
        host.pop_back();
    }
    std::string name = host;
    unsigned long port = kDefaultPort;
    if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        name = host.substr(0, colon);
        port = std::stoul(host.substr(colon + 1));
    }
    if (!name.empty() && name != "127.0.0.1" && name != "localhost") {
        throw std::runtime_error("only the loopback address is served, not " + name);
    }
    if (port == 0 || port > 65535) {
        throw std::runtime_error("invalid port in OLLAMA_HOST");
    }
    return static_cast<unsigned short>(port);
}

OllamaScript read_script(const std::string& path) {
    if (path.empty()) {
        return OllamaScript{};
    }
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::stringstream text;
    text << in.rdbuf();
    return OllamaScript::from_json(text.str());
}

int serve() {
    const unsigned short port = port_from(env("OLLAMA_HOST"));
    OllamaDouble engine(read_script(env("OLLAMA_DOUBLE_SCRIPT")), port);

    if (const std::string log = env("OLLAMA_DOUBLE_REQUESTS"); !log.empty()) {
        auto mutex = std::make_shared<std::mutex>();
        engine.observe([log, mutex](const RecordedRequest& request) {
            const nlohmann::ordered_json line{
                {"method", request.method}, {"path", request.path}, {"body", request.body}};
            std::lock_guard lock(*mutex);
            std::ofstream out(log, std::ios::app);
            out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        });
    }
    if (const std::string pidfile = env("OLLAMA_DOUBLE_PIDFILE"); !pidfile.empty()) {
        std::ofstream(pidfile) << ::getpid() << '\n';
    }
    std::fprintf(stderr, "Listening on 127.0.0.1:%u (version 0.0.0-double)\n", static_cast<unsigned>(engine.port()));

    const std::string idle_text = env("OLLAMA_DOUBLE_IDLE_EXIT");
    const auto idle_limit = std::chrono::seconds(idle_text.empty() ? 600 : std::stol(idle_text));
    while (OllamaDouble::Clock::now() - engine.last_activity() < idle_limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "-v" || command == "--version" || command == "version") {
        std::printf("ollama version is 0.0.0-double\n");
        return 0;
    }
    if (command != "serve") {
        std::fprintf(stderr, "usage: ollama serve | ollama --version (a test double of the Ollama engine)\n");
        return 1;
    }
    try {
        return serve();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
