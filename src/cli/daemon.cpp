#include "cli/daemon.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <filesystem>
#include <mutex>

#include "agents/manager.hpp"
#include "home/keyed_store.hpp"
#include "home/uploads.hpp"
#include "platform/os.hpp"
#include "runtime/build_id.hpp"
#include "runtime/bus.hpp"
#include "runtime/event.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"
#include "runtime/task.hpp"
#include "web/api.hpp"
#include "web/live_feed.hpp"
#include "web/router.hpp"
#include "web/server.hpp"
#include "web/shell.hpp"

namespace orvanta::daemon {

namespace {

namespace fs = std::filesystem;

// The running daemon's loop and shutdown event, for `stop` from other threads.
std::mutex running_mutex;
asio::io_context* running_loop = nullptr;
Event* shutdown_event = nullptr;

asio::awaitable<void> serve_web(std::shared_ptr<web::Server> server) {
    std::exception_ptr failure;
    try {
        co_await server->run();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !is_cancellation(failure)) {
        cli::print_line("Web server stopped: " + failure_text(failure));
    }
}

asio::awaitable<void> on_signals(std::shared_ptr<asio::signal_set> signals, Event* shutdown) {
    co_await signals->async_wait(asio::use_awaitable);
    shutdown->set();
}

}  // namespace

std::string dashboard_url(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

asio::awaitable<void> run(cli::Config& config, fs::path root, bool handle_signals) {
    asio::io_context* loop = current_loop();
    if (loop == nullptr) {
        throw std::logic_error("the daemon runs on a loop");
    }
    bus::set_loop(loop);
    cli::raise_descriptor_limit();
    uploads::sweep();
    const int port = os::find_free_port(config.host, config.port);
    if (port != config.port) {
        cli::print_line(fmt::format("Port {} was in use; using {} instead.", config.port, port));
        config.port = port;
    }

    // The dashboard comes first: a daemon that cannot serve it starts nothing else, so a failure here leaves no
    // persona running behind an unreachable server.
    agents::Manager manager(loop->get_executor());
    auto live = std::make_shared<web::ConnectionManager>();
    std::shared_ptr<web::Server> server;
    try {
        std::shared_ptr<web::Router> application =
            web::make_application(web::ShellOptions{.assets_dir = root / "assets",
                                                    .ui_dir = root / "src" / "web" / "ui",
                                                    .build_id = [] { return build_id(); }},
                                  [&](web::Router& router) {
                                      web::add_api_routes(router, manager);
                                      web::add_socket_routes(router, live, manager);
                                  });
        server = std::make_shared<web::Server>(*loop, application,
                                               web::ServerOptions{.host = config.host,
                                                                  .port = static_cast<unsigned short>(config.port),
                                                                  .spill_file = uploads::receiving});
        server->listen();
        // git answers while the personas boot. Not before the listener is bound: a child holds a copy of every
        // descriptor from its fork until its exec, and a copy of the port probe's socket would make the bind fail.
        prepare_build_id();
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("The dashboard cannot be served: {}", error.what()));
    }

    Event shutdown(loop->get_executor());
    {
        std::lock_guard lock(running_mutex);
        running_loop = loop;
        shutdown_event = &shutdown;
    }
    const Handler forwarder = live->handler();
    bus::subscribe(forwarder);
    manager.on_fatal = [&shutdown] { shutdown.set(); };
    // Requests are answered as soon as every persona is served, while their clocks are still beginning.
    std::shared_ptr<Task> serving;
    co_await manager.start([&] {
        serving = Task::start(loop->get_executor(), serve_web(server), "web server");
        cli::print_line("Orvanta is serving the dashboard at " + dashboard_url(config.host, config.port));
    });

    // Signals belong to the process's main thread; a daemon run beside a tray is stopped by `stop` alone.
    std::shared_ptr<asio::signal_set> signals;
    if (handle_signals) {
        signals = std::make_shared<asio::signal_set>(*loop, SIGTERM, SIGINT);
        spawn_tracked(loop->get_executor(), on_signals(signals, &shutdown), "signal handling");
    }

    co_await shutdown.wait();
    cli::print_line("Shutting down...");
    if (signals) {
        signals->cancel();
    }
    co_await manager.stop();
    // What the personas saved last may still be on its way to disk.
    for (const auto& failure : store::flush()) {
        logger::error("Could not write a stored file",
                      {{"path", failure.path1().string()}, {"error", failure.code().message()}});
    }
    server->stop();
    if (!co_await serving->wait_for(std::chrono::seconds(5))) {
        serving->cancel();
        co_await serving->wait();
    }
    bus::unsubscribe(forwarder);
    std::lock_guard lock(running_mutex);
    running_loop = nullptr;
    shutdown_event = nullptr;
}

void stop() {
    std::lock_guard lock(running_mutex);
    if (running_loop != nullptr && shutdown_event != nullptr) {
        Event* event = shutdown_event;
        asio::post(*running_loop, [event] {
            std::lock_guard inner(running_mutex);
            if (shutdown_event == event) {
                event->set();
            }
        });
    }
}

int serve(cli::Config config) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, run(config), [&failure](std::exception_ptr e) { failure = e; });
    run_loop(io);
    bus::set_loop(nullptr);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return 0;
}

}  // namespace orvanta::daemon
