#include "cli/server_program.hpp"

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

fs::path server_program() {
    const fs::path self = running_executable();
    return self.empty() ? fs::path() : self.parent_path() / kServerProgram;
}

int run_server_program(char** argv) {
    const fs::path program = server_program();
    if (program.empty()) {
        std::fputs("orvanta: cannot find where this program is installed, so the daemon cannot be started\n", stderr);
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

}  // namespace orvanta::cli
