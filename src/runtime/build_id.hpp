#pragma once
// The build identifier shown in the dashboard and used to make browsers
// re-fetch static files after an update.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {

// Worked out once: "git describe --always --dirty --tags" in the installation
// root, else the installed package's version, else "dev". The first call waits
// for git unless `prepare_build_id` has already had it worked out.
const std::string& build_id();

// Starts working the build id out on a thread of its own, so that a start does
// not wait for git (tens of milliseconds) before it can do anything else.
void prepare_build_id();

// The same rule for an explicit root and package version.
std::string compute_build_id(const std::filesystem::path& root, const std::optional<std::string>& package_version);

struct CommandOutput {
    int status = -1;  // exit status; -1 when the program could not run or timed out
    std::string out;
};

// Runs `argv` (no shell) in `cwd`, capturing standard output, and kills it
// after `limit`. Blocking: for start-up work only.
CommandOutput run_captured(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           std::chrono::milliseconds limit);

}  // namespace orvanta
