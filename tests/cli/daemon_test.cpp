// The daemon's start-up in process: a dashboard that cannot be served stops the start before anything runs.
#include "cli/daemon.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cli/launch.hpp"
#include "cli/tray_launcher.hpp"
#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "runtime/bus.hpp"
#include "runtime/loop.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

class DaemonStart : public testing::HomeTest {};

TEST_F(DaemonStart, ADashboardThatCannotBeServedStartsNothing) {
    // A persona waiting on disk: a start that went on anyway would serve her, and her heartbeat would keep the loop
    // busy long after the failure.
    const Persona persona{.name = "Ada", .thinking = Model{.name = "thinker", .url = "http://127.0.0.1:9"}};
    fs::create_directories(paths::home(persona.id));
    paths::save_as_json(persona.id, paths::persona_identity(persona.id), persona);

    asio::io_context io;
    cli::Config config{.host = "127.0.0.1", .port = 18640};
    const fs::path empty_root = scratch / "installation";
    fs::create_directories(empty_root);
    // The loop runs out of work once the start has failed, unless something it started is still running.
    asio::steady_timer guard(io, std::chrono::seconds(30));
    bool lingered = false;
    guard.async_wait([&](boost::system::error_code error) {
        if (!error) {
            lingered = true;
            io.stop();
        }
    });
    std::exception_ptr failure;
    asio::co_spawn(io, daemon::run(config, empty_root), [&](std::exception_ptr e) {
        failure = e;
        guard.cancel();
    });
    run_loop(io);
    bus::set_loop(nullptr);

    EXPECT_FALSE(lingered) << "something started by the failed start is still running";
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "The dashboard cannot be served: Directory '" +
                                                 (empty_root / "assets").string() + "' does not exist");
    }
}

// Stands in for the desktop's tray: once the dashboard answers, clicks the icon, then Quit.
class ClickingTray : public cli::Tray {
public:
    explicit ClickingTray(int port) : port_(port) {}

    void run(const std::string& name, const std::string& title, const cli::TrayIcon& icon,
             std::vector<cli::TrayItem> menu) override {
        shown = name + "/" + title;
        has_icon = !icon.png.empty();
        for (const cli::TrayItem& item : menu) {
            labels.push_back(item.label);
        }
        for (int waited = 0; waited < 300 && !cli::dashboard_answers("127.0.0.1", port_, std::chrono::seconds(1));
             ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        answered = cli::dashboard_answers("127.0.0.1", port_, std::chrono::seconds(1));
        for (const cli::TrayItem& item : menu) {
            if (item.is_default) {
                item.action();
            }
        }
        for (const cli::TrayItem& item : menu) {
            if (item.label == "Quit") {
                item.action();
            }
        }
        EXPECT_TRUE(removed) << "Quit left the icon in place";
    }
    void remove() override { removed = true; }

    std::string shown;
    bool has_icon = false;
    bool answered = false;
    bool removed = false;
    std::vector<std::string> labels;

private:
    int port_;
};

TEST_F(DaemonStart, TheTrayOpensTheDashboardAndQuitStopsTheDaemon) {
    const int port = 18720 + static_cast<int>(::getpid() % 200);
    ClickingTray tray(port);
    std::vector<std::string> opened;
    std::mutex opened_mutex;
    const cli::Opener opener = [&](const std::string& url) {
        const std::lock_guard lock(opened_mutex);
        opened.push_back(url);
    };

    const int status =
        cli::run_tray_launcher(cli::Config{.host = "127.0.0.1", .port = port}, tray, opener, ORVANTA_SOURCE_DIR);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(tray.shown, "Orvanta/Orvanta");
    EXPECT_TRUE(tray.has_icon);
    EXPECT_EQ(tray.labels, (std::vector<std::string>{"Open Dashboard", "Quit"}));
    EXPECT_TRUE(tray.answered);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(cli::dashboard_answers("127.0.0.1", port, std::chrono::milliseconds(500)));
    bus::set_loop(nullptr);
}

TEST(TrayIcon, WithoutTheIconFileAPlainFillStandsIn) {
    const cli::TrayIcon icon = cli::tray_icon("/nonexistent-resources");
    EXPECT_TRUE(icon.png.empty());
    ASSERT_EQ(icon.rgba.size(), 64u * 64u * 4u);
    EXPECT_EQ(icon.rgba.substr(0, 4), std::string({static_cast<char>(138), static_cast<char>(92),
                                                   static_cast<char>(255), static_cast<char>(255)}));
}

}  // namespace
}  // namespace orvanta
