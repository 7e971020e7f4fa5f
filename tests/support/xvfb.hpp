#pragma once
// A real X server for tests: Xvfb on a display number it picks itself (-displayfd, so two tests never race for one),
// with one screen of the given size; stopped when the object goes.
//
//     if (!testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
//     const testing::Xvfb server(1280, 800);
//     ... DISPLAY=server.display() ...

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_environment.hpp"

extern char** environ;

namespace orvanta::testing {

// Whether an executable called `program` is in a directory of PATH.
inline bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return false;
}

class Xvfb {
public:
    // Starts Xvfb from PATH and waits up to ten seconds for it to name its display; throws std::runtime_error when
    // it cannot start or names none.
    Xvfb(int width, int height) {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("Xvfb: cannot make a pipe");
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addclose(&actions, ready[0]);
        ::posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        // Without -noreset the server starts over when its last client leaves.
        std::vector<std::string> args{"Xvfb", "-displayfd", "3",   "-screen", "0",
                                      screen, "-nolisten",  "tcp", "-noreset"};
        std::vector<char*> argv = pointers_to(args);
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            ::close(ready[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start Xvfb");
        }
        std::string number;
        pollfd wait{ready[0], POLLIN, 0};
        char c = 0;
        while (::poll(&wait, 1, 10000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(ready[0]);
        if (number.empty()) {
            stop();
            throw std::runtime_error("Xvfb did not name its display");
        }
        display_ = ":" + number;
    }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

private:
    void stop() { stop_child(pid_); }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace orvanta::testing
