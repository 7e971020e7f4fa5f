#pragma once
// The daemon and the launcher live in a program of their own, installed beside the command-line tool: serving needs
// the imaging, document and desktop libraries, and loading them cost every other command (the help, the service
// and environment commands) several times its own run time.

#include <filesystem>

namespace orvanta::cli {

// The serving program's file name.
#ifdef _WIN32
inline constexpr const char* kServerProgram = "orvanta-daemon.exe";
#else
inline constexpr const char* kServerProgram = "orvanta-daemon";
#endif

// The serving program beside the running executable (links to the executable resolved), or an empty path when the
// running executable cannot be found.
std::filesystem::path server_program();

// Runs the serving program with this process's `argv`. On POSIX systems it takes this process's place (same process
// id, so a service manager and a pid file still see the daemon); elsewhere it runs as a child and its exit status is
// answered. Answers 1, with the reason on standard error, when it cannot be started.
int run_server_program(char** argv);

}  // namespace orvanta::cli
