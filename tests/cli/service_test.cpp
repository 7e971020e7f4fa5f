// The service commands: definitions as text, and each action as the service manager's tools see it.
#include "cli/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/process.hpp"
#include "cli/stub_programs.hpp"
#include "support/file_text.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta::cli {
namespace {

namespace fs = std::filesystem;
using testing::StubPrograms;

std::string unit_line(const std::string& unit, const std::string& key) {
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST(ServiceDefinition, SystemdUnitHasTheLinesInOrder) {
    EXPECT_EQ(systemd_unit("/opt/orvanta", daemon_command("/opt/orvanta/bin/orvanta", true, 2)),
              "[Unit]\n"
              "Description=Orvanta AI Persona Service\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "WorkingDirectory=/opt/orvanta\n"
              "ExecStart=/opt/orvanta/bin/orvanta --debug -vv daemon\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n");
}

struct ExecStartCase {
    const char* name;
    const char* root;
    bool debug;
    int verbose;
    const char* exec_start;
};

class ExecStart : public ::testing::TestWithParam<ExecStartCase> {};

TEST_P(ExecStart, NamesTheInstalledProgramAsOneWord) {
    const ExecStartCase& c = GetParam();
    const std::string unit =
        systemd_unit(c.root, daemon_command(fs::path(c.root) / "bin" / "orvanta", c.debug, c.verbose));
    EXPECT_EQ(unit_line(unit, "ExecStart"), std::string("ExecStart=") + c.exec_start);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ExecStart,
    ::testing::Values(ExecStartCase{"NoOptions", "/r", false, 0, "/r/bin/orvanta daemon"},
                      ExecStartCase{"DebugOnly", "/r", true, 0, "/r/bin/orvanta --debug daemon"},
                      ExecStartCase{"ThreeVerbose", "/r", false, 3, "/r/bin/orvanta -vvv daemon"},
                      // systemd splits on blanks and expands % and $: such a path is quoted and escaped.
                      ExecStartCase{"BlankInPath", "/home/a b", false, 1, "\"/home/a b/bin/orvanta\" -v daemon"},
                      ExecStartCase{"SpecifiersInPath", "/r%h$HOME", false, 0, "/r%%h$$HOME/bin/orvanta daemon"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceDefinition, SystemdAcceptsTheUnit) {
    if (run_silently({"systemd-analyze", "--version"}) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    testing::ScratchDir scratch;
    const fs::path root = scratch.path() / "install root";
    fs::create_directories(root / "bin");
    fs::copy_file("/bin/true", root / "bin" / "orvanta");
    const fs::path unit = scratch.path() / "orvanta.service";
    std::ofstream(unit) << systemd_unit(root, daemon_command(root / "bin" / "orvanta", true, 1));
    const ToolResult verified = run_captured({"systemd-analyze", "verify", unit.string()});
    EXPECT_EQ(verified.status, 0) << verified.error;
    // Lines naming this unit would point at a fault of ours; the host's own units are not our concern.
    EXPECT_EQ(verified.error.find("orvanta.service:"), std::string::npos) << verified.error;
}

TEST(ServiceDefinition, PropertyListIsWellFormedWithEscapedPaths) {
    testing::ScratchDir scratch;
    const std::string plist =
        launchd_plist(daemon_command("/Users/a&b/bin/orvanta", false, 1), "/Users/a&b", "/Users/a&b/log<1>");
    EXPECT_NE(plist.find("    <key>Label</key>\n    <string>ai.orvanta.orvanta</string>\n"), std::string::npos);
    EXPECT_NE(plist.find("        <string>/Users/a&amp;b/bin/orvanta</string>\n"
                         "        <string>-v</string>\n"
                         "        <string>daemon</string>\n"),
              std::string::npos);
    EXPECT_NE(plist.find("<key>KeepAlive</key>\n    <dict>\n        <key>SuccessfulExit</key>\n        <false/>"),
              std::string::npos);
    if (run_silently({"xmllint", "--version"}) == 0) {
        const fs::path file = scratch.path() / "agent.plist";
        std::ofstream(file) << plist;
        const ToolResult checked = run_captured({"xmllint", "--noout", "--nonet", file.string()});
        EXPECT_EQ(checked.status, 0) << checked.error;
    }
}

TEST(ServiceDefinition, TaskRegistrationQuotesEachValue) {
    EXPECT_EQ(scheduled_task_registration(daemon_command("C:\\O'Neil\\bin\\orvanta.exe", true, 0), "C:\\O'Neil"),
              "$Action = New-ScheduledTaskAction -Execute 'C:\\O''Neil\\bin\\orvanta.exe' -Argument '--debug daemon' "
              "-WorkingDirectory 'C:\\O''Neil'; $Trigger = New-ScheduledTaskTrigger -AtLogOn; $Settings = "
              "New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::Zero) -RestartCount 3 -RestartInterval "
              "(New-TimeSpan -Minutes 1); Register-ScheduledTask -TaskName 'Orvanta' -Action $Action -Trigger "
              "$Trigger -Settings $Settings -Force");
}

// A home and an installation root in a scratch directory, with the stand-in tools first on PATH.
class ServiceCommand : public ::testing::Test {
protected:
    testing::ScratchDir scratch;
    StubPrograms stubs{scratch.path() / "calls.log"};
    ServiceHost host{.platform = Platform::Linux,
                     .home = scratch.path() / "home",
                     .root = scratch.path() / "root",
                     .log_file = scratch.path() / "root" / "logs" / "orvanta-2026-12-16.log",
                     .uid = 501};
    std::ostringstream out;

    void SetUp() override {
        fs::create_directories(host.home);
        fs::create_directories(host.root / "bin");
        std::ofstream(installed_executable(host)) << "";
    }

    int run(const std::string& action, bool debug = false, int verbose = 0) {
        Arguments args{.command = "service", .action = action, .svc_debug = debug, .svc_verbose = verbose};
        return service_command(args, host, out);
    }
};

TEST_F(ServiceCommand, StartOnLinuxWritesTheUnitThenReloadsEnablesAndStarts) {
    ASSERT_EQ(run("start", true, 2), 0);
    const std::string unit = testing::slurp(host.home / ".config/systemd/user/orvanta.service");
    EXPECT_EQ(unit_line(unit, "ExecStart"),
              "ExecStart=" + (host.root / "bin/orvanta").string() + " --debug -vv daemon");
    EXPECT_EQ(stubs.calls(),
              (std::vector<std::string>{"systemctl\t--user\tdaemon-reload", "systemctl\t--user\tenable\torvanta",
                                        "systemctl\t--user\tstart\torvanta"}));
    EXPECT_EQ(out.str(), "");
}

TEST_F(ServiceCommand, RestartRewritesTheUnitWithTheNewOptions) {
    ASSERT_EQ(run("start", true, 0), 0);
    ASSERT_EQ(run("restart", false, 1), 0);
    const std::string unit = testing::slurp(host.home / ".config/systemd/user/orvanta.service");
    EXPECT_EQ(unit_line(unit, "ExecStart"), "ExecStart=" + (host.root / "bin/orvanta").string() + " -v daemon");
    EXPECT_EQ(stubs.calls().back(), "systemctl\t--user\trestart\torvanta");
}

TEST_F(ServiceCommand, AToolFailureIsReportedButTheCommandSucceeds) {
    stubs.fail("systemctl", 5, "Failed to stop orvanta.service: Unit orvanta.service not loaded.  ");
    EXPECT_EQ(run("stop"), 0);
    EXPECT_EQ(out.str(),
              "Error running systemctl (exit 5)\n  Failed to stop orvanta.service: Unit orvanta.service not loaded.\n");
}

TEST_F(ServiceCommand, AMissingToolIsReportedLikeAFailingOne) {
    ::setenv("PATH", (scratch.path() / "nowhere").c_str(), 1);  // StubPrograms restores PATH
    EXPECT_EQ(run("stop"), 0);
    EXPECT_EQ(out.str().rfind("Error running systemctl (exit 127)\n  systemctl: ", 0), 0u) << out.str();
}

TEST_F(ServiceCommand, StartWithoutAnInstalledProgramRegistersNothing) {
    fs::remove(installed_executable(host));
    EXPECT_EQ(run("start"), 1);
    EXPECT_EQ(out.str(),
              "Orvanta is not installed at " + host.root.string() + ": run scripts/install.sh, then try again.\n");
    EXPECT_FALSE(fs::exists(host.home / ".config"));
    EXPECT_TRUE(stubs.calls().empty());
}

TEST_F(ServiceCommand, AControlCharacterInTheRootIsRefused) {
    host.root = scratch.path() / "root\nExecStartPre=/bin/evil";
    fs::create_directories(host.root / "bin");
    std::ofstream(installed_executable(host)) << "";
    EXPECT_THROW(run("start"), std::runtime_error);
    EXPECT_FALSE(fs::exists(host.home / ".config/systemd/user/orvanta.service"));
}

TEST_F(ServiceCommand, StartOnMacOSReloadsTheAgentQuietly) {
    host.platform = Platform::MacOS;
    stubs.fail("launchctl", 113, "Could not find service");  // bootout of an agent that is not loaded
    ASSERT_EQ(run("start"), 0);
    const fs::path plist = host.home / "Library/LaunchAgents/ai.orvanta.orvanta.plist";
    ASSERT_TRUE(fs::exists(plist));
    const std::vector<std::string> calls = stubs.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "launchctl\tbootout\tgui/501/ai.orvanta.orvanta");
    EXPECT_EQ(calls[1], "launchctl\tbootstrap\tgui/501\t" + plist.string());
    // The quiet bootout says nothing; the failing bootstrap is reported.
    EXPECT_EQ(out.str(), "Error running launchctl (exit 113)\n  Could not find service\n");
}

TEST_F(ServiceCommand, RestartOnMacOSCarriesTheNewVerbosity) {
    host.platform = Platform::MacOS;
    ASSERT_EQ(run("restart", false, 1), 0);
    const std::string plist = testing::slurp(host.home / "Library/LaunchAgents/ai.orvanta.orvanta.plist");
    EXPECT_NE(plist.find("<string>-v</string>"), std::string::npos);
    EXPECT_EQ(stubs.calls().size(), 2u);
}

TEST_F(ServiceCommand, WindowsActionsRunThroughPowerShell) {
    host.platform = Platform::Windows;
    std::ofstream(installed_executable(host)) << "";
    ASSERT_EQ(run("start"), 0);
    ASSERT_EQ(run("stop"), 0);
    const std::vector<std::string> calls = stubs.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0],
              "powershell\t-Command\t" +
                  scheduled_task_registration(daemon_command(host.root / "bin/orvanta.exe", false, 0), host.root));
    EXPECT_EQ(calls[1], "powershell\t-Command\tStart-ScheduledTask -TaskName Orvanta");
    EXPECT_EQ(calls[2], "powershell\t-Command\tStop-ScheduledTask -TaskName Orvanta");
}

TEST_F(ServiceCommand, StatusAndLogsUseTheToolsDirectly) {
    ASSERT_EQ(run("status"), 0);
    ASSERT_EQ(run("logs"), 0);
    EXPECT_EQ(stubs.calls(),
              (std::vector<std::string>{"systemctl\t--user\tstatus\torvanta", "tail\t-f\t" + host.log_file.string()}));
}

TEST_F(ServiceCommand, OtherSystemsOnlyFollowTheLog) {
    host.platform = Platform::Other;
    for (const char* action : {"start", "stop", "restart", "status", "logs"}) {
        EXPECT_EQ(run(action), 0) << action;
    }
    EXPECT_EQ(stubs.calls(), std::vector<std::string>{"tail\t-f\t" + host.log_file.string()});
}

TEST_F(ServiceCommand, AMissingOrUnknownActionPrintsTheUsage) {
    for (const char* action : {"", "enable"}) {
        out.str("");
        EXPECT_EQ(run(action), 1);
        EXPECT_EQ(out.str(), "Usage: orvanta service {start,stop,restart,status,logs}\n");
    }
    EXPECT_TRUE(stubs.calls().empty());
}

TEST(ServiceArguments, UnknownActionsAndExtraArgumentsAreRejectedByTheParser) {
    const Settings settings;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"service", "enable"}, std::vector<std::string>{"service", "stop", "now"},
          std::vector<std::string>{"service", "stop", "--debug"}, std::vector<std::string>{"uninstall", "--yes"}}) {
        const auto parsed = parse_command_line(args, settings, false);
        ASSERT_TRUE(std::holds_alternative<Exit>(parsed)) << args.back();
        EXPECT_EQ(std::get<Exit>(parsed).status, 2) << args.back();
    }
}

}  // namespace
}  // namespace orvanta::cli
