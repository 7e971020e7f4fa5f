#pragma once
// The recording stand-ins for systemctl, launchctl, powershell, tail, xdg-open and cmd, first on PATH for one test.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace orvanta::testing {

class StubPrograms {
public:
    explicit StubPrograms(const std::filesystem::path& log) : log_(log) {
        const char* path = std::getenv("PATH");
        env_.set("PATH", std::string(ORVANTA_STUB_BIN_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        env_.set("ORVANTA_STUB_LOG", log.string());
    }

    // Makes `program` exit with `code`, saying `error` on standard error.
    void fail(const std::string& program, int code, const std::string& error = "") {
        std::string variable = "ORVANTA_STUB_EXIT_" + program;
        for (char& c : variable) {
            c = c == '-' ? '_' : c;
        }
        env_.set(variable, std::to_string(code));
        env_.set("ORVANTA_STUB_ERROR", error);
    }

    // Every call so far: the program's name and its arguments, separated by tabs.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::filesystem::path log_;
    ScopedEnv env_;
};

}  // namespace orvanta::testing
