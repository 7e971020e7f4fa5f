#include "platform/audio.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace orvanta::audio {

namespace {

namespace fs = std::filesystem;

// The transcoder program, built beside this library.
constexpr const char* kTranscoder = ORVANTA_TRANSCODER;

TranscodeError failure(const fs::path& source, const std::string& reason) {
    return TranscodeError(fmt::format("failed to transcode {} to mp3: {}", source.string(), reason));
}

}  // namespace

void convert_to_mp3(const fs::path& source, const fs::path& destination) {
    // The transcoder runs as a child process so that FFmpeg is never loaded into the daemon; its standard error
    // carries the reason of a failure.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        throw failure(source, std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
#if defined(__linux__)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // none of the daemon's sockets reach the transcoder
#endif
    std::string program = kTranscoder;
    std::string from = source.string();
    std::string to = destination.string();
    char* argv[] = {program.data(), from.data(), to.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(err[0]);
        throw failure(source, fmt::format("cannot start {}: {}", program, std::strerror(spawned)));
    }
    std::string reason;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(err[0], buffer, sizeof buffer);
        if (got > 0) {
            reason.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return;
    }
    if (!reason.empty()) {
        throw TranscodeError(reason);  // already "failed to transcode …"
    }
    throw failure(source, WIFSIGNALED(status)
                              ? fmt::format("the transcoder was killed by signal {}", WTERMSIG(status))
                              : fmt::format("the transcoder exited with status {}", WEXITSTATUS(status)));
}

}  // namespace orvanta::audio
