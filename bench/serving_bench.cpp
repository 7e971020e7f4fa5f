// The daemon serving personas, measured from outside as a person's browser sees it. Starts the real `orvanta daemon`
// on a temporary home with the Ollama double (answering at once) as its engine, then reports:
//   - the message round trip: POST /read to the persona's "chat_message" frame, median and 99th percentile;
//   - 50 served personas each receiving a message at the same moment: total time and the daemon's peak RSS;
//   - the idle daemon with 50 personas: RSS and CPU over one minute (heartbeats included);
//   - the acknowledgement: POST /read to its 200 (the message durably on disk), median and p99 with one client, and
//     messages per second with one and with twenty clients writing at once.
// `serving_bench acknowledgement` measures only the round trip and the acknowledgement, for a quick comparison;
// `serving_bench start N` only the start with N personas on disk (and the idle RSS after it); `serving_bench messages
// N` only the round trip and the daemon's CPU per message, window by window, as one persona's memory grows to N
// exchanges; `serving_bench burst` only the resident memory around a burst (50 personas with a dashboard tab open
// each, 20 messages to every one of them at once): idle before, peak, and every 10 s for three minutes after.
// Needs the Secret Service (run it like the tests, inside a D-Bus session with an unlocked keyring).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/os.hpp"
#include "proc_status.hpp"
#include "runtime/json_text.hpp"
#include "runtime/loop.hpp"
#include "support/daemon_process.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"
#include "web/ws_client.hpp"

extern char** environ;

namespace {

using namespace orvanta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kReply = R"({"decision": {"tools.write": {"text": "Got it.", "rest": true}}})";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User plus system CPU time of the process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) {
        fields >> skip;
    }
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Daemon {
    pid_t pid = -1;
    int port = 0;
    asio::io_context io;

    std::string url(const std::string& path) const { return testing::daemon_url(port, path); }

    http::Reply call(std::string method, std::string path, std::optional<Json> body = std::nullopt) {
        return testing::call_daemon(io, port, std::move(method), path, std::move(body));
    }
};

// Starts the daemon and waits until the dashboard answers, asking every `poll`.
void start(Daemon& daemon, const testing::OllamaDouble& engine, const fs::path& home,
           std::chrono::milliseconds poll = 100ms) {
    daemon.port = os::find_free_port("127.0.0.1", 23000);
    daemon.pid = testing::spawn_daemon({.binary = ORVANTA_BINARY,
                                        .doubles_dir = ORVANTA_DOUBLES_BIN_DIR,
                                        .port = daemon.port,
                                        .engine_url = engine.url(),
                                        .settings = {"ORVANTA_HOME=" + home.string()}});
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        try {
            if (daemon.call("GET", "/api/personas").status == 200) {
                return;
            }
        } catch (const http::Error&) {
        }
        std::this_thread::sleep_for(poll);
    }
    throw std::runtime_error("the daemon did not come up");
}

std::string create(Daemon& daemon, int n) {
    const http::Reply reply = daemon.call("POST", "/api/persona/create",
                                          Json{{"name", "P" + std::to_string(n)}, {"thinking_model", "llama3"}});
    if (reply.status != 200) {
        throw std::runtime_error("create failed: " + reply.body);
    }
    const std::string id = parse_json(reply.body)["persona"]["id"];
    // Her greeting after birth goes out before anything is measured.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const Json log = parse_json(daemon.call("GET", "/api/persona/" + id + "/conversation").body);
        if (log.value("messages", Json::array()).size() >= 1) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return id;
}

asio::awaitable<bool> next_chat(std::shared_ptr<testing::WsClient> socket) {
    while (true) {
        const std::optional<std::string> text = co_await socket->receive(30s);
        if (!text) {
            co_return false;
        }
        if (text->find("\"type\": \"chat_message\"") != std::string::npos) {
            co_return true;
        }
    }
}

