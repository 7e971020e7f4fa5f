#include "cli/uninstall.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <istream>
#include <ostream>
#include <string>

#include "cli/process.hpp"
#include "runtime/text.hpp"

namespace orvanta::cli {
namespace {

namespace fs = std::filesystem;

// Whether the tree at `directory` can be taken away: it and the directory holding it are writable. Checked before
// anything is removed, so that a refusal leaves the installation whole rather than without its service and command.
bool removable(const fs::path& directory) {
    return ::access(directory.c_str(), W_OK | X_OK) == 0 && ::access(directory.parent_path().c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::string path_removal(const fs::path& directory) {
    return "[Environment]::SetEnvironmentVariable('Path', "
           "((([Environment]::GetEnvironmentVariable('Path', 'User')) -split ';') | Where-Object { $_ -ne " +
           powershell_quoted(directory.string()) + " }) -join ';', 'User')";
}

std::string delayed_removal(const fs::path& directory) {
    // A Windows path holds no double quote, so quoting it keeps spaces and '&' inside the one argument.
    return "ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"" + directory.string() + "\"";
}

fs::path installed_program(const ServiceHost& host) { return host.home / ".orvanta" / "source"; }

fs::path persona_data(const ServiceHost& host) { return host.home / ".orvanta"; }

fs::path command_link(const ServiceHost& host) { return host.home / ".local" / "bin" / "orvanta"; }

int uninstall(const ServiceHost& host, std::istream& in, std::ostream& out) {
    const fs::path program = installed_program(host);
    out << "\nThis will:\n"
        << "  - Stop and remove the Orvanta service\n"
        << "  - Remove the orvanta CLI\n"
        << "  - Delete the installed code at " << program.string() << "\n\n"
        << "Your persona data at ~/.orvanta will NOT be touched.\n\n"
        << "Continue? [y/N] " << std::flush;
    std::string answer;
    std::getline(in, answer);
    if (lower(trim(answer)) != "y") {
        out << "Cancelled.\n";
        return 0;
    }
    out << "\n";

    std::error_code error;
    const bool installed = fs::is_directory(fs::symlink_status(program, error));
    if (installed && !removable(program)) {
        out << fmt::format("Cannot remove {}: permission denied. Nothing was changed.\n", program.string());
        return 1;
    }

    out << "Stopping and removing service...\n" << std::flush;
    remove_service(host);
    out << "Removing CLI...\n";
    if (host.platform == Platform::Windows) {
        run_silently(powershell(path_removal(installed_executable(host).parent_path())));
    } else {
        fs::remove(command_link(host), error);
    }

    out << "\nOrvanta has been uninstalled.\n\n";
    const fs::path data = persona_data(host);
    if (fs::is_directory(data, error)) {
        out << "Your persona data is preserved at:\n  " << data.string() << "\n\nTo delete it permanently:\n"
            << (host.platform == Platform::Windows ? "  Remove-Item -Recurse -Force " : "  rm -rf ") << data.string()
            << "\n";
    }
    if (!installed) {
        return 0;
    }
    fs::current_path(host.home, error);
    if (host.platform == Platform::Windows) {
        // The program running this is inside the directory: a window-less interpreter deletes it after we end.
        if (!start_detached({"cmd", "/c", delayed_removal(program)})) {
            out << fmt::format("\nCould not remove {0}\nDelete it manually: Remove-Item -Recurse -Force '{0}'\n",
                               program.string());
            return 1;
        }
        return 0;
    }
    fs::remove_all(program, error);
    if (error) {
        out << fmt::format("\nCould not fully remove {0}\nDelete it manually: rm -rf '{0}'\n", program.string());
        return 1;
    }
    return 0;
}

}  // namespace orvanta::cli
