#pragma once
// The long-running process: boots the manager and the web server on one loop, waits for a shutdown trigger
// (SIGTERM, SIGINT, `stop`, or the manager's fatal path), and shuts both down in order.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "cli/bootstrap.hpp"
#include "runtime/settings.hpp"

namespace orvanta::daemon {

namespace asio = boost::asio;

// Runs until shutdown; `config.port` becomes the port actually served. Says on the console where the dashboard is
// once it is up. Throws, having started nothing, when no port is free or the dashboard cannot be served from the
// installation `root` (its assets or pages missing, the socket refused). SIGTERM and SIGINT stop it when
// `handle_signals`, which only the process's main thread may ask for.
asio::awaitable<void> run(cli::Config& config, std::filesystem::path root = installation_root(),
                          bool handle_signals = true);

// The address a browser reaches the dashboard at.
std::string dashboard_url(const std::string& host, int port);

// Triggers a graceful shutdown from any thread; nothing before `run` has set up its loop.
void stop();

// Runs the daemon on a loop of its own on the calling thread; the process's exit status.
int serve(cli::Config config);

}  // namespace orvanta::daemon
