#pragma once
// Whole-file replacement that never leaves a torn file: the new content goes
// to a temporary file in the same directory, is flushed to disk, and is then
// renamed over the old one. A crash or a full disk leaves the old or the new
// file, and a failure raises with the file's path while the old file stays.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace orvanta {

// Replaces `path` with `content`, creating missing parent directories. The
// file gets `mode` (subject to nothing else: the umask does not apply).
// Throws std::filesystem::filesystem_error naming `path` on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Writes all of `content` to `fd`, retrying short and interrupted writes; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view content);

// Removes the temporary files that replacements of `path` left beside it when the process died between writing and
// renaming them; returns how many. Only for a moment when no replacement of `path` is under way.
std::size_t sweep_staged(const std::filesystem::path& path);

// Takes the content piece by piece.
using ContentSink = std::function<void(std::string_view)>;
// The same with the content produced in pieces: `produce` hands each piece to the sink it is given, so a large file
// is never held whole. Anything `produce` throws abandons the write and leaves the old file.
void write_file_atomic(const std::filesystem::path& path, const std::function<void(const ContentSink&)>& produce,
                       mode_t mode = 0644);

// The two halves of that replacement, for a caller that wants the slow half elsewhere: `stage` writes the content to
// a temporary file beside `path` (the part that fails on a full disk, a missing permission or a vanished directory)
// and `commit` flushes it to disk and renames it over `path` (the part that waits for the disk). Until it is
// committed, `path` keeps its earlier content; a staged file dropped uncommitted is removed.
class StagedFile {
public:
    static StagedFile stage(const std::filesystem::path& path, const std::function<void(const ContentSink&)>& produce,
                            mode_t mode);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    const std::filesystem::path& target() const { return target_; }
    // Throws std::filesystem::filesystem_error naming the target; the temporary file is gone either way. `flush_fd`
    // takes the data to disk (::fsync, or a double of it).
    void commit(int (*flush_fd)(int fd) = ::fsync);

private:
    StagedFile(std::filesystem::path target, std::filesystem::path temporary, int fd);
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
};

}  // namespace orvanta