std::shared_ptr<testing::WsClient> chat_socket(Daemon& daemon, const std::string& id) {
    auto [status, socket] =
        testing::run_coro(daemon.io, testing::WsClient::connect(static_cast<unsigned short>(daemon.port), "/ws/" + id));
    if (status != 101) {
        throw std::runtime_error("no chat socket");
    }
    return socket;
}

asio::awaitable<void> say_and_hear(Daemon* daemon, std::string id, std::shared_ptr<testing::WsClient> socket,
                                   std::shared_ptr<int> heard) {
    http::Request request{.method = "POST", .url = daemon->url("/api/persona/" + id + "/read")};
    request.set_json(Json{{"message", "hello"}});
    co_await http::fetch(std::move(request));
    if (co_await next_chat(socket)) {
        ++*heard;
    }
}

// One client posting `count` messages back to back; the time of each answer goes to `times`.
asio::awaitable<void> post_messages(Daemon* daemon, std::string id, int count,
                                    std::shared_ptr<std::vector<double>> times) {
    for (int i = 0; i < count; ++i) {
        http::Request request{.method = "POST", .url = daemon->url("/api/persona/" + id + "/read")};
        request.set_json(Json{{"message", "note " + std::to_string(i)}});
        const auto started = Clock::now();
        co_await http::fetch(std::move(request));
        times->push_back(ms_since(started));
    }
}

// Messages per second with `clients` clients each posting `each` messages at once.
double acknowledged_per_second(Daemon& daemon, const std::string& id, int clients, int each,
                               std::shared_ptr<std::vector<double>> times) {
    const auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        asio::co_spawn(daemon.io, post_messages(&daemon, id, each, times), [](std::exception_ptr) {});
    }
    daemon.io.restart();
    run_loop(daemon.io);
    return clients * each / (ms_since(started) / 1000.0);
}

// POST /read -> 200 on `id`: the 200 comes once the message is on disk.
void measure_acknowledgement(Daemon& daemon, const std::string& id) {
    auto one = std::make_shared<std::vector<double>>();
    const double alone = acknowledged_per_second(daemon, id, 1, 200, one);
    std::sort(one->begin(), one->end());
    std::printf("POST /read -> 200 (on disk), one client: median %.2f ms, p99 %.2f ms, %.0f messages/s\n",
                (*one)[one->size() / 2], (*one)[one->size() * 99 / 100], alone);
    auto many = std::make_shared<std::vector<double>>();
    const double together = acknowledged_per_second(daemon, id, 20, 20, many);
    std::sort(many->begin(), many->end());
    std::printf("POST /read -> 200 (on disk), 20 clients: median %.2f ms, p99 %.2f ms, %.0f messages/s (%.1fx)\n",
                (*many)[many->size() / 2], (*many)[many->size() * 99 / 100], together, together / alone);
}

