#include "cli/tray_launcher.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "cli/daemon.hpp"
#include "platform/os.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"

namespace orvanta::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr auto kQuitWait = std::chrono::seconds(8);

// The daemon on its own loop on this thread, without signal handling; true when it ended cleanly.
bool run_daemon(Config config, const fs::path& root) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, daemon::run(config, root, false), [&failure](std::exception_ptr e) { failure = e; });
    run_loop(io);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            print_line(fmt::format("Orvanta could not start: {}", error.what()));
        }
        return false;
    }
    return true;
}

}  // namespace

TrayIcon tray_icon(const fs::path& resources) {
    std::ifstream file(resources / "assets" / "orvanta-icon.png", std::ios::binary);
    if (file) {
        return TrayIcon{.png = std::string(std::istreambuf_iterator<char>(file), {})};
    }
    TrayIcon icon;
    for (int pixel = 0; pixel < icon.width * icon.height; ++pixel) {
        icon.rgba +=
            std::string{static_cast<char>(138), static_cast<char>(92), static_cast<char>(255), static_cast<char>(255)};
    }
    return icon;
}

std::unique_ptr<Tray> system_tray() { return nullptr; }

int run_tray_launcher(Config config, Tray& tray, Opener opener, fs::path root) {
    const int port = os::find_free_port(config.host, config.port);
    if (port != config.port) {
        print_line(fmt::format("Port {} was in use; using {} instead.", config.port, port));
        config.port = port;
    }
    const std::string url = daemon::dashboard_url(config.host, config.port);

    // Not joined at Quit when it overstays: the process ends without it.
    std::packaged_task<bool()> serving([config, root] {
        ::pthread_setname_np(::pthread_self(), "orvanta-daemon");
        return run_daemon(config, root);
    });
    std::future<bool> served = serving.get_future();
    std::thread daemon_thread(std::move(serving));
    std::jthread browser([host = config.host, port, opener](const std::stop_token& stop) {
        open_when_answering(stop, host, port, opener);
    });

    std::vector<TrayItem> menu{
        TrayItem{.label = "Open Dashboard", .action = [opener, url] { opener(url); }, .is_default = true},
        TrayItem{.label = "Quit",
                 .action =
                     [&tray] {
                         daemon::stop();
                         tray.remove();
                     },
                 .is_default = false},
    };
    tray.run("Orvanta", "Orvanta", tray_icon(root), std::move(menu));

    browser.request_stop();
    if (served.wait_for(kQuitWait) == std::future_status::ready) {
        daemon_thread.join();
        return served.get() ? 0 : 1;
    }
    // The process ends without it: nothing may tear down what the daemon thread still uses.
    logger::warning("The daemon did not finish within 8 seconds of Quit; leaving without it");
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace orvanta::cli
