#pragma once
// Files the web server hands out by a name from the request: the name is resolved inside a directory, symbolic links
// included, and never leaves it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "web/message.hpp"

namespace orvanta::web {

// `name` resolved inside `directory` (both made absolute and normal, symbolic links followed as far as they exist);
// none when the result lies outside the resolved directory (compared by path components) or when `name` is absolute
// or holds a NUL. The directory itself counts as inside.
std::optional<std::filesystem::path> confine(const std::filesystem::path& directory, std::string_view name);

// The regular file `name` inside `directory` as `confine` resolves it; none when it is not one (the directory itself,
// a subdirectory, a missing file, anything outside).
std::optional<std::filesystem::path> file_inside(const std::filesystem::path& directory, std::string_view name);

// The Content-Type for a file by its extension (any case); "application/octet-stream" for an unknown one.
std::string content_type_for(const std::filesystem::path& file);

// The answer serving `bytes`, read from `file`, that came from outside (uploads, a persona's media): images (but
// SVG), audio, video and PDF inline under their type; anything else as a download of application/octet-stream, so
// that no such file ever renders as a page or runs script in the dashboard's origin.
Response untrusted_file(const std::filesystem::path& file, std::string bytes);

}  // namespace orvanta::web
