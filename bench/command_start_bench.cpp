// How soon the command-line tool says something: `orvanta --help` and `orvanta env check` (against an engine address
// that refuses at once) from process start to the first byte on standard output, over repeated runs.
// Usage: command_start_bench [runs] [program]   (default 30 runs of the orvanta built beside it)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from spawning `args` to the first byte it writes on standard output.
double first_output_ms(std::vector<std::string> args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const auto started = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    char byte = 0;
    const ssize_t got = ::read(pipe_fds[0], &byte, 1);
    const auto first = Clock::now();
    char rest[4096];
    while (::read(pipe_fds[0], rest, sizeof rest) > 0) {
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != 1) {
        std::fprintf(stderr, "%s printed nothing\n", args[1].c_str());
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(first - started).count();
}

void report(const char* name, const std::vector<std::string>& args, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        times.push_back(first_output_ms(args));
    }
    std::sort(times.begin(), times.end());
    std::printf("%-28s median %6.1f ms   min %6.1f ms   max %6.1f ms   (%d runs, goal < 20 ms)\n", name,
                times[times.size() / 2], times.front(), times.back(), runs);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::filesystem::path home = std::filesystem::temp_directory_path() / "orvanta-command-start-bench";
    std::filesystem::create_directories(home);
    ::setenv("ORVANTA_HOME", (home / "personas").c_str(), 1);
    ::setenv("LOGS_DIR", (home / "logs").c_str(), 1);
    ::setenv("OLLAMA_BASE_URL", "http://127.0.0.1:9", 1);  // the discard port: refused at once
    const std::string program = argc > 2 ? argv[2] : ORVANTA_BINARY;
    report("orvanta --help", {program, "--help"}, runs);
    report("orvanta env check --model m", {program, "env", "check", "--model", "m"}, runs);
    std::filesystem::remove_all(home);
}
