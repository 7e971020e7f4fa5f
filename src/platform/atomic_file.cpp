#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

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
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    std::error_code created;
    std::filesystem::create_directories(parent, created);
    if (created) {
        fail(path, "cannot create the directory for", created.value());
    }
    const std::filesystem::path temporary = parent / ("." + path.filename().string() + "." + new_id() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        fail(path, "cannot write", errno);
    }
    // Until the rename, any way out removes the temporary file.
    struct Pending {
        int& fd;
        const std::filesystem::path& temporary;
        bool done = false;
        ~Pending() {
            if (!done) {
                if (fd >= 0) {
                    ::close(fd);
                }
                ::unlink(temporary.c_str());
            }
        }
    } pending{fd, temporary};

    produce([&](std::string_view piece) {
        if (const int error = write_all(fd, piece); error != 0) {
            fail(path, "cannot write", error);
        }
    });
    if (::fchmod(fd, mode) != 0) {
        fail(path, "cannot set the mode of", errno);
    }
    if (::fsync(fd) != 0) {
        fail(path, "cannot flush", errno);
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
        fail(path, "cannot write", errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fail(path, "cannot replace", errno);
    }
    pending.done = true;
}

}  // namespace orvanta
