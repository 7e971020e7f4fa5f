#include "cli/sibling_program.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include <regex>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <unistd.h>
#else
#include <unistd.h>
#endif

namespace orvanta::cli {

namespace fs = std::filesystem;

namespace {

fs::path running_executable() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return {};
    }
    buffer.resize(std::strlen(buffer.c_str()));
    std::error_code error;
    const fs::path resolved = fs::canonical(buffer, error);
    return error ? fs::path(buffer) : resolved;
#else
    std::error_code error;
    const fs::path resolved = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : resolved;
#endif
}

}  // namespace

fs::path sibling_program(std::string_view name) {
    const fs::path self = running_executable();
    if (self.empty()) {
        return {};
    }
#ifdef _WIN32
    return self.parent_path() / (std::string(name) + ".exe");
#else
    return self.parent_path() / std::string(name);
#endif
}

int run_sibling(std::string_view name, char** argv) {
    const fs::path program = sibling_program(name);
    if (program.empty()) {
        std::fputs(fmt::format("orvanta: cannot find where this program is installed, so {} cannot be started\n", name)
                       .c_str(),
                   stderr);
        return 1;
    }
#ifdef _WIN32
    // The C runtime joins the arguments into one command line without quoting them.
    std::vector<std::string> quoted;
    for (char** arg = argv; *arg != nullptr; ++arg) {
        const std::string word(*arg);
        quoted.push_back(word.find_first_of(" \t\"") == std::string::npos
                             ? word
                             : "\"" + std::regex_replace(word, std::regex("\""), "\\\"") + "\"");
    }
    std::vector<const char*> words;
    for (const std::string& word : quoted) {
        words.push_back(word.c_str());
    }
    words.push_back(nullptr);
    const intptr_t status = _spawnv(_P_WAIT, program.string().c_str(), words.data());
    if (status == -1) {
        std::fputs(fmt::format("orvanta: cannot start {}: {}\n", program.string(), std::strerror(errno)).c_str(),
                   stderr);
        return 1;
    }
    return static_cast<int>(status);
#else
    ::execv(program.c_str(), argv);
    const int error = errno;
    std::fputs(fmt::format("orvanta: cannot start {}: {}\n", program.string(), std::strerror(error)).c_str(), stderr);
    return 1;
#endif
}

int refuse_command(const std::string& command, std::string_view program) {
    std::fputs(fmt::format("orvanta: '{}' is a command of the orvanta tool, not of {}\n", command, program).c_str(),
               stderr);
    return 2;
}

}  // namespace orvanta::cli
