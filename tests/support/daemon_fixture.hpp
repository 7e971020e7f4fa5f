#pragma once
// The fixture of the end-to-end tests: the real `orvanta daemon` as a child process on a private home, with the
// Ollama double as its engine, driven over HTTP; and reading the frames its WebSockets push. A test program using it
// defines ORVANTA_BINARY (the orvanta program) and ORVANTA_DOUBLES_BIN_DIR (the programs standing in on PATH).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home/home_fixture.hpp"
#include "platform/http_client.hpp"
#include "platform/os.hpp"
#include "runtime/json_text.hpp"
#include "support/daemon_process.hpp"
#include "support/ollama_double.hpp"
#include "web/ws_client.hpp"

namespace orvanta::testing {

class DaemonFixture : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        engine.set_models({"llama3:latest"});
        port = os::find_free_port("127.0.0.1", 20000 + static_cast<int>(::getpid() % 20000));
        output = scratch / "daemon.out";
    }

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        HomeTest::TearDown();
    }

    void start_daemon() {
        pid = spawn_daemon({.binary = ORVANTA_BINARY,
                            .doubles_dir = ORVANTA_DOUBLES_BIN_DIR,
                            .port = port,
                            .engine_url = engine.url(),
                            .settings = settings,
                            .output = output.string()});
    }

    http::Reply call(std::string method, std::string path, std::optional<Json> body = std::nullopt) {
        return call_daemon(io, port, std::move(method), path, std::move(body));
    }

    // Waits until the daemon answers HTTP.
    bool wait_until_serving() {
        using namespace std::chrono_literals;
        for (int attempt = 0; attempt < 300; ++attempt) {
            try {
                if (call("GET", "/api/personas").status == 200) {
                    return true;
                }
            } catch (const http::Error&) {
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Sends SIGTERM and waits up to twenty seconds for the process to end; answers its wait status, or -1 when it
    // is still running.
    int stop_daemon() {
        using namespace std::chrono_literals;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int waited = 0; waited < 200; ++waited) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(100ms);
        }
        return -1;
    }

    OllamaDouble engine;
    boost::asio::io_context io;
    int port = 0;
    pid_t pid = -1;
    std::filesystem::path output;       // the daemon's console
    std::vector<std::string> settings;  // "NAME=value" given to the daemon
};

// The first frame on the socket for which `wanted` holds, skipping the others; null when none came within thirty
// seconds or the socket closed.
inline boost::asio::awaitable<Json> frame_where(std::shared_ptr<WsClient> socket,
                                                std::function<bool(const Json&)> wanted) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<std::string> text = co_await socket->receive(30s);
        if (!text) {
            break;
        }
        Json frame = parse_json(*text);
        if (wanted(frame)) {
            co_return frame;
        }
    }
    co_return nullptr;
}

// The first chat frame of `type` on the socket, skipping signal frames and other chat frames.
inline boost::asio::awaitable<Json> chat_frame(std::shared_ptr<WsClient> socket, std::string type) {
    co_return co_await frame_where(std::move(socket),
                                   [type](const Json& frame) { return frame.value("type", "") == type; });
}

}  // namespace orvanta::testing
