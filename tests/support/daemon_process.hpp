#pragma once
// Starting the real `orvanta daemon` as a child process, for end-to-end tests and benchmarks.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "runtime/json_text.hpp"
#include "support/child_environment.hpp"
#include "support/run_coro.hpp"

namespace orvanta::testing {

struct DaemonLaunch {
    std::string binary;       // the orvanta program
    std::string doubles_dir;  // programs standing in for ones the daemon looks for on PATH
    int port = 0;
    std::string engine_url;  // the Ollama double
    // "NAME=value" entries set in place of inherited ones, e.g. ORVANTA_HOME.
    std::vector<std::string> settings;
    std::string output = "/dev/null";  // receives standard output and error
};

// Spawns `{binary} --port {port} daemon` with this process's environment, the doubles first on PATH, every inherited
// OLLAMA_ setting replaced by the double's address, and the launch's settings. Returns the pid; throws
// std::runtime_error when the program cannot be started.
inline pid_t spawn_daemon(const DaemonLaunch& launch) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> settings{"PATH=" + launch.doubles_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                                      "OLLAMA_BASE_URL=" + launch.engine_url};
    settings.insert(settings.end(), launch.settings.begin(), launch.settings.end());
    std::vector<std::string> env =
        environment_with(settings, [](std::string_view entry) { return entry.starts_with("OLLAMA_"); });
    std::vector<char*> envp = pointers_to(env);

    std::string binary = launch.binary;
    std::string port = std::to_string(launch.port);
    std::string port_option = "--port";
    std::string command = "daemon";
    std::vector<char*> argv{binary.data(), port_option.data(), port.data(), command.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, launch.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start " + binary);
    }
    return pid;
}

// The address of `path` on a daemon serving 127.0.0.1:`port`.
inline std::string daemon_url(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// One request to the daemon on 127.0.0.1:`port`, run to its end on `io`; a JSON `body` is sent as such.
inline http::Reply call_daemon(boost::asio::io_context& io, int port, std::string method, const std::string& path,
                               std::optional<Json> body = std::nullopt) {
    http::Request request{.method = std::move(method), .url = daemon_url(port, path)};
    if (body) {
        request.set_json(*body);
    }
    return run_coro(io, http::fetch(std::move(request)));
}

}  // namespace orvanta::testing