// Restarts the daemon five times on its home holding `personas` personas: from the process start to the dashboard
// answering, then the resident memory once the last start has settled.
void measure_start(Daemon& daemon, const testing::OllamaDouble& engine, const fs::path& home, int personas) {
    std::vector<double> starts;
    std::vector<double> cpu;
    const std::size_t asked_before = engine.requests().size();
    for (int round = 0; round < 5; ++round) {
        ::kill(daemon.pid, SIGTERM);
        ::waitpid(daemon.pid, nullptr, 0);
        const auto began = Clock::now();
        start(daemon, engine, home, 2ms);
        starts.push_back(ms_since(began));
        cpu.push_back(cpu_seconds(daemon.pid) * 1000.0);
    }
    std::sort(starts.begin(), starts.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf(
        "start with %d personas on disk -> dashboard answering: median %.1f ms, slowest %.1f ms (5 starts); "
        "daemon CPU by then: median %.0f ms\n",
        personas, starts[starts.size() / 2], starts.back(), cpu[cpu.size() / 2]);
    // What the personas asked of their engine while starting: a start should need none of it to answer.
    std::map<std::string, int> asked;
    const std::vector<testing::RecordedRequest> requests = engine.requests();
    for (std::size_t i = asked_before; i < requests.size(); ++i) {
        ++asked[requests[i].path];
    }
    for (const auto& [path, count] : asked) {
        std::printf("  engine asked during the 5 starts: %s x%d\n", path.c_str(), count);
    }
    std::this_thread::sleep_for(5s);
    std::printf("idle 5 s after that start: RSS %.1f MiB\n", bench::status_mib("VmRSS", daemon.pid));
}

// `count` round trips to one persona, reported in ten windows: the round trip's median and p99, the daemon's CPU per
// message and the size of the last request the engine received (the prompt grows with memory; nothing else should).
void measure_growth(Daemon& daemon, const testing::OllamaDouble& engine, int count) {
    const std::string id = create(daemon, 0);
    std::shared_ptr<testing::WsClient> socket = chat_socket(daemon, id);
    const int window = std::max(1, count / 10);
    for (int done = 0; done < count; done += window) {
        std::vector<double> trips;
        const double cpu_before = cpu_seconds(daemon.pid);
        for (int i = 0; i < window; ++i) {
            const auto started = Clock::now();
            auto heard = std::make_shared<int>(0);
            testing::run_coro(daemon.io, say_and_hear(&daemon, id, socket, heard));
            trips.push_back(ms_since(started));
        }
        const double cpu = (cpu_seconds(daemon.pid) - cpu_before) * 1000.0 / window;
        std::sort(trips.begin(), trips.end());
        const std::vector<testing::RecordedRequest> asked = engine.requests("/api/chat");
        std::printf(
            "messages %4d-%4d: round trip median %.2f ms, p99 %.2f ms; daemon CPU %.2f ms/message; "
            "last request %.0f KB\n",
            done + 1, done + window, trips[trips.size() / 2], trips[trips.size() * 99 / 100], cpu,
            asked.empty() ? 0.0 : static_cast<double>(asked.back().body.size()) / 1024.0);
    }
}

// One persona's share of a burst: `count` messages, each sent once the reply to the one before has arrived.
asio::awaitable<void> converse(Daemon* daemon, std::string id, std::shared_ptr<testing::WsClient> socket, int count,
                               std::shared_ptr<int> heard) {
    for (int i = 0; i < count; ++i) {
        co_await say_and_hear(daemon, id, socket, heard);
    }
}

void measure_burst(Daemon& daemon) {
    constexpr int kPersonas = 50;
    constexpr int kEach = 20;
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<testing::WsClient>> sockets;
    for (int n = 0; n < kPersonas; ++n) {
        ids.push_back(create(daemon, n));
        sockets.push_back(chat_socket(daemon, ids.back()));
    }
    std::this_thread::sleep_for(5s);
    const double idle = bench::status_mib("VmRSS", daemon.pid);
    const double peak_before = bench::status_mib("VmHWM", daemon.pid);
    auto heard = std::make_shared<int>(0);
    const auto started = Clock::now();
    for (int i = 0; i < kPersonas; ++i) {
        asio::co_spawn(daemon.io, converse(&daemon, ids[i], sockets[i], kEach, heard), [](std::exception_ptr failed) {
            if (failed) {
                try {
                    std::rethrow_exception(failed);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "a conversation broke off: %s\n", error.what());
                }
            }
        });
    }
    daemon.io.restart();
    run_loop(daemon.io);
    std::printf("burst of %d personas x %d messages, tabs open: %d replies in %.1f ms\n", kPersonas, kEach, *heard,
                ms_since(started));
    std::printf("RSS idle before %.1f MiB; peak %.1f MiB (%.1f MiB before the burst)\n", idle,
                bench::status_mib("VmHWM", daemon.pid), peak_before);
    // The heartbeat hands what was freed back to the system once a minute, so one minute shows too little.
    for (int second = 10; second <= 180; second += 10) {
        std::this_thread::sleep_for(10s);
        const double rss = bench::status_mib("VmRSS", daemon.pid);
        std::printf("  %2d s after: RSS %.1f MiB (%+.1f MiB against idle)\n", second, rss, rss - idle);
    }
}

