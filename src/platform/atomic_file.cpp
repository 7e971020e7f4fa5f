#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/time.hpp"

namespace orvanta {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

int write_all(int fd, std::string_view content) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    write_file_atomic(
        path, [content](const ContentSink& sink) { sink(content); }, mode);
}

void write_file_atomic(const std::filesystem::path& path, const std::function<void(const ContentSink&)>& produce,
                       mode_t mode) {
    StagedFile::stage(path, produce, mode).commit();
}

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)) {
    other.temporary_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        fd_ = std::exchange(other.fd_, -1);
        other.temporary_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

namespace {

// The name of a replacement's temporary file for `path`, and how to recognise one.
std::string staged_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + "."; }
constexpr std::string_view kStagedSuffix = ".tmp";

}  // namespace

std::size_t sweep_staged(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const std::string prefix = staged_prefix(path);
    std::size_t removed = 0;
    std::error_code code;
    for (std::filesystem::directory_iterator entry(parent, code), end; !code && entry != end; entry.increment(code)) {
        const std::string name = entry->path().filename().string();
        if (name.size() > prefix.size() + kStagedSuffix.size() && name.starts_with(prefix) &&
            name.ends_with(kStagedSuffix)) {
            std::error_code ignored;
            removed += std::filesystem::remove(entry->path(), ignored) ? 1 : 0;
        }
    }
    return removed;
}

StagedFile StagedFile::stage(const std::filesystem::path& path, const std::function<void(const ContentSink&)>& produce,
                             mode_t mode) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    std::error_code created;
    std::filesystem::create_directories(parent, created);
    if (created) {
        fail(path, "cannot create the directory for", created.value());
    }
    std::filesystem::path temporary = parent / (staged_prefix(path) + new_id() + std::string(kStagedSuffix));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        fail(path, "cannot write", errno);
    }
    // From here on, any way out removes the temporary file.
    StagedFile staged(path, std::move(temporary), fd);
    produce([&](std::string_view piece) {
        if (const int error = write_all(fd, piece); error != 0) {
            fail(path, "cannot write", error);
        }
    });
    if (::fchmod(fd, mode) != 0) {
        fail(path, "cannot set the mode of", errno);
    }
    return staged;
}

void StagedFile::commit(int (*flush_fd)(int fd)) {
    if (flush_fd(fd_) != 0) {
        const int error = errno;
        discard();
        fail(target_, "cannot flush", error);
    }
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0) {
        const int error = errno;
        discard();
        fail(target_, "cannot write", error);
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        discard();
        fail(target_, "cannot replace", error);
    }
    temporary_.clear();
}

}  // namespace orvanta
