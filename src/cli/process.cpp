#include "cli/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace orvanta::cli {
namespace {

// argv as the spawn call wants it; the strings stay owned by the caller.
std::vector<char*> spawn_arguments(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return 1;
}

int wait_for(pid_t pid) {
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    return exit_status(wait_status);
}

// Reads both pipes until the child has closed them.
void drain(int out_fd, int err_fd, std::string& output, std::string& error) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&output, &error};
    int open = 2;
    std::array<char, 4096> buffer{};
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ToolResult run_captured(const std::vector<std::string>& argv) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return {127, "", std::strerror(errno)};
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int failure = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return {127, "", std::strerror(failure)};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    std::vector<char*> arguments = spawn_arguments(argv);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ToolResult result;
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return {127, "", argv[0] + ": " + std::strerror(spawned)};
    }
    drain(out_pipe[0], err_pipe[0], result.output, result.error);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.status = wait_for(pid);
    return result;
}

int run_attached(const std::vector<std::string>& argv) {
    // The terminal sends Ctrl-C to the whole foreground group: the child takes its default action, we take none.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGINT, &ignore, &previous);
    // The child must not inherit the ignored disposition.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> arguments = spawn_arguments(argv);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, arguments[0], nullptr, &attributes, arguments.data(), environ);
    posix_spawnattr_destroy(&attributes);
    int status = 127;
    if (spawned == 0) {
        status = wait_for(pid);
    } else {
        std::string message = argv[0] + ": " + std::strerror(spawned) + "\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
    }
    ::sigaction(SIGINT, &previous, nullptr);
    return status;
}

namespace {

// Starts `argv` with every stream on /dev/null, in a session of its own when `detached`; the pid, or -1.
pid_t spawn_quietly(const std::vector<std::string>& argv, bool detached) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (detached) {
        // Out of this terminal's session: closing the terminal or Ctrl-C after this process ended does not reach it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    std::vector<char*> arguments = spawn_arguments(argv);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

}  // namespace

int run_silently(const std::vector<std::string>& argv) {
    const pid_t pid = spawn_quietly(argv, false);
    return pid > 0 ? wait_for(pid) : 127;
}

bool start_detached(const std::vector<std::string>& argv) { return spawn_quietly(argv, true) > 0; }

}  // namespace orvanta::cli
