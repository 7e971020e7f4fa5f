#pragma once
// Process environment prepared before the command line is looked at.

#include <optional>
#include <string>

namespace orvanta::cli {

// The trusted roots every TLS client in the process verifies servers against
// (the Mozilla CA set as Debian's ca-certificates ships it).
inline constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// The PATH a macOS process needs to find Homebrew's programs, or none when
// `current` already has them.
std::optional<std::string> homebrew_path(const std::optional<std::string>& current);

// Applies homebrew_path on macOS and defaults SSL_CERT_FILE to the system roots.
void prepare_environment();

}  // namespace orvanta::cli
