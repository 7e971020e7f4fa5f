#include "cli/environment.hpp"

#include <cstdlib>
#include <filesystem>

namespace orvanta::cli {

std::optional<std::string> homebrew_path(const std::optional<std::string>& current) {
    constexpr const char* kHomebrew = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin";
    if (current && current->find("/opt/homebrew/bin") != std::string::npos) {
        return std::nullopt;
    }
    if (!current || current->empty()) {
        return std::string(kHomebrew);
    }
    return std::string(kHomebrew) + ":" + *current;
}

void prepare_environment() {
#ifdef __APPLE__
    const char* path = std::getenv("PATH");
    if (const auto updated = homebrew_path(path ? std::optional<std::string>(path) : std::nullopt)) {
        ::setenv("PATH", updated->c_str(), 1);
    }
#endif
    if (std::getenv("SSL_CERT_FILE") == nullptr && std::filesystem::exists(kSystemRoots)) {
        ::setenv("SSL_CERT_FILE", kSystemRoots, 1);
    }
}

}  // namespace orvanta::cli
