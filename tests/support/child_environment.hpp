#pragma once
// The environment of a child process a test starts: this process's own, with some entries put in place of the
// inherited ones; and the end of such a child.

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvanta::testing {

// This process's environment without the entries `settings` ("NAME=value") name and those `drop` holds for, followed
// by `settings` in their order.
inline std::vector<std::string> environment_with(const std::vector<std::string>& settings,
                                                 const std::function<bool(std::string_view)>& drop = {}) {
    const auto replaced = [&](std::string_view entry) {
        if (drop && drop(entry)) {
            return true;
        }
        for (const std::string& setting : settings) {
            const std::size_t name = setting.find('=');
            if (name != std::string::npos &&
                entry.substr(0, name + 1) == std::string_view(setting).substr(0, name + 1)) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry)) {
            env.emplace_back(*entry);
        }
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

// The null-terminated pointer list posix_spawn takes, pointing into `entries` (which must outlive it).
inline std::vector<char*> pointers_to(std::vector<std::string>& entries) {
    std::vector<char*> pointers;
    for (std::string& entry : entries) {
        pointers.push_back(entry.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Ends the child `pid` (SIGTERM, then reaped) and forgets it; nothing when there is none.
inline void stop_child(pid_t& pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

}  // namespace orvanta::testing
