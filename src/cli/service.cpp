#include "cli/service.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <stdexcept>

#include "cli/process.hpp"
#include "platform/atomic_file.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"

namespace orvanta::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnit = "orvanta";
constexpr const char* kTask = "Orvanta";

std::string join(const std::vector<std::string>& parts, std::size_t from = 0) {
    std::string joined;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += parts[i];
    }
    return joined;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// systemd expands "%" specifiers in every value and "$" variables in command lines; a word with blanks, quotes or
// backslashes is quoted so that it stays one argument.
std::string systemd_value(const std::string& text) { return replace_all(text, "%", "%%"); }

std::string systemd_word(const std::string& word) {
    std::string escaped = replace_all(systemd_value(word), "$", "$$");
    if (escaped.find_first_of(" \t\"'\\") == std::string::npos) {
        return escaped;
    }
    escaped = replace_all(replace_all(escaped, "\\", "\\\\"), "\"", "\\\"");
    return "\"" + escaped + "\"";
}

std::string xml_text(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// A definition names paths as text; a control character in one would end a line of it early.
void check_nameable(const fs::path& path) {
    for (const char c : path.string()) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw std::runtime_error(
                fmt::format("The path {:?} cannot be written into a service definition", path.string()));
        }
    }
}

class Service {
public:
    Service(const ServiceHost& host, std::ostream& out) : host_(host), out_(out) {}

    // Runs a service-manager tool; a failure is reported unless `quiet`, and never changes the exit status.
    void run(const std::vector<std::string>& argv, bool quiet = false) {
        const ToolResult result = run_captured(argv);
        if (result.status == 0 || quiet) {
            return;
        }
        out_ << fmt::format("Error running {} (exit {})\n", argv.front(), result.status);
        const std::string_view error = trim(result.error);
        if (!error.empty()) {
            out_ << "  " << error << "\n";
        }
        out_.flush();
    }

    // Writes the definition with the daemon command line built from `args`.
    void define(const Arguments& args) {
        const auto write = [](const fs::path& path, const std::string& text) {
            fs::create_directories(path.parent_path());
            write_file_atomic(path, text);
        };
        const std::vector<std::string> command =
            daemon_command(installed_executable(host_), args.svc_debug, args.svc_verbose);
        switch (host_.platform) {
            case Platform::Linux:
                write(systemd_unit_path(host_), systemd_unit(host_.root, command));
                run({"systemctl", "--user", "daemon-reload"});
                run({"systemctl", "--user", "enable", kUnit});
                break;
            case Platform::MacOS:
                write(launchd_plist_path(host_), launchd_plist(command, host_.root, launchd_log_path(host_)));
                break;
            case Platform::Windows:
                run(powershell(scheduled_task_registration(command, host_.root)));
                break;
            case Platform::Other:
                break;
        }
    }

    // (Re)loads the launchd agent from its property list; it may not have been loaded before.
    void reload_agent() {
        run({"launchctl", "bootout", launchd_service(host_)}, true);
        run({"launchctl", "bootstrap", launchd_domain(host_), launchd_plist_path(host_).string()});
    }

    void start(const Arguments& args) {
        define(args);
        switch (host_.platform) {
            case Platform::Linux:
                run({"systemctl", "--user", "start", kUnit});
                break;
            case Platform::MacOS:
                reload_agent();
                break;
            case Platform::Windows:
                run(powershell("Start-ScheduledTask -TaskName Orvanta"));
                break;
            case Platform::Other:
                break;
        }
    }

    void restart(const Arguments& args) {
        define(args);
        switch (host_.platform) {
            case Platform::Linux:
                run({"systemctl", "--user", "restart", kUnit});
                break;
            case Platform::MacOS:
                reload_agent();
                break;
            case Platform::Windows:
                run(powershell("Stop-ScheduledTask -TaskName Orvanta; Start-ScheduledTask -TaskName Orvanta"));
                break;
            case Platform::Other:
                break;
        }
    }

    void stop() {
        switch (host_.platform) {
            case Platform::Linux:
                run({"systemctl", "--user", "stop", kUnit});
                break;
            case Platform::MacOS:
                run({"launchctl", "bootout", launchd_service(host_)});
                break;
            case Platform::Windows:
                run(powershell("Stop-ScheduledTask -TaskName Orvanta"));
                break;
            case Platform::Other:
                break;
        }
    }

    void status() {
        switch (host_.platform) {
            case Platform::Linux:
                run_attached({"systemctl", "--user", "status", kUnit});
                break;
            case Platform::MacOS:
                run_attached({"launchctl", "print", launchd_service(host_)});
                break;
            case Platform::Windows:
                run_attached(powershell("Get-ScheduledTask -TaskName Orvanta | Get-ScheduledTaskInfo"));
                break;
            case Platform::Other:
                break;
        }
    }

    void logs() {
        if (host_.platform == Platform::Windows) {
            run_attached(powershell("Get-Content -Wait -Path " + powershell_quoted(host_.log_file.string())));
        } else {
            run_attached({"tail", "-f", host_.log_file.string()});
        }
    }

private:
    const ServiceHost& host_;
    std::ostream& out_;
};

}  // namespace

// Inside a single-quoted PowerShell string only the quote itself is special, written twice.
std::string powershell_quoted(const std::string& text) { return "'" + replace_all(text, "'", "''") + "'"; }

std::vector<std::string> powershell(const std::string& script) { return {"powershell", "-Command", script}; }

Platform this_platform() {
#if defined(__linux__)
    return Platform::Linux;
#elif defined(__APPLE__)
    return Platform::MacOS;
#elif defined(_WIN32)
    return Platform::Windows;
#else
    return Platform::Other;
#endif
}

