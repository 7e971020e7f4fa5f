#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "runtime/json_text.hpp"
#include "runtime/text.hpp"
#include "runtime/time.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::files {

namespace fs = std::filesystem;

FileError::FileError(const std::string& message, const fs::path& path, std::error_code code)
    : fs::filesystem_error(message, path, code), message_(message) {}

namespace {

constexpr mode_t kNewFileMode = 0644;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// "No such file or directory: '/tmp/x'": the system's reason, then the path.
[[noreturn]] void fail(int error, const fs::path& path) {
    throw FileError(errno_code(error).message() + ": " + quoted(path), path, errno_code(error));
}

[[noreturn]] void fail(std::error_code code, const fs::path& path) {
    throw FileError(code.message() + ": " + quoted(path), path, code);
}

void require_absolute(const std::string& path, std::string_view what = "path") {
    if (!fs::path(path).is_absolute()) {
        throw FileError(fmt::format("{} must be absolute, got '{}'", what, path), path,
                        std::make_error_code(std::errc::invalid_argument));
    }
}

// ---- Encodings ----

// One conversion direction between UTF-8 and an encoding named by a person or a model.
class Codec {
public:
    static Codec decoder(std::string_view encoding) { return Codec(encoding, false); }
    static Codec encoder(std::string_view encoding) { return Codec(encoding, true); }

    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    ~Codec() { ::iconv_close(handle_); }

    // Converts all of `in`; on failure returns false and leaves `failed_at` at the offending byte
    // and `error` at EILSEQ (bad or unrepresentable sequence) or EINVAL (truncated at the end).
    bool convert(std::string_view in, std::string& out, std::size_t& failed_at, int& error) {
        out.clear();
        out.resize(in.size() + in.size() / 2 + 16);
        char* in_ptr = const_cast<char*>(in.data());
        std::size_t in_left = in.size();
        std::size_t used = 0;
        const auto run = [&](char** source, std::size_t* source_left) {
            for (;;) {
                char* out_ptr = out.data() + used;
                std::size_t out_left = out.size() - used;
                const std::size_t result = ::iconv(handle_, source, source_left, &out_ptr, &out_left);
                used = out.size() - out_left;
                if (result != static_cast<std::size_t>(-1)) {
                    return 0;
                }
                if (errno != E2BIG) {
                    return errno;
                }
                out.resize(out.size() * 2 + 16);
            }
        };
        if (const int e = run(&in_ptr, &in_left); e != 0) {
            failed_at = static_cast<std::size_t>(in_ptr - in.data());
            error = e;
            return false;
        }
        run(nullptr, nullptr);  // the closing shift sequence of stateful encodings
        out.resize(used);
        return true;
    }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

    // iconv wants "LATIN1" or "UTF-16LE" where people write "latin-1" or "utf_16_le": try the name
    // as written, with "-" for "_", and without separators.
    Codec(std::string_view encoding, bool to_encoding) {
        if (encoding.empty() || encoding.find('/') != std::string_view::npos) {
            // iconv reads "//IGNORE" and "//TRANSLIT" as options that silently change the text.
            throw EncodingError(fmt::format("unknown encoding: {}", encoding));
        }
        std::string dashed(encoding);
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        std::replace(dashed.begin(), dashed.end(), ' ', '-');
        std::string bare;
        std::copy_if(dashed.begin(), dashed.end(), std::back_inserter(bare), [](char c) { return c != '-'; });
        for (const std::string& name : {std::string(encoding), dashed, bare}) {
            handle_ = to_encoding ? ::iconv_open(name.c_str(), "UTF-8") : ::iconv_open("UTF-8", name.c_str());
            if (handle_ != invalid()) {
                return;
            }
        }
        throw EncodingError(fmt::format("unknown encoding: {}", encoding));
    }

