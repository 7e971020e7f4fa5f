#include "runtime/build_id.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "runtime/settings.hpp"
#include "runtime/text.hpp"

extern char** environ;

namespace orvanta {

CommandOutput run_captured(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           std::chrono::milliseconds limit) {
    CommandOutput result;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Nothing else of ours reaches git: it runs beside the daemon's start, while sockets are being opened (they are
    // not close-on-exec), and a listener it kept would hold the port the daemon is about to serve on.
#if defined(__linux__)
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    char buffer[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fd{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (timed_out) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timed_out && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

std::string compute_build_id(const std::filesystem::path& root, const std::optional<std::string>& package_version) {
    const CommandOutput git =
        run_captured({"git", "describe", "--always", "--dirty", "--tags"}, root, std::chrono::seconds(2));
    if (const std::string_view described = trim(git.out); git.status == 0 && !described.empty()) {
        return std::string(described);
    }
    if (package_version && !package_version->empty()) {
        return *package_version;
    }
    return "dev";
}

namespace {

const std::shared_future<std::string>& worked_out() {
    static const std::shared_future<std::string> id =
        std::async(std::launch::async, [] {
            return compute_build_id(installation_root(),
                                    ORVANTA_PACKAGED ? std::optional<std::string>(ORVANTA_VERSION) : std::nullopt);
        }).share();
    return id;
}

}  // namespace

void prepare_build_id() { worked_out(); }

const std::string& build_id() { return worked_out().get(); }

}  // namespace orvanta
