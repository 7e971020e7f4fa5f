// Uninstall: asks first, removes the service, the command link and the installed program, keeps persona data.
#include "cli/uninstall.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/stub_programs.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta::cli {
namespace {

namespace fs = std::filesystem;

class Uninstall : public ::testing::Test {
protected:
    testing::ScratchDir scratch;
    testing::StubPrograms stubs{scratch.path() / "calls.log"};
    ServiceHost host{.platform = Platform::Linux,
                     .home = scratch.path() / "home",
                     .root = scratch.path() / "home/.orvanta/source",
                     .log_file = scratch.path() / "log",
                     .uid = 501};
    fs::path persona_file = scratch.path() / "home/.orvanta/0b9e/persona.json";
    fs::path unit = scratch.path() / "home/.config/systemd/user/orvanta.service";

    // An installation as the install script leaves it, with one persona and a registered service.
    void SetUp() override {
        testing::spit(installed_program(host) / "bin" / "orvanta", "program");
        testing::spit(persona_file, "{}");
        testing::spit(unit, "[Unit]\n");
        fs::create_directories(command_link(host).parent_path());
        fs::create_symlink(installed_program(host) / "bin" / "orvanta", command_link(host));
    }

    int answer(const std::string& text, std::string* output = nullptr) {
        std::istringstream in(text);
        std::ostringstream out;
        const int status = uninstall(host, in, out);
        if (output != nullptr) {
            *output = out.str();
        }
        return status;
    }

    bool untouched() const {
        return fs::exists(installed_program(host) / "bin" / "orvanta") && fs::is_symlink(command_link(host)) &&
               fs::exists(unit) && stubs.calls().empty();
    }
};

struct AnswerCase {
    const char* name;
    const char* answer;
    bool proceeds;
};

class UninstallAnswer : public Uninstall, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UninstallAnswer, OnlyYesInOneLetterProceeds) {
    std::string output;
    EXPECT_EQ(answer(GetParam().answer, &output), 0);
    if (GetParam().proceeds) {
        EXPECT_FALSE(fs::exists(installed_program(host)));
    } else {
        EXPECT_TRUE(untouched());
        EXPECT_TRUE(output.ends_with("Continue? [y/N] Cancelled.\n")) << output;
    }
    EXPECT_TRUE(fs::exists(persona_file));
}

INSTANTIATE_TEST_SUITE_P(Answers, UninstallAnswer,
                         ::testing::Values(AnswerCase{"LowerY", "y\n", true}, AnswerCase{"UpperY", "Y\n", true},
                                           AnswerCase{"PaddedY", "  y \n", true}, AnswerCase{"Empty", "\n", false},
                                           AnswerCase{"EndOfInput", "", false}, AnswerCase{"Yes", "yes\n", false},
                                           AnswerCase{"No", "n\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uninstall, RemovesServiceLinkAndProgramButKeepsPersonas) {
    std::string output;
    ASSERT_EQ(answer("y\n", &output), 0);
    const std::string data = (host.home / ".orvanta").string();
    EXPECT_EQ(output,
              "\nThis will:\n"
              "  - Stop and remove the Orvanta service\n"
              "  - Remove the orvanta CLI\n"
              "  - Delete the installed code at " +
                  installed_program(host).string() +
                  "\n\n"
                  "Your persona data at ~/.orvanta will NOT be touched.\n\n"
                  "Continue? [y/N] \n"
                  "Stopping and removing service...\n"
                  "Removing CLI...\n\n"
                  "Orvanta has been uninstalled.\n\n"
                  "Your persona data is preserved at:\n  " +
                  data + "\n\nTo delete it permanently:\n  rm -rf " + data + "\n");
    EXPECT_EQ(stubs.calls(),
              (std::vector<std::string>{"systemctl\t--user\tstop\torvanta", "systemctl\t--user\tdisable\torvanta",
                                        "systemctl\t--user\tdaemon-reload"}));
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::is_symlink(command_link(host)));
    EXPECT_FALSE(fs::exists(installed_program(host)));
    EXPECT_EQ(testing::slurp(persona_file), "{}");
}

TEST_F(Uninstall, FailingToolsDoNotStopIt) {
    stubs.fail("systemctl", 5, "Unit orvanta.service not loaded.");
    std::string output;
    ASSERT_EQ(answer("y\n", &output), 0);
    EXPECT_EQ(output.find("Error"), std::string::npos);
    EXPECT_FALSE(fs::exists(installed_program(host)));
}

TEST_F(Uninstall, WithoutPersonaDataThereIsNoDeletionHint) {
    fs::remove_all(host.home / ".orvanta");
    std::string output;
    ASSERT_EQ(answer("y\n", &output), 0);
    EXPECT_TRUE(output.ends_with("Orvanta has been uninstalled.\n\n")) << output;
}

TEST_F(Uninstall, AProgramThatCannotBeRemovedLeavesEverythingInPlace) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write anywhere";
    }
    fs::permissions(host.home / ".orvanta", fs::perms::owner_write, fs::perm_options::remove);
    std::string output;
    EXPECT_EQ(answer("y\n", &output), 1);
    fs::permissions(host.home / ".orvanta", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(output.ends_with("Cannot remove " + installed_program(host).string() +
                                 ": permission denied. Nothing was changed.\n"))
        << output;
    EXPECT_TRUE(untouched());
}