    iconv_t handle_ = invalid();
};

// Whether `encoding` names UTF-8 itself, however it is spelled ("utf-8", "UTF8", "utf_8").
bool names_utf8(std::string_view encoding) {
    std::string bare = lower(encoding);
    std::erase_if(bare, [](char c) { return c == '-' || c == '_' || c == ' '; });
    return bare == "utf8";
}

// The byte-order mark `encoding` writes before the first character, if any: the extra bytes that
// encoding one character takes beyond the per-character cost of a second one.
std::string byte_order_mark(std::string_view encoding) {
    const std::string one = encode("A", encoding);
    const std::string two = encode("AA", encoding);
    const std::size_t unit = two.size() - one.size();
    return one.size() > unit ? one.substr(0, one.size() - unit) : std::string();
}

// Line breaks of any convention ("\r\n", "\r") as "\n".
std::string universal_newlines(std::string text) {
    if (text.find('\r') == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- Whole files ----

void write_all(int fd, std::string_view data, const fs::path& path) {
    if (const int error = orvanta::write_all(fd, data); error != 0) {
        fail(error, path);
    }
}

// Replaces the file at `path` atomically. A symbolic link is written through (the link stays), and
// an existing file keeps its permissions, so rewriting an owner-only file never widens it.
void replace_file(const fs::path& path, std::string_view content) {
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        fs::path resolved = fs::canonical(path, ec);
        if (!ec) {
            target = std::move(resolved);
        }
    }
    mode_t mode = kNewFileMode;
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        mode = info.st_mode & 07777;
    }
    try {
        write_file_atomic(target, content, mode);
    } catch (const fs::filesystem_error& e) {
        fail(e.code(), path);
    }
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Copies one regular file to `destination` with its permissions and times, through a temporary
// file beside the destination so that a failed copy never leaves a torn file behind.
void copy_one(const fs::path& source, const fs::path& destination) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        fail(errno, source);
    }
    if (!S_ISREG(info.st_mode)) {
        // Opening a FIFO or a device for reading could block forever or never end.
        throw FileError("not a regular file: " + quoted(source), source,
                        std::make_error_code(std::errc::invalid_argument));
    }
    const fs::path temporary =
        destination.parent_path() / ("." + destination.filename().string() + "." + new_id() + ".tmp");
    const auto give_up = [&](std::error_code code) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw FileError(fmt::format("{}: '{}' -> '{}'", code.message(), source.string(), destination.string()), source,
                        code);
    };
    std::error_code ec;
    fs::copy_file(source, temporary, ec);
    if (ec) {
        give_up(ec);
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::chmod(temporary.c_str(), info.st_mode & 07777) != 0 ||
        ::utimensat(AT_FDCWD, temporary.c_str(), times, 0) != 0 ||
        ::rename(temporary.c_str(), destination.c_str()) != 0) {
        give_up(errno_code(errno));
    }
}

void create_parent(const fs::path& path) {
    if (path.has_parent_path()) {
        ensure_dir(path.parent_path());
    }
}

// Removes everything inside the directory open at `dir_fd` (which it closes), ignoring failures.
// Works on descriptors opened without following links, so a link swapped in for a directory
// midway is removed, never descended into.
void clear_directory(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    std::vector<std::string> names;  // read first: removing while reading may skip entries
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    for (const std::string& name : names) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
            continue;
        }
        const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            clear_directory(child);
            ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        }
    }
    ::closedir(dir);
}

bool contains(const fs::path& outer, const fs::path& inner) {
    const auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator<(const DirId& other) const { return std::tie(dev, ino) < std::tie(other.dev, other.ino); }
};