void stop(Daemon& daemon, const fs::path& home) {
    ::kill(daemon.pid, SIGTERM);
    int status = 0;
    ::waitpid(daemon.pid, &status, 0);
    std::error_code code;
    fs::remove_all(home, code);
}

}  // namespace

int main(int argc, char** argv) {
    const bool acknowledgement_only = argc > 1 && std::string_view(argv[1]) == "acknowledgement";
    http::global_init();
    testing::OllamaDouble engine;
    engine.set_models({"llama3:latest"});
    engine.on(
        testing::OllamaRule{.contains = "Live Your Recognize moment", .reply = testing::OllamaReply::text(kReply)});
    const fs::path home = fs::temp_directory_path() / ("orvanta-serving-" + std::to_string(::getpid()));
    Daemon daemon;
    start(daemon, engine, home);
    if (argc > 2 && std::string_view(argv[1]) == "start") {
        const int personas = std::atoi(argv[2]);
        for (int n = 0; n < personas; ++n) {
            create(daemon, n);
        }
        measure_start(daemon, engine, home, personas);
        stop(daemon, home);
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "burst") {
        measure_burst(daemon);
        stop(daemon, home);
        return 0;
    }
    if (argc > 2 && std::string_view(argv[1]) == "messages") {
        measure_growth(daemon, engine, std::atoi(argv[2]));
        stop(daemon, home);
        return 0;
    }

    // Round trip on one persona.
    const std::string first = create(daemon, 0);
    std::shared_ptr<testing::WsClient> socket = chat_socket(daemon, first);
    std::vector<double> trips;
    for (int i = 0; i < 200; ++i) {
        const auto started = Clock::now();
        auto heard = std::make_shared<int>(0);
        testing::run_coro(daemon.io, say_and_hear(&daemon, first, socket, heard));
        trips.push_back(ms_since(started));
    }
    std::sort(trips.begin(), trips.end());
    std::printf("round trip POST /read -> chat_message: median %.2f ms, p99 %.2f ms (200 messages)\n",
                trips[trips.size() / 2], trips[trips.size() * 99 / 100]);

    if (acknowledgement_only) {
        measure_acknowledgement(daemon, first);
        stop(daemon, home);
        return 0;
    }

    // Fifty personas at once.
    std::vector<std::string> ids{first};
    for (int n = 1; n < 50; ++n) {
        ids.push_back(create(daemon, n));
    }
    std::vector<std::shared_ptr<testing::WsClient>> sockets{socket};
    for (std::size_t i = 1; i < ids.size(); ++i) {
        sockets.push_back(chat_socket(daemon, ids[i]));
    }
    auto heard = std::make_shared<int>(0);
    const auto started = Clock::now();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        asio::co_spawn(daemon.io, say_and_hear(&daemon, ids[i], sockets[i], heard), [](std::exception_ptr) {});
    }
    daemon.io.restart();
    run_loop(daemon.io);
    std::printf("50 personas, one message each at once: %d replies in %.1f ms; daemon peak RSS %.1f MiB\n", *heard,
                ms_since(started), bench::status_mib("VmHWM", daemon.pid));

    // Idle for a minute.
    const double cpu_before = cpu_seconds(daemon.pid);
    std::this_thread::sleep_for(60s);
    const double cpu = cpu_seconds(daemon.pid) - cpu_before;
    std::printf("idle with 50 personas for 60 s: RSS %.1f MiB, CPU %.2f%%\n", bench::status_mib("VmRSS", daemon.pid),
                cpu / 60.0 * 100.0);

    measure_acknowledgement(daemon, first);

    // Start-up with a hundred personas on disk: from the process start to the dashboard answering.
    for (int n = 50; n < 100; ++n) {
        create(daemon, n);
    }
    measure_start(daemon, engine, home, 100);

    stop(daemon, home);
    return 0;
}
