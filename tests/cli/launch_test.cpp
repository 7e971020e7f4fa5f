// The real programs: launch opens the dashboard once it answers, env checks and prepares models, the tool hands
// the serving commands to the serving program, and the install script refuses an installation root it cannot use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/env_command.hpp"
#include "cli/process.hpp"
#include "cli/stub_programs.hpp"
#include "platform/os.hpp"
#include "support/file_text.hpp"
#include "support/ollama_double.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace orvanta::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scratch home and data root for the program, the stand-in tools first on PATH.
class Program : public ::testing::Test {
protected:
    testing::ScratchDir scratch;
    testing::StubPrograms stubs{scratch.path() / "calls.log"};
    testing::ScopedEnv env;
    fs::path output = scratch.path() / "output.txt";

    void SetUp() override {
        env.set("HOME", scratch.path().string());
        env.set("ORVANTA_HOME", (scratch.path() / "personas").string());
        env.set("LOGS_DIR", (scratch.path() / "logs").string());
    }

    // Starts `program` with `args`, its output going to `output`.
    pid_t start(const std::vector<std::string>& args, const fs::path& program = ORVANTA_BINARY) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& argument : argv) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int failed = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            throw std::runtime_error("cannot start the program");
        }
        return pid;
    }

    static int wait_for(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Runs the program to its end; its exit status, with what it printed in `printed`.
    int run(const std::vector<std::string>& args, std::string& printed, const fs::path& program = ORVANTA_BINARY) {
        const int status = wait_for(start(args, program));
        printed = testing::slurp(output);
        return status;
    }

    // The stand-ins' calls once there are `count`, or what there is after `limit`.
    std::vector<std::string> calls_when(std::size_t count, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (stubs.calls().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return stubs.calls();
    }
};

// A listening socket holding a port of 127.0.0.1 for the test's length.
class BusyPort {
public:
    explicit BusyPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
    }
    ~BusyPort() { ::close(fd_); }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

TEST_F(Program, LaunchOpensTheDashboardOnceItAnswers) {
    const int port = os::find_free_port("127.0.0.1", 18720);
    const pid_t pid = start({"--port", std::to_string(port), "launch"});
    const std::vector<std::string> calls = calls_when(1);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 0) << testing::slurp(output);
    // The stand-in opener asked the address itself: the dashboard was up when the browser was opened.
    EXPECT_EQ(calls,
              std::vector<std::string>{"xdg-open\thttp://127.0.0.1:" + std::to_string(port) + "\tHTTP/1.1 200 OK"})
        << testing::slurp(output);
}

TEST_F(Program, LaunchMovesToTheNextFreePortAndSaysSo) {
    const int busy = os::find_free_port("127.0.0.1", 18760);
    const BusyPort held(busy);
    ASSERT_TRUE(held.bound());
    const pid_t pid = start({"--port", std::to_string(busy), "launch"});
    const std::vector<std::string> calls = calls_when(1);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 0);
    ASSERT_EQ(calls.size(), 1u);
    const std::string printed = testing::slurp(output);
    const std::size_t moved = printed.find("Port " + std::to_string(busy) + " was in use; using ");
    ASSERT_NE(moved, std::string::npos) << printed;
    const int port = std::stoi(printed.substr(printed.find("using ", moved) + 6));
    EXPECT_NE(port, busy);
    EXPECT_EQ(calls[0], "xdg-open\thttp://127.0.0.1:" + std::to_string(port) + "\tHTTP/1.1 200 OK");
}

TEST_F(Program, LaunchThatCannotStartNeverOpensTheBrowser) {
    std::string printed;
    // No free port anywhere in the range the daemon tries: the start fails at once.
    EXPECT_NE(run({"--host", "192.0.2.1", "launch"}, printed), 0);
    EXPECT_NE(printed.find("orvanta: "), std::string::npos) << printed;
    EXPECT_TRUE(stubs.calls().empty());
}

struct EnvCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* last_line;
    const char* shown_before = "";  // a line printed on the way
};