// Copies the tree below `source` into `destination`, following symbolic links as the tree's own
// content. Failures of single entries are collected so that the rest is still copied.
void copy_tree(const fs::path& source, const fs::path& destination, std::set<DirId>& ancestors,
               std::vector<std::string>& failures) {
    std::error_code ec;
    if (!fs::create_directory(destination, ec) && ec) {
        failures.push_back(ec.message() + ": " + quoted(destination));
        return;
    }
    if (!fs::is_directory(destination, ec)) {
        failures.push_back(errno_code(ENOTDIR).message() + ": " + quoted(destination));
        return;
    }
    fs::directory_iterator entries(source, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path from = entries->path();
        const fs::path to = destination / from.filename();
        struct stat info {};
        if (::stat(from.c_str(), &info) != 0) {
            failures.push_back(errno_code(errno).message() + ": " + quoted(from));
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            const DirId id{info.st_dev, info.st_ino};
            if (ancestors.count(id) != 0) {
                failures.push_back("symbolic link loop: " + quoted(from));
                continue;
            }
            ancestors.insert(id);
            copy_tree(from, to, ancestors, failures);
            ancestors.erase(id);
            continue;
        }
        try {
            copy_one(from, to);
        } catch (const FileError& e) {
            failures.push_back(e.what());
        }
    }
    if (ec) {
        failures.push_back(ec.message() + ": " + quoted(source));
    }
    // Permissions and times last: filling the directory changes its times, and a read-only
    // source directory must not block its own copy.
    struct stat info {};
    if (::stat(source.c_str(), &info) == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        if (::chmod(destination.c_str(), info.st_mode & 07777) != 0 ||
            ::utimensat(AT_FDCWD, destination.c_str(), times, 0) != 0) {
            failures.push_back(errno_code(errno).message() + ": " + quoted(destination));
        }
    }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += kBase64[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t n = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

// ---- Encodings ----

std::string decode(std::string_view bytes, std::string_view encoding) {
    // From UTF-8 to UTF-8, valid text stays as it is; only invalid text goes through iconv, for its error.
    if (names_utf8(encoding) && !invalid_utf8_offset(bytes)) {
        return std::string(bytes);
    }
    Codec codec = Codec::decoder(encoding);
    std::string text;
    std::size_t at = 0;
    int error = 0;
    if (!codec.convert(bytes, text, at, error)) {
        const auto byte = at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
        throw EncodingError(fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}{}", encoding, byte, at,
                                        error == EINVAL ? ": unexpected end of data" : ""));
    }
    return text;
}

std::string encode(std::string_view text, std::string_view encoding) {
    if (names_utf8(encoding) && !invalid_utf8_offset(text)) {
        return std::string(text);
    }
    Codec codec = Codec::encoder(encoding);
    std::string bytes;
    std::size_t at = 0;
    int error = 0;
    if (codec.convert(text, bytes, at, error)) {
        return bytes;
    }
    // Tell a character the encoding lacks from text that is not UTF-8 in the first place.
    std::uint32_t cp = 0;
    const std::size_t length = utf8_sequence(text, at, cp);
    if (error != EILSEQ || length == 0) {
        throw EncodingError(fmt::format("the text is not valid UTF-8 at byte {}", at));
    }
    std::size_t position = 0;  // in characters, as a person counts them
    for (std::size_t i = 0; i < at; ++position) {
        std::uint32_t ignored = 0;
        i += std::max<std::size_t>(utf8_sequence(text, i, ignored), 1);
    }
    throw EncodingError(fmt::format("'{}' codec can't encode character U+{:04X} ('{}') in position {}", encoding, cp,
                                    text.substr(at, length), position));
}

std::string size_text(std::uintmax_t bytes) {
    if (bytes < 1024) {
        return fmt::format("{} B", bytes);
    }
    if (bytes < 1048576) {
        return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
    }
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

// ---- File tools ----

Json file_metadata(const std::string& path) {
    require_absolute(path);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            throw FileError("file not found: " + path, path, errno_code(ENOENT));
        }
        fail(errno, path);
    }
    const auto bytes = static_cast<std::uintmax_t>(info.st_size);
    return Json{{"name", leaf(path)}, {"size", size_text(bytes)}, {"size_bytes", bytes}};
}

std::string write(const std::string& path, const std::string& content, const std::string& encoding) {
    require_absolute(path);
    // Encode before touching the file: a text the encoding cannot hold leaves the old file intact.
    replace_file(path, encode(content, encoding));
    return "Written to " + path;
}

std::string append(const std::string& path, const std::string& content, const std::string& encoding) {
    require_absolute(path);
    std::string bytes = encode(content, encoding);
    create_parent(path);
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        fail(errno, path);
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        fail(errno, path);
    }
    if (info.st_size > 0) {
        // A second byte-order mark in the middle of a UTF-16 file would read back as a stray character.
        if (const std::string mark = byte_order_mark(encoding); !mark.empty() && bytes.starts_with(mark)) {
            bytes.erase(0, mark.size());
        }
    }
    write_all(file.fd, bytes, path);
    return "Appended to " + path;
}

