#pragma once
// "orvanta launch": the daemon with the dashboard opened in the person's browser once it answers.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/bootstrap.hpp"

namespace orvanta::cli {

// Opens an address in the desktop's default browser.
using Opener = std::function<void(const std::string& url)>;

// The desktop's opener program for `url` on this platform.
std::vector<std::string> opener_command(const std::string& url);

// Opens `url` with the desktop's opener, its output discarded.
void open_in_browser(const std::string& url);

// Whether an HTTP server answers at host:port within `timeout`: any status line counts.
bool dashboard_answers(const std::string& host, int port, std::chrono::milliseconds timeout);

// Asks every 100 ms until the dashboard answers, then opens it; gives up when `stop` is requested or after `patience`.
void open_when_answering(const std::stop_token& stop, const std::string& host, int port, const Opener& opener,
                         std::chrono::seconds patience = std::chrono::seconds(120));

// Runs the daemon on this thread and opens the dashboard beside it; the process's exit status.
int launch(Config config, Opener opener = open_in_browser);

}  // namespace orvanta::cli
