#pragma once
// Registering the daemon with the user's service manager (a systemd user unit, a launchd agent, a Windows scheduled
// task) and controlling it through the manager's own tools. Nothing here talks to the daemon itself.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command_line.hpp"

namespace orvanta::cli {

enum class Platform { Linux, MacOS, Windows, Other };

Platform this_platform();

// Where the service commands read and write, fixed once per command so tests can point it elsewhere.
struct ServiceHost {
    Platform platform = Platform::Other;
    std::filesystem::path home;      // the user's home directory
    std::filesystem::path root;      // the installation root: the service's working directory
    std::filesystem::path log_file;  // today's application log, followed by "service logs"
    unsigned uid = 0;                // the user's numeric id (launchd's domain)
};

// The host this process runs on.
ServiceHost current_host();

inline constexpr const char* kLaunchdLabel = "ai.orvanta.orvanta";

// The installed program within the installation root.
std::filesystem::path installed_executable(const ServiceHost& host);

// The daemon command line the service runs: the installed program, "--debug" when asked, "-v…" and "daemon".
std::vector<std::string> daemon_command(const std::filesystem::path& executable, bool debug, int verbose);

// The service definitions, as text.
std::string systemd_unit(const std::filesystem::path& root, const std::vector<std::string>& command);
std::string launchd_plist(const std::vector<std::string>& command, const std::filesystem::path& root,
                          const std::filesystem::path& log_file);
std::string scheduled_task_registration(const std::vector<std::string>& command, const std::filesystem::path& root);

// Where each definition lives.
std::filesystem::path systemd_unit_path(const ServiceHost& host);
std::filesystem::path launchd_plist_path(const ServiceHost& host);
std::filesystem::path launchd_log_path(const ServiceHost& host);
std::string launchd_domain(const ServiceHost& host);
std::string launchd_service(const ServiceHost& host);

// `text` as a single-quoted PowerShell string.
std::string powershell_quoted(const std::string& text);

// The command line running `script` in PowerShell.
std::vector<std::string> powershell(const std::string& script);

// "orvanta service ACTION": the exit status. Messages go to `out`; status and logs show the tools' own output on
// the terminal.
int service_command(const Arguments& args, const ServiceHost& host, std::ostream& out);

// Stops and unregisters the service, ignoring every failure and discarding the tools' output.
void remove_service(const ServiceHost& host);

}  // namespace orvanta::cli
