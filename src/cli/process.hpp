#pragma once
// Running other programs from the command-line tool: the service manager's tools, the log follower and the
// desktop's opener. Programs are started directly (looked up on PATH), never through a shell, so paths and addresses
// reach them as single arguments whatever they contain.

#include <string>
#include <vector>

namespace orvanta::cli {

struct ToolResult {
    int status = 0;      // the exit status; 127 when the program could not be started, 128 + n for signal n
    std::string output;  // standard output
    std::string error;   // standard error, or why the program could not be started
};

// Runs `argv` to its end with empty standard input and both output streams captured.
ToolResult run_captured(const std::vector<std::string>& argv);

// Runs `argv` to its end on this terminal (output shown directly). While it runs, Ctrl-C reaches the program
// alone, so interrupting it ends the program and this process carries on quietly. Returns its exit status.
int run_attached(const std::vector<std::string>& argv);

// Runs `argv` to its end with every stream on /dev/null; its exit status (127 when it could not be started).
int run_silently(const std::vector<std::string>& argv);

// Starts `argv` in a session of its own with every stream on /dev/null and does not wait for it, so it outlives this
// process; whether it could be started.
bool start_detached(const std::vector<std::string>& argv);

}  // namespace orvanta::cli
