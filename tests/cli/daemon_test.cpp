// The daemon's start-up in process: a dashboard that cannot be served stops the start before anything runs.
#include "cli/daemon.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>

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
        EXPECT_EQ(std::string(error.what()),
                  "The dashboard cannot be served: Directory '" + (empty_root / "assets").string() + "' does not exist");
    }
}

}  // namespace
}  // namespace orvanta