std::string read(const std::string& path, const std::string& encoding) {
    require_absolute(path);
    return universal_newlines(decode(read_bytes(path), encoding));
}

std::string delete_file(const std::string& path) {
    require_absolute(path);
    if (::unlink(path.c_str()) != 0) {
        fail(errno, path);
    }
    return "Deleted " + path;
}

std::string create_dir(const std::string& path) {
    require_absolute(path);
    ensure_dir(path);
    return "Created directory " + path;
}

std::string delete_dir(const std::string& path) {
    require_absolute(path);
    // A trailing slash would make the kernel resolve a link to a directory despite O_NOFOLLOW.
    std::string exact = path;
    while (exact.size() > 1 && exact.back() == '/') {
        exact.pop_back();
    }
    const int dir_fd = ::open(exact.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd >= 0) {
        clear_directory(dir_fd);
        ::rmdir(exact.c_str());
    }
    return "Deleted directory " + path;
}

std::string copy_dir(const std::string& source, const std::string& destination) {
    require_absolute(source, "source");
    require_absolute(destination, "destination");
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        fail(errno, source);
    }
    if (!S_ISDIR(info.st_mode)) {
        fail(ENOTDIR, source);
    }
    std::error_code ec;
    const fs::path from = fs::canonical(source, ec);
    if (ec) {
        fail(ec, source);
    }
    const fs::path to = fs::weakly_canonical(destination, ec);
    if (ec) {
        fail(ec, destination);
    }
    if (contains(from, to)) {
        // Copying into itself would copy its own copy again, level after level.
        throw FileError(fmt::format("cannot copy a directory into itself: '{}' to '{}'", source, destination), source,
                        std::make_error_code(std::errc::invalid_argument));
    }
    create_parent(to);
    std::set<DirId> ancestors{{info.st_dev, info.st_ino}};
    std::vector<std::string> failures;
    copy_tree(from, to, ancestors, failures);
    if (!failures.empty()) {
        std::string message =
            fmt::format("could not copy {} of the entries of '{}': {}", failures.size(), source, failures.front());
        for (std::size_t i = 1; i < failures.size() && i < 5; ++i) {
            message += "; " + failures[i];
        }
        throw FileError(message, source, std::make_error_code(std::errc::io_error));
    }
    return "Copied " + source + " to " + destination;
}

// ---- Utility operations ----

std::string leaf(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() && path.has_relative_path()) {
        return path.parent_path().filename().string();  // "/a/b/" names "b"
    }
    return name.string();
}

void ensure_dir(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec && fs::is_directory(path, ec)) {
        return;
    }
    std::error_code probe;
    if (fs::exists(path, probe) && !fs::is_directory(path, probe)) {
        fail(EEXIST, path);  // a file already stands there
    }
    fail(ec ? ec : errno_code(ENOTDIR), path);
}

void write_json(const fs::path& path, const Json& data, std::string_view encoding) {
    replace_file(path, encode(to_pretty(data), encoding));
}

void write_bytes(const fs::path& path, std::string_view data) { replace_file(path, data); }

std::string read_bytes(const fs::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        fail(errno, path);
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        fail(errno, path);
    }
    std::string data;
    // Files under /proc report size 0, so read until the end rather than trusting the size.
    data.resize(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            data.resize(data.size() * 2);
        }
        const ssize_t n = ::read(file.fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, path);
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    return data;
}

std::string read_base64(const fs::path& path) { return base64(read_bytes(path)); }

Json read_json(const fs::path& path, std::string_view encoding) {
    return parse_json(decode(read_bytes(path), encoding));
}

void move(const fs::path& source, const fs::path& destination) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) {
        fail(errno, source);  // before creating the destination's parent for nothing
    }
    create_parent(destination);
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        throw FileError(
            fmt::format("{}: '{}' -> '{}'", errno_code(error).message(), source.string(), destination.string()), source,
            errno_code(error));
    }
}

void copy_file(const fs::path& source, const fs::path& destination) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        fail(errno, source);
    }
    create_parent(destination);
    copy_one(source, destination);
}

}  // namespace orvanta::files
