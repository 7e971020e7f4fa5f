#pragma once
// Whole-file replacement that never leaves a torn file: the new content goes
// to a temporary file in the same directory, is flushed to disk, and is then
// renamed over the old one. A crash or a full disk leaves the old or the new
// file, and a failure raises with the file's path while the old file stays.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace orvanta {

// Replaces `path` with `content`, creating missing parent directories. The
// file gets `mode` (subject to nothing else: the umask does not apply).
// Throws std::filesystem::filesystem_error naming `path` on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

}  // namespace orvanta
