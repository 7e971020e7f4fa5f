#pragma once
// Operating-system services: the platform's name, hardware facts, a
// free port for the web server, program lookup, shell commands run as child
// processes that never block the event loop, and the system's secret store.
//
// Child processes are driven by the calling coroutine's Asio loop. Cancelling
// the awaiting coroutine (any cancellation type its awaited I/O honours, which
// includes terminal) kills the child and everything in its process group and
// reaps it; the operation then ends with operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::os {

namespace asio = boost::asio;

// The result pair of the tools `execute` and `run`: exit code and output text.
// A child ended by a signal reports the negated signal number.
struct CommandResult {
    int exit_code = 0;
    std::string output;
    bool operator==(const CommandResult&) const = default;
};

// A program run directly (no shell) with its raw output streams.
struct ProgramResult {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Instructions of the two tools, sent to the model exactly.
inline constexpr std::string_view execute_instruction =
    "Execute a command that completes on its own and return its output. Use for commands with a natural end: "
    "reading files, checking system state, installing packages, running scripts, querying services. Do not use for "
    "programs that keep running \xE2\x80\x94 use run instead.";
inline constexpr std::string_view run_instruction =
    "Start a program that keeps running. Use for GUI applications, services, or anything that should stay alive "
    "after this call returns. Output is not captured. Use execute afterward to check whether it is running or ready.";

// "linux", "mac" or "windows" for this system; none on any other.
std::optional<std::string> get_supported();
// The platform name for an operating system's own name, as uname reports it ("Linux", "Darwin", "Windows"),
// compared case-insensitively; none for others.
std::optional<std::string> supported_name(std::string_view system);

// System name and release joined by a space, e.g. "Linux 6.8.0".
std::string os_name();
// Total memory in GiB rounded to one decimal; 0.0 when it cannot be read.
double ram_gb();
// Total memory of CUDA device 0 in GiB rounded to one decimal; none without a usable device.
std::optional<double> gpu_vram_gb();
// The processor's model name; "Unknown" when it cannot be read.
std::string cpu_name();

// The first port in start .. start + attempts - 1 that a TCP (IPv4) socket can
// bind and listen on at `host` with SO_REUSEADDR, as a server does (the socket
// is closed again at once). Throws
// std::runtime_error "No free port in {start}..{last} on {host}" when none can.
int find_free_port(const std::string& host, int start, int attempts = 20);

// Whether `program` is found on the executable search path (or, when it
// contains a path separator, names an executable file).
asio::awaitable<bool> is_installed(std::string program);

// Runs `command` through the system shell ("powershell -Command" on Windows)
// and waits for its end. The output is standard output for exit code 0,
// otherwise standard error, trimmed. Output that is not valid UTF-8 throws
// std::runtime_error; an unsupported platform throws UnsupportedOS "Unsupported OS".
asio::awaitable<CommandResult> execute(std::string command);

// Starts `command` through the system shell in a new session, detached, with
// its streams discarded, and returns (0, "Started") at once.
asio::awaitable<CommandResult> run(std::string command);

// Runs `argv` directly (argv[0] looked up on the search path), writes `input`
// to its standard input (or gives it an empty one), and collects both output
// streams. Throws std::system_error when the program cannot be started.
asio::awaitable<ProgramResult> run_program(std::vector<std::string> argv,
                                           std::optional<std::string> input = std::nullopt);

// Runs `argv` directly (argv[0] looked up on the search path) with `input` on its standard input and its output
// streams discarded, waits for its end and answers its exit code. For programs that leave a process of theirs
// behind holding those streams, such as a clipboard owner. Throws std::system_error when the program cannot be
// started.
asio::awaitable<int> feed_program(std::vector<std::string> argv, std::string input);

// Synchronous forms for callers that are not coroutines on a loop: each runs on a private loop of its own and kills
// the child once `limit` has passed. None when the program cannot be started or did not end in time.
std::optional<ProgramResult> run_program_now(std::vector<std::string> argv, std::chrono::milliseconds limit,
                                             std::optional<std::string> input = std::nullopt);
std::optional<int> feed_program_now(std::vector<std::string> argv, std::string input, std::chrono::milliseconds limit);
// Whether `program` is found on the search path, as is_installed answers it.
bool installed_now(const std::string& program);

// Caches the secret and saves it in the system's secret store under service
// "orvanta:{key}", account "orvanta". The value never appears on a command line.
// Throws SecretStorageError when the store fails.
asio::awaitable<void> store_secret(std::string key, std::string value);

// The cached secret, or else the one in the system's secret store (not cached).
// Throws SecretStorageError when the store fails or has none ("Secret not found: {key}").
asio::awaitable<std::string> retrieve_secret(std::string key);

// Pure pieces, exposed for tests.
namespace detail {
// Total memory from the text of /proc/meminfo; 0.0 without a MemTotal line.
double meminfo_gb(std::string_view meminfo);
// The model name from the text of /proc/cpuinfo; "Unknown" without one.
std::string cpuinfo_name(std::string_view cpuinfo);
// `value` rounded to one decimal.
double round1(double value);
// Whether a child's end may be watched through a pidfd (Linux); without, a
// watcher thread blocked in waitid reports it (the way other systems work).
void allow_pidfd(bool allowed);
}  // namespace detail

}  // namespace orvanta::os
