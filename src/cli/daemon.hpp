#pragma once
// The long-running process: boots the manager and the web server on one loop, waits for a shutdown trigger
// (SIGTERM, SIGINT, `stop`, or the manager's fatal path), and shuts both down in order.
#include <boost/asio/awaitable.hpp>

#include "cli/bootstrap.hpp"

namespace orvanta::daemon {

namespace asio = boost::asio;

// Runs until shutdown; `config.port` becomes the port actually served. Throws when no port is free.
asio::awaitable<void> run(cli::Config& config);

// Triggers a graceful shutdown from any thread; nothing before `run` has set up its loop.
void stop();

// Runs the daemon on a loop of its own on the calling thread; the process's exit status.
int serve(cli::Config config);

}  // namespace orvanta::daemon
