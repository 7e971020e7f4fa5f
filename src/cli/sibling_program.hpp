#pragma once
// The orvanta tool and the programs installed beside it. The daemon and the launcher need the imaging, document and
// desktop libraries, the environment commands need the HTTP client's; loading them all cost the help and the
// service commands several times their own run time. So the tool runs only the commands that need nothing more, and
// hands the others, with its own arguments, to the program of that kind beside it.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvanta::cli {

// The program that serves: the daemon and the launcher.
inline constexpr std::string_view kServerProgram = "orvanta-daemon";
// The program of the environment commands: checking and preparing models.
inline constexpr std::string_view kEnvProgram = "orvanta-env";

// The program called `name` in the running executable's directory (links to the executable resolved), or an empty
// path when the running executable cannot be found.
std::filesystem::path sibling_program(std::string_view name);

// Runs the program `name` beside this one with this process's `argv`. On POSIX systems it takes this process's place
// (same process id, so a service manager and a pid file still see the daemon); elsewhere it runs as a child and its
// exit status is answered. Answers 1, with the reason on standard error, when it cannot be started.
int run_sibling(std::string_view name, char** argv);

// For a program given a command that is not its own: says so on standard error and answers the usage status (2).
int refuse_command(const std::string& command, std::string_view program);

}  // namespace orvanta::cli