ServiceHost current_host() {
    const char* home = std::getenv("HOME");
    return ServiceHost{.platform = this_platform(),
                       .home = home != nullptr ? fs::path(home) : fs::path("/"),
                       .root = installation_root(),
                       .log_file = log_file(),
                       .uid = static_cast<unsigned>(::getuid())};
}

fs::path installed_executable(const ServiceHost& host) {
    return host.root / "bin" / (host.platform == Platform::Windows ? "orvanta.exe" : "orvanta");
}

std::vector<std::string> daemon_command(const fs::path& executable, bool debug, int verbose) {
    std::vector<std::string> command{executable.string()};
    if (debug) {
        command.emplace_back("--debug");
    }
    if (verbose > 0) {
        command.push_back("-" + std::string(static_cast<std::size_t>(verbose), 'v'));
    }
    command.emplace_back("daemon");
    return command;
}

std::string systemd_unit(const fs::path& root, const std::vector<std::string>& command) {
    std::string exec_start;
    for (const std::string& word : command) {
        exec_start += (exec_start.empty() ? "" : " ") + systemd_word(word);
    }
    return fmt::format(
        "[Unit]\n"
        "Description=Orvanta AI Persona Service\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "WorkingDirectory={}\n"
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n",
        systemd_value(root.string()), exec_start);
}

std::string launchd_plist(const std::vector<std::string>& command, const fs::path& root, const fs::path& log_file) {
    std::string arguments;
    for (const std::string& part : command) {
        arguments += "        <string>" + xml_text(part) + "</string>\n";
    }
    const std::string log = xml_text(log_file.string());
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>{}</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "{}"
        "    </array>\n"
        "    <key>WorkingDirectory</key>\n"
        "    <string>{}</string>\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "    <key>KeepAlive</key>\n"
        "    <dict>\n"
        "        <key>SuccessfulExit</key>\n"
        "        <false/>\n"
        "    </dict>\n"
        "    <key>StandardOutPath</key>\n"
        "    <string>{}</string>\n"
        "    <key>StandardErrorPath</key>\n"
        "    <string>{}</string>\n"
        "</dict>\n"
        "</plist>\n",
        kLaunchdLabel, arguments, xml_text(root.string()), log, log);
}

std::string scheduled_task_registration(const std::vector<std::string>& command, const fs::path& root) {
    return fmt::format(
        "$Action = New-ScheduledTaskAction -Execute {} -Argument {} -WorkingDirectory {}; "
        "$Trigger = New-ScheduledTaskTrigger -AtLogOn; "
        "$Settings = New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::Zero) -RestartCount 3 "
        "-RestartInterval (New-TimeSpan -Minutes 1); "
        "Register-ScheduledTask -TaskName '{}' -Action $Action -Trigger $Trigger -Settings $Settings -Force",
        powershell_quoted(command.front()), powershell_quoted(join(command, 1)), powershell_quoted(root.string()),
        kTask);
}

fs::path systemd_unit_path(const ServiceHost& host) {
    return host.home / ".config" / "systemd" / "user" / "orvanta.service";
}

fs::path launchd_plist_path(const ServiceHost& host) {
    return host.home / "Library" / "LaunchAgents" / (std::string(kLaunchdLabel) + ".plist");
}

fs::path launchd_log_path(const ServiceHost& host) { return host.home / "Library" / "Logs" / "orvanta.log"; }

std::string launchd_domain(const ServiceHost& host) { return fmt::format("gui/{}", host.uid); }

std::string launchd_service(const ServiceHost& host) { return launchd_domain(host) + "/" + kLaunchdLabel; }

int service_command(const Arguments& args, const ServiceHost& host, std::ostream& out) {
    Service service(host, out);
    if (args.action == "start" || args.action == "restart") {
        // A definition naming a program that is not there would register a service that can never start.
        const fs::path executable = installed_executable(host);
        std::error_code error;
        if (host.platform != Platform::Other && !fs::is_regular_file(executable, error)) {
            out << fmt::format("Orvanta is not installed at {}: run scripts/install.sh, then try again.\n",
                               host.root.string());
            return 1;
        }
        check_nameable(host.root);
        check_nameable(host.home);
        args.action == "start" ? service.start(args) : service.restart(args);
    } else if (args.action == "stop") {
        service.stop();
    } else if (args.action == "status") {
        service.status();
    } else if (args.action == "logs") {
        service.logs();
    } else {
        out << "Usage: orvanta service {start,stop,restart,status,logs}\n";
        return 1;
    }
    return 0;
}

void remove_service(const ServiceHost& host) {
    std::error_code ignored;
    switch (host.platform) {
        case Platform::Linux:
            run_silently({"systemctl", "--user", "stop", kUnit});
            run_silently({"systemctl", "--user", "disable", kUnit});
            fs::remove(systemd_unit_path(host), ignored);
            run_silently({"systemctl", "--user", "daemon-reload"});
            break;
        case Platform::MacOS:
            run_silently({"launchctl", "bootout", launchd_service(host)});
            fs::remove(launchd_plist_path(host), ignored);
            fs::remove(launchd_log_path(host), ignored);
            break;
        case Platform::Windows:
            run_silently(
                powershell("Stop-ScheduledTask -TaskName Orvanta -ErrorAction SilentlyContinue; "
                           "Unregister-ScheduledTask -TaskName Orvanta -Confirm:$false -ErrorAction SilentlyContinue"));
            break;
        case Platform::Other:
            break;
    }
}

}  // namespace orvanta::cli