TEST_F(Uninstall, OnMacOSTheAgentAndItsLogGo) {
    host.platform = Platform::MacOS;
    testing::spit(launchd_plist_path(host), "<plist/>");
    testing::spit(launchd_log_path(host), "log");
    ASSERT_EQ(answer("y\n"), 0);
    EXPECT_EQ(stubs.calls(), std::vector<std::string>{"launchctl\tbootout\tgui/501/ai.orvanta.orvanta"});
    EXPECT_FALSE(fs::exists(launchd_plist_path(host)));
    EXPECT_FALSE(fs::exists(launchd_log_path(host)));
}

// Windows will not delete a running program: the installed code is left to a detached interpreter that deletes it
// once this process has ended, so it is still there when uninstall returns.
TEST_F(Uninstall, OnWindowsTheTaskAndThePathEntryGoAndTheCodeIsDeletedAfterward) {
    host.platform = Platform::Windows;
    std::string output;
    ASSERT_EQ(answer("y\n", &output), 0);
    EXPECT_TRUE(fs::exists(installed_program(host) / "bin" / "orvanta"));
    std::vector<std::string> calls = stubs.calls();
    for (int waited = 0; calls.size() < 3 && waited < 100; ++waited) {  // the interpreter is not waited for
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        calls = stubs.calls();
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0],
              "powershell\t-Command\tStop-ScheduledTask -TaskName Orvanta -ErrorAction SilentlyContinue; "
              "Unregister-ScheduledTask -TaskName Orvanta -Confirm:$false -ErrorAction SilentlyContinue");
    EXPECT_EQ(calls[1], "powershell\t-Command\t" + path_removal(host.root / "bin"));
    EXPECT_EQ(calls[2], "cmd\t/c\t" + delayed_removal(installed_program(host)));
    EXPECT_TRUE(output.ends_with("  Remove-Item -Recurse -Force " + (host.home / ".orvanta").string() + "\n"));
}

TEST_F(Uninstall, OnWindowsAnInterpreterThatCannotStartIsReportedWithTheManualStep) {
    host.platform = Platform::Windows;
    const testing::ScopedEnv no_programs("PATH", (host.home / "no-programs").string());
    std::string output;
    EXPECT_EQ(answer("y\n", &output), 1);
    EXPECT_TRUE(fs::exists(installed_program(host) / "bin" / "orvanta"));
    EXPECT_TRUE(output.ends_with("Delete it manually: Remove-Item -Recurse -Force '" +
                                 installed_program(host).string() + "'\n"))
        << output;
}

TEST(DelayedRemoval, PausesThenDeletesTheQuotedDirectoryQuietly) {
    EXPECT_EQ(delayed_removal("C:\\Users\\Ada Lovelace\\.orvanta\\source"),
              "ping 127.0.0.1 -n 3 >nul & rmdir /s /q \"C:\\Users\\Ada Lovelace\\.orvanta\\source\"");
}

TEST(PathRemoval, QuotesTheDirectoryForPowerShell) {
    EXPECT_EQ(path_removal("C:\\Users\\O'Neil\\bin"),
              "[Environment]::SetEnvironmentVariable('Path', ((([Environment]::GetEnvironmentVariable('Path', "
              "'User')) -split ';') | Where-Object { $_ -ne 'C:\\Users\\O''Neil\\bin' }) -join ';', 'User')");
}

}  // namespace
}  // namespace orvanta::cli