class EnvCommand : public Program, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvCommand, ReportsInOneLine) {
    const EnvCase& c = GetParam();
    testing::OllamaDouble engine(testing::OllamaScript{.models = {"llama3:latest"}});
    env.set("OLLAMA_BASE_URL", engine.url());
    // The engine counts as installed when an `ollama` program is on PATH.
    env.set("PATH", std::string(ORVANTA_DOUBLES_BIN_DIR) + ":" + std::getenv("PATH"));
    std::string printed;
    EXPECT_EQ(run(c.args, printed), c.status) << printed;
    ASSERT_FALSE(printed.empty());
    printed.pop_back();
    EXPECT_EQ(printed.substr(printed.rfind('\n') + 1), c.last_line) << printed;
    EXPECT_NE(printed.find(c.shown_before), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Actions, EnvCommand,
    ::testing::Values(EnvCase{"CheckHeldModel", {"env", "check", "--model", "llama3"}, 0, "Model 'llama3' is ready."},
                      EnvCase{"PrepareDefault", {"env", "prepare"}, 0, "Environment is ready. Model: llama3:latest"},
                      EnvCase{"PreparePulls",
                              {"env", "prepare", "--model", "phi3"},
                              0,
                              "Environment is ready. Model: phi3",
                              "Pulling phi3: success\n"},
                      EnvCase{"NoAction", {"env"}, 1, "Usage: orvanta env {check,prepare}"},
                      EnvCase{"CheckWithoutModel", {"env", "check"}, 2, "orvanta: error: --model is required"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, EnvCheckOfAMissingModelIsNotReady) {
    testing::OllamaDouble engine(testing::OllamaScript{.models = {}});
    env.set("OLLAMA_BASE_URL", engine.url());
    std::string printed;
    EXPECT_EQ(run({"env", "check", "--model", "ghost"}, printed), 1);
    EXPECT_EQ(printed.rfind("Not ready: ", 0), 0u) << printed;
}

TEST(PullProgress, ShowsEachStatusAndEachWholePercentOnce) {
    std::vector<std::string> lines;
    const Handler handler = pull_progress([&](const std::string& line) { lines.push_back(line); });
    const auto progress = [&](const char* status, std::optional<int> completed) {
        Details details{{"model", "phi3"}, {"status", status}};
        if (completed) {
            details.set("total", 200);
            details.set("completed", *completed);
        }
        handler->plain(make_signal(Kind::Message, "Model pull progress", std::move(details)));
    };
    progress("pulling manifest", std::nullopt);
    progress("pulling manifest", std::nullopt);
    progress("pulling abc", 0);
    progress("pulling abc", 1);
    progress("pulling abc", 2);
    progress("pulling abc", 200);
    progress("success", std::nullopt);
    handler->plain(make_signal(Kind::Message, "Said", Details{{"status", "other"}}));
    EXPECT_EQ(lines, (std::vector<std::string>{"Pulling phi3: pulling manifest", "Pulling phi3: pulling abc 0%",
                                               "Pulling phi3: pulling abc 1%", "Pulling phi3: pulling abc 100%",
                                               "Pulling phi3: success"}));
}

// The serving and environment programs beside the tool.
const fs::path kServer = fs::path(ORVANTA_BINARY).parent_path() / "orvanta-daemon";
const fs::path kEnv = fs::path(ORVANTA_BINARY).parent_path() / "orvanta-env";

TEST_F(Program, EachProgramStartsWithOnlyTheLibrariesItNeedsAtOnce) {
    // glibc's loader lists what a program loads, and runs nothing, when asked through its environment.
    env.set("LD_TRACE_LOADED_OBJECTS", "1");
    std::string tool;
    ASSERT_EQ(run({"--help"}, tool), 0);
    std::string server;
    ASSERT_EQ(run({"--help"}, server, kServer), 0);
    ASSERT_NE(tool.find("libc.so"), std::string::npos) << tool;
    for (const char* library :
         {"libcurl", "libvips", "libpango", "libcairo", "libX11", "libxlsxwriter", "libsystemd", "libmd4c"}) {
        EXPECT_EQ(tool.find(library), std::string::npos) << library << " is loaded by the tool:\n" << tool;
    }
    // The daemon opens the image library with the first picture and the PDF drawing with the first PDF, not at
    // every start.
    EXPECT_NE(server.find("libcurl"), std::string::npos) << "the check would not notice a library it looks for";
    for (const char* library : {"libvips", "libpango", "libcairo", "libfontconfig"}) {
        EXPECT_EQ(server.find(library), std::string::npos) << library << " is loaded by the daemon:\n" << server;
    }
}

TEST_F(Program, TheDaemonRunsInTheToolsPlace) {
    const int port = os::find_free_port("127.0.0.1", 20000 + static_cast<int>(::getpid() % 20000));
    const pid_t pid = start({"--port", std::to_string(port), "daemon"});
    // The same process becomes the serving program, so a service manager's or a pid file's process is the daemon.
    fs::path running;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (running.filename() != "orvanta-daemon" && std::chrono::steady_clock::now() < deadline) {
        std::error_code gone;
        running = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", gone);
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGTERM);
    wait_for(pid);
    EXPECT_EQ(running, kServer);
}

TEST_F(Program, EachProgramSaysWhatItCannotDo) {
    // The tool on its own still helps, and says why it cannot serve.
    const fs::path alone = scratch.path() / "bin" / "orvanta";
    fs::create_directories(alone.parent_path());
    fs::copy_file(ORVANTA_BINARY, alone);
    std::string printed;
    EXPECT_EQ(run({"--help"}, printed, alone), 0);
    EXPECT_NE(printed.find("Usage: orvanta"), std::string::npos) << printed;
    EXPECT_EQ(run({"daemon"}, printed, alone), 1);
    EXPECT_EQ(printed, "orvanta: cannot start " + (alone.parent_path() / "orvanta-daemon").string() +
                           ": No such file or directory\n");
    // The programs beside it run only their own commands.
    EXPECT_EQ(run({"env", "check", "--model", "phi3"}, printed, kServer), 2);
    EXPECT_EQ(printed, "orvanta: 'env' is a command of the orvanta tool, not of the serving program\n");
    EXPECT_EQ(run({"daemon"}, printed, kEnv), 2);
    EXPECT_EQ(printed, "orvanta: 'daemon' is a command of the orvanta tool, not of its environment program\n");
}

TEST_F(Program, InstallRefusesARootItCannotUse) {
    // ~/.orvanta taken by a file: nothing can be installed beneath it.
    testing::spit(scratch.path() / ".orvanta", "not a directory");
    const ToolResult result = run_captured({"bash", std::string(ORVANTA_SOURCE_DIR) + "/scripts/install.sh"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, "Cannot install Orvanta: " + (scratch.path() / ".orvanta").string() +
                                " exists and is not a directory.\n");
    EXPECT_FALSE(fs::exists(scratch.path() / ".local"));
}

}  // namespace
}  // namespace orvanta::cli
