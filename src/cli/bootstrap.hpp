#pragma once
// The shared start of every command that runs code of the system: the log
// directory, the console-and-file log medium and the signal logger.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"

namespace orvanta::cli {

struct Config {
    bool debug = false;
    int verbosity = 0;
    std::string host = "127.0.0.1";
    int port = 5000;
};

// Where the daily log files of the day are; asked anew on every write.
struct LogFiles {
    std::function<std::filesystem::path()> application = [] { return log_file(); };
    std::function<std::filesystem::path()> signals = [] { return signal_log_file(); };
    std::function<std::filesystem::path(std::string_view)> persona = [](std::string_view id) {
        return persona_log_file(id);
    };
};

// Receives one console line (without a line feed).
using Console = std::function<void(const std::string& line)>;

// Writes a line to standard output; safe from any thread.
void print_line(const std::string& line);

// The application log medium: debug messages only in debug mode, every other
// message to the day's log, in debug mode also to the persona's log, and to
// the console as verbose as asked.
logger::Medium console_and_file_medium(const Config& config, LogFiles files, Console console);

// Logs every signal to the signal medium (files in debug mode only) and the
// console as verbose as asked; never to the default medium.
Handler signal_logger(const Config& config, LogFiles files, Console console);

// Raises the soft limit on open files to the hard limit. Every connection, file and engine stream takes a
// descriptor; the customary soft limit of 1,024 is soon reached by a busy daemon, while the hard limit is its to
// take. A failure is logged as a warning.
void raise_descriptor_limit();

// Builds the Config, creates the log directory, registers the medium and subscribes the signal logger.
Config bootstrap(const Arguments& args);

}  // namespace orvanta::cli
