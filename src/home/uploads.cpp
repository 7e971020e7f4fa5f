#include "home/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "home/paths.hpp"
#include "runtime/logger.hpp"
#include "runtime/time.hpp"

namespace orvanta::uploads {

namespace fs = std::filesystem;

namespace {

bool usable_extension(std::string_view extension) {
    return extension.size() >= 2 && extension.size() <= 16 && extension.front() == '.' &&
           std::all_of(extension.begin() + 1, extension.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The uploads directory, made when missing; a path there that is not this user's own directory is refused rather
// than followed.
fs::path private_directory() {
    const fs::path path = directory();
    fs::create_directories(path.parent_path());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create the uploads directory");
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw std::runtime_error("the uploads directory is not a private directory");
    }
    if ((info.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot make the uploads directory private");
    }
    return path;
}

// Writes `bytes` to the new file `file`, which must not exist yet, readable by this user only.
void write_new(const fs::path& file, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create an upload file");
    }
    bool written = true;
    for (std::size_t at = 0; at < bytes.size() && written;) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        at += written ? static_cast<std::size_t>(n) : 0;
    }
    written = ::close(fd) == 0 && written;
    if (!written) {
        std::error_code ignored;
        fs::remove(file, ignored);
        throw std::runtime_error("cannot write an upload file");
    }
}

// Moves a received upload to `file`, which must not exist yet. Only a file of the uploads directory is moved.
void move_new(const fs::path& file, const Received& upload) {
    std::error_code error;
    const fs::path from = fs::weakly_canonical(upload.file.parent_path(), error);
    if (error || from != fs::weakly_canonical(directory(), error) || error) {
        throw std::runtime_error("a received upload must be in the uploads directory");
    }
    fs::rename(upload.file, file, error);
    if (error) {
        throw std::runtime_error("cannot keep an upload file");
    }
}

using Content = std::variant<std::string_view, Received>;

void put_new(const fs::path& file, const Content& content) {
    if (const auto* bytes = std::get_if<std::string_view>(&content)) {
        write_new(file, *bytes);
    } else {
        move_new(file, std::get<Received>(content));
    }
}

fs::path keep_content(const Content& content, std::string_view extension) {
    const fs::path file =
        private_directory() / (new_id() + (usable_extension(extension) ? std::string(extension) : ""));
    put_new(file, content);
    return file;
}

// A name that stays one plain file name inside a directory.
bool plain_name(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path keep_content_named(const Content& content, std::string_view name) {
    if (!plain_name(name)) {
        throw std::runtime_error("an upload's name must be one plain file name");
    }
    const fs::path folder = private_directory() / new_id();
    if (::mkdir(folder.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot create an upload folder");
    }
    try {
        put_new(folder / std::string(name), content);
    } catch (...) {
        std::error_code ignored;
        fs::remove(folder, ignored);
        throw;
    }
    return folder / std::string(name);
}

}  // namespace

fs::path directory() { return paths::orvanta_home() / "uploads"; }

fs::path receiving() {
    const fs::path file = private_directory() / (new_id() + ".part");
    write_new(file, {});
    return file;
}

fs::path keep(std::string_view bytes, std::string_view extension) { return keep_content(bytes, extension); }

fs::path keep(const Received& upload, std::string_view extension) { return keep_content(upload, extension); }

fs::path keep_named(std::string_view bytes, std::string_view name) { return keep_content_named(bytes, name); }

fs::path keep_named(const Received& upload, std::string_view name) { return keep_content_named(upload, name); }

void release(const fs::path& file) {
    std::error_code error;
    const fs::path parent = fs::weakly_canonical(file.parent_path(), error);
    if (error || file.filename().empty()) {
        return;
    }
    const fs::path uploads = fs::weakly_canonical(directory(), error);
    if (error) {
        return;
    }
    if (parent == uploads) {
        fs::remove(file, error);
    } else if (parent.parent_path() == uploads) {
        fs::remove_all(parent, error);  // a named upload's own folder
    }
}

void sweep() {
    std::error_code error;
    std::size_t removed = 0;
    for (fs::directory_iterator entry(directory(), error), end; !error && entry != end; entry.increment(error)) {
        std::error_code ignored;
        removed += fs::remove_all(entry->path(), ignored) > 0 ? 1 : 0;
    }
    if (removed > 0) {
        logger::info("Removed uploads left from an earlier run", {{"count", removed}});
    }
}

}  // namespace orvanta::uploads
