#include "platform/os.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "runtime/errors.hpp"
#include "runtime/utf8.hpp"
#include "support/file_text.hpp"
#include "support/run_coro.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta {
namespace {

using testing::slurp;
using testing::spit;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvanta::testing::run_coro;

// A shell command run by the test itself; its standard output.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, got);
    }
    const int rc = ::pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return output;
}

// Whether `pid` is a live process (neither gone nor a zombie awaiting its parent).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (text.empty() || close == std::string::npos || close + 2 >= text.size()) {
        return false;
    }
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// Field `index` (1-based, as in proc(5)) of /proc/{pid}/stat, or -1.
long stat_field(pid_t pid, int index) {
    std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= index; ++i) {
        rest >> field;
    }
    return std::stol(field);
}

// Waits (up to five seconds) until `path` exists and holds a complete line.
std::string wait_for_line(const fs::path& path) {
    for (int i = 0; i < 500; ++i) {
        std::string text = slurp(path);
        if (!text.empty() && text.back() == '\n') {
            return text;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Platform name and hardware facts

struct SystemCase {
    const char* name;
    const char* system;
    std::optional<std::string> expected;
};

class SupportedName : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SupportedName, MapsTheSystemName) { EXPECT_EQ(os::supported_name(GetParam().system), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Os, SupportedName,
                         ::testing::Values(SystemCase{"linux", "Linux", "linux"}, SystemCase{"darwin", "Darwin", "mac"},
                                           SystemCase{"windows", "Windows", "windows"},
                                           SystemCase{"lower_case", "linux", "linux"},
                                           SystemCase{"freebsd", "FreeBSD", std::nullopt},
                                           SystemCase{"empty", "", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OsFacts, ThisSystemIsLinux) { EXPECT_EQ(os::get_supported(), "linux"); }

TEST(OsFacts, OsNameIsSystemAndRelease) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(os::os_name(), std::string(names.sysname) + " " + names.release);
}

TEST(OsFacts, RamComesFromMeminfo) {
    const double ram = os::ram_gb();
    EXPECT_GT(ram, 0.0);
    EXPECT_EQ(ram, os::detail::meminfo_gb(slurp("/proc/meminfo")));
}

TEST(OsFacts, CpuNameIsReadable) {
    const std::string name = os::cpu_name();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name, os::detail::cpuinfo_name(slurp("/proc/cpuinfo")));
}

TEST(OsFacts, GpuVramIsAbsentOrPositive) {
    const auto vram = os::gpu_vram_gb();  // no CUDA device here; never raises
    if (vram) {
        EXPECT_GT(*vram, 0.0);
    }
}

struct MeminfoCase {
    const char* name;
    const char* text;
    double expected;
};

class Meminfo : public ::testing::TestWithParam<MeminfoCase> {};

TEST_P(Meminfo, ConvertsKibToGib) { EXPECT_DOUBLE_EQ(os::detail::meminfo_gb(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Os, Meminfo,
    ::testing::Values(MeminfoCase{"sixteen_gib_is_16_0", "MemTotal:       16777216 kB\nMemFree: 1 kB\n", 16.0},
                      MeminfoCase{"rounded_to_one_decimal", "MemFree: 5 kB\nMemTotal: 8000000 kB\n", 7.6},
                      MeminfoCase{"no_memtotal_line", "MemFree: 5 kB\n", 0.0},
                      MeminfoCase{"unreadable_value", "MemTotal: lots\n", 0.0}, MeminfoCase{"empty", "", 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

struct CpuinfoCase {
    const char* name;
    const char* text;
    const char* expected;
};

class Cpuinfo : public ::testing::TestWithParam<CpuinfoCase> {};

TEST_P(Cpuinfo, TakesTheFirstModelName) { EXPECT_EQ(os::detail::cpuinfo_name(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Os, Cpuinfo,
    ::testing::Values(CpuinfoCase{"first_model_name",
                                  "processor\t: 0\nmodel name\t:  AMD EPYC 7B13  \nmodel name\t: other\n",
                                  "AMD EPYC 7B13"},
                      CpuinfoCase{"value_keeps_later_colons", "model name : Chip: v2\n", "Chip: v2"},
                      CpuinfoCase{"no_model_name", "processor\t: 0\nBogoMIPS\t: 50.00\n", "Unknown"},
                      CpuinfoCase{"empty", "", "Unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf8Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> expected;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, FindsTheFirstInvalidByte) { EXPECT_EQ(invalid_utf8_offset(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Os, Utf8,
                         ::testing::Values(Utf8Case{"empty", "", std::nullopt}, Utf8Case{"ascii", "abc", std::nullopt},
                                           Utf8Case{"two_bytes", "caf\xC3\xA9", std::nullopt},
                                           Utf8Case{"three_bytes", "\xE2\x82\xAC", std::nullopt},
                                           Utf8Case{"four_bytes", "\xF0\x9F\x98\x80", std::nullopt},
                                           Utf8Case{"stray_byte", "ab\xFF", 2}, Utf8Case{"overlong", "\xC0\xAF", 0},
                                           Utf8Case{"surrogate", "x\xED\xA0\x80", 1},
                                           Utf8Case{"beyond_unicode", "\xF4\x90\x80\x80", 0},
                                           Utf8Case{"truncated", "ab\xE2\x82", 2},
                                           Utf8Case{"bad_continuation", "\xE2\x28\xA1", 0},
                                           // ASCII is skipped eight bytes at a time: faults inside and after such runs
                                           Utf8Case{"stray_inside_first_word", "abcdefg\xFFhijklmnop", 7},
                                           Utf8Case{"stray_after_words", "0123456789abcdefg\xFF", 17},
                                           Utf8Case{"valid_between_words",
                                                    "0123456789abcdef\xC3\xA9"
                                                    "012345678",
                                                    std::nullopt},
                                           Utf8Case{"truncated_after_words", "0123456789abcdef\xE2\x82", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Free ports

// A listening IPv4 socket on 127.0.0.1:port, or none when the port is taken.
std::optional<asio::ip::tcp::acceptor> hold_port(asio::io_context& io, int port) {
    asio::ip::tcp::acceptor socket(io);
    boost::system::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    socket.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) {
        return std::nullopt;
    }
    socket.listen(asio::socket_base::max_listen_connections, ec);
    return std::move(socket);
}

// Holds `count` consecutive ports from a random base and leaves the next `free_after` ports free.
std::pair<int, std::vector<asio::ip::tcp::acceptor>> hold_ports(asio::io_context& io, int count, int free_after) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = std::uniform_int_distribution<int>(20000, 60000)(random);
        std::vector<asio::ip::tcp::acceptor> held;
        for (int i = 0; i < count; ++i) {
            auto socket = hold_port(io, base + i);
            if (!socket) {
                break;
            }
            held.push_back(std::move(*socket));
        }
        bool free = static_cast<int>(held.size()) == count;
        for (int i = 0; free && i < free_after; ++i) {
            free = hold_port(io, base + count + i).has_value();  // released again at once
        }
        if (free) {
            return {base, std::move(held)};
        }
    }
    throw std::runtime_error("no run of free ports found");
}

TEST(FindFreePort, SkipsTakenPorts) {
    asio::io_context io;
    auto [base, held] = hold_ports(io, 2, 1);
    EXPECT_EQ(os::find_free_port("127.0.0.1", base), base + 2);
}

TEST(FindFreePort, ReturnsTheStartWhenItIsFree) {
    asio::io_context io;
    auto [base, held] = hold_ports(io, 0, 1);
    EXPECT_EQ(os::find_free_port("127.0.0.1", base), base);
    EXPECT_EQ(os::find_free_port("localhost", base), base);
}

TEST(FindFreePort, APortLeftInTimeWaitIsFreeAgain) {
    asio::io_context io;
    auto [base, held] = hold_ports(io, 0, 1);
    {
        asio::ip::tcp::acceptor server(io);
        server.open(asio::ip::tcp::v4());
        server.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        server.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(base)});
        server.listen();
        asio::ip::tcp::socket client(io);
        client.connect(server.local_endpoint());
        asio::ip::tcp::socket accepted = server.accept();
        accepted.close();  // the side that closes first keeps the port in TIME_WAIT
        char byte;
        boost::system::error_code eof;
        client.read_some(asio::buffer(&byte, 1), eof);
    }
    EXPECT_EQ(os::find_free_port("127.0.0.1", base), base);
}

TEST(FindFreePort, FailsWhenAllAttemptsAreTaken) {
    asio::io_context io;
    auto [base, held] = hold_ports(io, 20, 0);
    try {
        os::find_free_port("127.0.0.1", base);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No free port in " + std::to_string(base) + ".." + std::to_string(base + 19) + " on 127.0.0.1");
    }
    try {
        os::find_free_port("127.0.0.1", base, 3);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No free port in " + std::to_string(base) + ".." + std::to_string(base + 2) + " on 127.0.0.1");
    }
}

// ---------------------------------------------------------------------------
// Programs

struct InstalledCase {
    const char* name;
    std::string program;
    bool expected;
};

class IsInstalled : public ::testing::TestWithParam<InstalledCase> {};

TEST_P(IsInstalled, SearchesTheExecutablePath) {
    asio::io_context io;
    EXPECT_EQ(run_coro(io, os::is_installed(GetParam().program)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Os, IsInstalled,
                         ::testing::Values(InstalledCase{"shell_on_path", "sh", true},
                                           InstalledCase{"absolute_path", "/bin/sh", true},
                                           InstalledCase{"missing_program", "orvanta-no-such-program", false},
                                           InstalledCase{"empty_name", "", false},
                                           InstalledCase{"directory", "/tmp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsInstalledMore, NeedsTheExecutableBitAndLooksAlongThePath) {
    testing::ScratchDir dir{"orvanta-os"};
    spit(dir.path() / "orvanta-tool", "#!/bin/sh\n");
    spit(dir.path() / "orvanta-data", "#!/bin/sh\n");
    fs::permissions(dir.path() / "orvanta-tool", fs::perms::owner_all);
    fs::permissions(dir.path() / "orvanta-data", fs::perms::owner_read | fs::perms::owner_write);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ("/nonexistent::" + dir.path().string() + ":" + old_path).c_str(), 1);
    asio::io_context io;
    EXPECT_TRUE(run_coro(io, os::is_installed("orvanta-tool")));
    EXPECT_FALSE(run_coro(io, os::is_installed("orvanta-data")));
    EXPECT_FALSE(run_coro(io, os::is_installed((dir.path() / "orvanta-data").string())));
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(run_coro(io, os::is_installed("orvanta-tool")));
}

struct ExecuteCase {
    const char* name;
    const char* command;
    int code;
    std::string output;
};

class Execute : public ::testing::TestWithParam<ExecuteCase> {};

TEST_P(Execute, ReturnsTheCodeAndTheTrimmedStream) {
    asio::io_context io;
    const auto result = run_coro(io, os::execute(GetParam().command));
    EXPECT_EQ(result.exit_code, GetParam().code);
    EXPECT_EQ(result.output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Os, Execute,
    ::testing::Values(
        ExecuteCase{"success_returns_standard_output_only", "echo out; echo err >&2", 0, "out"},
        ExecuteCase{"failure_returns_trimmed_standard_error", "echo out; echo '  bad thing  ' >&2; exit 2", 2,
                    "bad thing"},
        ExecuteCase{"output_is_trimmed", "printf '  \\n hello world \\n\\n'", 0, "hello world"},
        ExecuteCase{"utf8_output", "printf 'caf\\303\\251 \\342\\230\\203'", 0, "caf\xC3\xA9 \xE2\x98\x83"},
        ExecuteCase{"invalid_stdout_ignored_on_failure", "printf '\\377'; echo bad >&2; exit 1", 1, "bad"},
        ExecuteCase{"empty_standard_input", "cat", 0, ""},
        ExecuteCase{"shell_features", "x=4; echo $((x * 2)) | tr 8 9", 0, "9"},
        ExecuteCase{"killed_by_signal", "kill -9 $$", -9, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecuteMore, MissingCommandFailsWithTheShellsMessage) {
    asio::io_context io;
    const auto result = run_coro(io, os::execute("orvanta-no-such-command --flag"));
    EXPECT_EQ(result.exit_code, 127);
    EXPECT_NE(result.output.find("not found"), std::string::npos) << result.output;
}

TEST(ExecuteMore, InvalidUtf8OutputFailsTheCall) {
    asio::io_context io;
    try {
        run_coro(io, os::execute("printf 'ok\\377'"));
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << e.what();
    }
}

TEST(ExecuteMore, LargeOutputOnBothStreamsIsCapturedWhole) {
    asio::io_context io;
    const auto result =
        run_coro(io, os::execute("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, std::string(1000000, 'o'));
}

TEST(ExecuteMore, SeveralRunAtOnceWithoutBlockingTheLoop) {
    testing::ScratchDir dir{"orvanta-os"};
    const auto flag = dir.path() / "flag";
    asio::io_context io;
    std::optional<os::CommandResult> waiter;
    std::optional<os::CommandResult> setter;
    int ticks_while_waiting = 0;
    // The first command only ends once the second has run: they must run at once.
    asio::co_spawn(io, os::execute("while [ ! -e '" + flag.string() + "' ]; do sleep 0.01; done; echo waited"),
                   [&](std::exception_ptr e, os::CommandResult r) {
                       ASSERT_FALSE(e);
                       waiter = r;
                   });
    asio::co_spawn(io, os::execute("sleep 0.2; touch '" + flag.string() + "'; echo set"),
                   [&](std::exception_ptr e, os::CommandResult r) {
                       ASSERT_FALSE(e);
                       setter = r;
                   });
    // A timer on the same loop keeps firing while the children run.
    asio::steady_timer tick(io);
    std::function<void()> schedule = [&] {
        tick.expires_after(10ms);
        tick.async_wait([&](boost::system::error_code ec) {
            if (ec || waiter) {
                return;
            }
            ++ticks_while_waiting;
            schedule();
        });
    };
    schedule();
    run_loop(io);
    ASSERT_TRUE(waiter && setter);
    EXPECT_EQ(*waiter, (os::CommandResult{0, "waited"}));
    EXPECT_EQ(*setter, (os::CommandResult{0, "set"}));
    EXPECT_GE(ticks_while_waiting, 5);
}

// Cancellation: with the exit watched through a pidfd and through the watcher thread.
class ExecuteCancel : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { os::detail::allow_pidfd(GetParam()); }
    void TearDown() override { os::detail::allow_pidfd(true); }
};

TEST_P(ExecuteCancel, TerminalCancellationKillsAndReapsTheChild) {
    testing::ScratchDir dir{"orvanta-os"};
    const auto shell_pid_file = dir.path() / "shell";
    const auto background_pid_file = dir.path() / "background";
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool completed = false;
    const std::string command = "sleep 60 & echo $! > '" + background_pid_file.string() + "'; echo $$ > '" +
                                shell_pid_file.string() + "'; wait; echo finished";
    asio::co_spawn(io, os::execute(command),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, os::CommandResult) {
                       failure = e;
                       completed = true;
                   }));
    // Cancel once the command has started its background child.
    asio::steady_timer poll(io);
    int polls = 0;
    std::function<void()> wait_then_cancel = [&] {
        poll.expires_after(10ms);
        poll.async_wait([&](boost::system::error_code) {
            const bool started = !slurp(shell_pid_file).empty() && !slurp(background_pid_file).empty();
            if (started || ++polls > 500) {
                cancel.emit(asio::cancellation_type::terminal);
                return;
            }
            wait_then_cancel();
        });
    };
    wait_then_cancel();
    const auto began = std::chrono::steady_clock::now();
    run_loop(io);  // returns once nothing is pending, the reaping of the killed child included
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);

    ASSERT_TRUE(completed);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    const pid_t shell_pid = std::stoi(slurp(shell_pid_file));
    const pid_t background_pid = std::stoi(slurp(background_pid_file));
    // The shell is gone and reaped: it is no child of ours any more.
    errno = 0;
    EXPECT_EQ(::waitpid(shell_pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(alive(shell_pid));
    // What it started in its process group was killed with it.
    for (int i = 0; i < 200 && alive(background_pid); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(alive(background_pid));
}

TEST_P(ExecuteCancel, CompletesNormallyWithEitherExitWatcher) {
    asio::io_context io;
    EXPECT_EQ(run_coro(io, os::execute("sleep 0.05; echo done")), (os::CommandResult{0, "done"}));
}

INSTANTIATE_TEST_SUITE_P(Os, ExecuteCancel, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "pidfd" : "watcher_thread"); });

TEST(Run, ReturnsStartedAtOnceAndDetachesInANewSession) {
    testing::ScratchDir dir{"orvanta-os"};
    const auto pid_file = dir.path() / "pid";
    asio::io_context io;
    const auto began = std::chrono::steady_clock::now();
    const auto result = run_coro(io, os::run("echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
                                             ".tmp' '" + pid_file.string() + "'; exec sleep 60"));
    EXPECT_EQ(result, (os::CommandResult{0, "Started"}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // the loop did not wait for the program

    const std::string line = wait_for_line(pid_file);
    ASSERT_FALSE(line.empty());
    const pid_t pid = std::stoi(line);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(stat_field(pid, 6), pid);  // session leader of a new session
    EXPECT_NE(stat_field(pid, 6), static_cast<long>(::getsid(0)));
    EXPECT_EQ(stat_field(pid, 7), 0);  // no controlling terminal

    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(pid)); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the detached child was not reaped";
}

TEST(Run, StartsEvenAMissingCommand) {
    asio::io_context io;
    EXPECT_EQ(run_coro(io, os::run("orvanta-no-such-command")), (os::CommandResult{0, "Started"}));
}

TEST(RunProgram, PassesArgumentsWithoutAShellAndFeedsStandardInput) {
    asio::io_context io;
    const auto result = run_coro(io, os::run_program({"sh", "-c", "printf '%s|' \"$@\"; cat", "sh", "a b", "$HOME;"},
                                                     std::string("from stdin")));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "a b|$HOME;|from stdin");
}

// A listening socket, like the dashboard's, is not opened close-on-exec. A program run from the daemon must not
// inherit it: one left running (detached) would hold the daemon's port after the daemon has gone.
TEST(RunProgram, InheritsNoDescriptorBeyondItsStandardStreams) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string probe =
        "test -e /proc/$$/fd/" + std::to_string(listener.native_handle()) + " && echo inherited || echo closed";
    EXPECT_EQ(run_coro(io, os::run_program({"sh", "-c", probe})).out, "closed\n");
    EXPECT_EQ(run_coro(io, os::execute(probe)).output, "closed");
}

TEST(RunProgram, InputIgnoredByTheChildIsNoError) {
    asio::io_context io;
    const auto result = run_coro(io, os::run_program({"true"}, std::string(1 << 20, 'x')));
    EXPECT_EQ(result.exit_code, 0);
}

TEST(RunProgram, MissingProgramCannotStart) {
    asio::io_context io;
    try {
        run_coro(io, os::run_program({"orvanta-no-such-program"}));
        FAIL() << "expected a failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

// ---------------------------------------------------------------------------
// Secret store with a stand-in secret-tool on the search path

int next_key_number() {
    static std::atomic<int> counter{0};
    return counter++;
}

std::string unique_key(const char* stem) {
    return std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next_key_number());
}

class FakeSecretTool : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path script = dir.path() / "secret-tool";
        const std::string d = dir.path().string();
        spit(script,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$*\" >> '" +
                 d +
                 "/calls'\n"
                 "if [ \"$1\" = store ]; then cat > '" +
                 d + "/stdin'; exit $(cat '" + d +
                 "/store_exit' 2>/dev/null || echo 0); fi\n"
                 "cat '" +
                 d +
                 "/lookup_out' 2>/dev/null\n"
                 "cat '" +
                 d +
                 "/lookup_err' >&2 2>/dev/null\n"
                 "exit $(cat '" +
                 d + "/lookup_exit' 2>/dev/null || echo 0)\n");
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        old_path = path ? path : "";
        ::setenv("PATH", (d + ":" + old_path).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(dir.path() / "calls"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    testing::ScratchDir dir{"orvanta-os"};
    std::string old_path;
    asio::io_context io;
};

TEST_F(FakeSecretTool, StoreFeedsTheValueOnStandardInputNeverTheCommandLine) {
    const std::string key = unique_key("persona");
    const std::string value = "alpha bravo charlie \xE2\x98\x83";
    run_coro(io, os::store_secret(key, value));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], "store --label orvanta:" + key + " application orvanta key " + key);
    EXPECT_EQ(slurp(dir.path() / "stdin"), value);
}

TEST_F(FakeSecretTool, RetrieveAfterStoreAnswersFromTheCache) {
    const std::string key = unique_key("cached");
    run_coro(io, os::store_secret(key, "phrase one"));
    spit(dir.path() / "lookup_out", "something else\n");
    EXPECT_EQ(run_coro(io, os::retrieve_secret(key)), "phrase one");
    EXPECT_EQ(calls().size(), 1u);  // the store was not asked
}

TEST_F(FakeSecretTool, RetrieveAsksTheStoreAndTrimsWithoutCaching) {
    const std::string key = unique_key("lookup");
    spit(dir.path() / "lookup_out", "  the phrase \n");
    EXPECT_EQ(run_coro(io, os::retrieve_secret(key)), "the phrase");
    EXPECT_EQ(run_coro(io, os::retrieve_secret(key)), "the phrase");
    ASSERT_EQ(calls().size(), 2u);  // retrieved values are not cached
    EXPECT_EQ(calls()[0], "lookup application orvanta key " + key);
}

TEST_F(FakeSecretTool, EmptyLookupIsSecretNotFound) {
    const std::string key = unique_key("empty");
    spit(dir.path() / "lookup_out", " \n");
    try {
        run_coro(io, os::retrieve_secret(key));
        FAIL() << "expected a failure";
    } catch (const SecretStorageError& e) {
        EXPECT_EQ(std::string(e.what()), "Secret not found: " + key);
    }
}

TEST_F(FakeSecretTool, FailingLookupRaisesWithTheToolsError) {
    const std::string key = unique_key("failing");
    spit(dir.path() / "lookup_out", "ignored");
    spit(dir.path() / "lookup_err", "Cannot autolaunch D-Bus without X11 $DISPLAY\n");
    spit(dir.path() / "lookup_exit", "1");
    try {
        run_coro(io, os::retrieve_secret(key));
        FAIL() << "expected a failure";
    } catch (const SecretStorageError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "secret-tool lookup failed with exit code 1: Cannot autolaunch D-Bus without X11 $DISPLAY");
    }
}

TEST_F(FakeSecretTool, FailingStoreRaisesButTheValueStaysCached) {
    const std::string key = unique_key("locked");
    spit(dir.path() / "store_exit", "1");
    EXPECT_THROW(run_coro(io, os::store_secret(key, "cached anyway")), SecretStorageError);
    EXPECT_EQ(run_coro(io, os::retrieve_secret(key)), "cached anyway");
}

TEST_F(FakeSecretTool, MissingSecretToolIsASecretStorageError) {
    ::setenv("PATH", dir.path().string().c_str(), 1);
    fs::remove(dir.path() / "secret-tool");
    try {
        run_coro(io, os::retrieve_secret(unique_key("missing")));
        FAIL() << "expected a failure";
    } catch (const SecretStorageError& e) {
        EXPECT_EQ(std::string(e.what()), "secret-tool could not be started: No such file or directory");
    }
}

// ---------------------------------------------------------------------------
// Secret store against the real Secret Service (gnome-keyring on a private
// D-Bus session under scripts/test.sh; skipped elsewhere without one)

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Why the Secret Service cannot be used here, or empty when it can.
std::string keyring_problem() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        return "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
    }
    int status = 0;
    shell("command -v secret-tool >/dev/null", &status);
    if (status != 0) {
        return "secret-tool is not installed";
    }
    // A key of this process's own: test processes probe at the same time.
    const std::string entry = "application orvanta-test-probe key probe-" + std::to_string(::getpid());
    shell("printf probe | timeout 20 secret-tool store --label orvanta-test-probe " + entry + " 2>/dev/null", &status);
    const std::string found = shell("timeout 20 secret-tool lookup " + entry + " 2>/dev/null");
    shell("timeout 20 secret-tool clear " + entry + " 2>/dev/null");
    if (status != 0 || found != "probe") {
        return "the Secret Service did not store and return a probe secret (is the keyring unlocked?)";
    }
    return {};
}

class RealKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        static const std::string problem = keyring_problem();
        if (!problem.empty()) {
            if (std::getenv("ORVANTA_REQUIRE_KEYRING") != nullptr) {
                FAIL() << "ORVANTA_REQUIRE_KEYRING is set but " << problem;
            }
            GTEST_SKIP() << "Secret Service unavailable: " << problem
                         << "; scripts/test.sh runs these tests on a private D-Bus session with gnome-keyring";
        }
    }
    void TearDown() override {
        for (const auto& key : keys) {
            shell("timeout 20 secret-tool clear application orvanta key " + quoted(key) + " 2>/dev/null");
        }
    }
    std::string key(const char* stem) {
        keys.push_back(unique_key(stem));
        return keys.back();
    }
    static std::string lookup(const std::string& key) {
        return shell("timeout 20 secret-tool lookup application orvanta key " + quoted(key) + " 2>/dev/null");
    }

    std::vector<std::string> keys;
    asio::io_context io;
};

TEST_F(RealKeyring, StoredSecretLandsInTheStore) {
    const std::string k = key("real-store");
    const std::string phrase = "abandon ability able about above absent absorb abstract \xE2\x98\x83";
    run_coro(io, os::store_secret(k, phrase));
    EXPECT_EQ(lookup(k), phrase);
    const std::string label = shell("timeout 20 secret-tool search application orvanta key " + quoted(k) + " 2>&1");
    EXPECT_NE(label.find("label = orvanta:" + k), std::string::npos) << label;
}

TEST_F(RealKeyring, StoringAgainReplacesTheSecret) {
    const std::string k = key("real-update");
    run_coro(io, os::store_secret(k, "first"));
    run_coro(io, os::store_secret(k, "second"));
    EXPECT_EQ(lookup(k), "second");
}

TEST_F(RealKeyring, RetrievesWhatTheStoreHolds) {
    const std::string k = key("real-retrieve");
    int status = 0;
    shell("printf 'from the store' | timeout 20 secret-tool store --label x application orvanta key " + quoted(k),
          &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(run_coro(io, os::retrieve_secret(k)), "from the store");
    // Not cached: once the entry is gone, retrieval fails.
    shell("timeout 20 secret-tool clear application orvanta key " + quoted(k));
    EXPECT_THROW(run_coro(io, os::retrieve_secret(k)), SecretStorageError);
}

TEST_F(RealKeyring, MissingEntryIsAFailure) {
    EXPECT_THROW(run_coro(io, os::retrieve_secret(key("real-missing"))), SecretStorageError);
}

}  // namespace
}  // namespace orvanta
