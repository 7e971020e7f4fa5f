#pragma once
// The orvanta command line: parsing into plain arguments, with the parser's
// usage and help texts.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/settings.hpp"

namespace orvanta::cli {

struct Arguments {
    bool debug = false;
    int verbose = 0;
    int port = 5000;
    std::string host = "127.0.0.1";
    std::string command;  // empty when none was given
    std::string action;   // the sub-action of "service" and "env"
    bool svc_debug = false;
    int svc_verbose = 0;
    std::string model;  // "env check" and "env prepare"
};

// What to do instead of running a command: print `text` (to standard output
// for status 0, to standard error otherwise) and exit with `status`.
struct Exit {
    int status = 0;
    std::string text;
};

// Parses `args` (without the program name). `launch_from_bundle` is whether
// ORVANTA_LAUNCH_FROM_BUNDLE is "1": with no arguments it means "launch".
std::variant<Arguments, Exit> parse_command_line(std::vector<std::string> args, const Settings& settings,
                                                 bool launch_from_bundle);

// The top-level help text.
std::string help_text(const Settings& settings);

// The program's own command line, as both executables start: the environment prepared, the settings loaded and
// `argv` parsed. Answers the arguments of the command to run, or the status to exit with once the help, a usage
// error or a settings error has been printed.
std::variant<Arguments, int> read_command_line(int argc, char** argv);

// The body of each program's main: reads the command line and runs `command` with its arguments, answering the
// status to exit with. A failure escaping either is printed as "orvanta: <reason>" and answers 1.
int run_main(int argc, char** argv, const std::function<int(const Arguments&)>& command);

}  // namespace orvanta::cli
