#include "platform/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "runtime/text.hpp"
#include "runtime/time.hpp"

namespace orvanta {

namespace fs = std::filesystem;

namespace {

// An archive without entries: the end-of-central-directory record alone. libzip deletes an archive
// that would have no entries instead of writing one.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// libzip's default is zlib's best compression, about four times slower than zlib's (and Info-ZIP's)
// default 6 on text for an archive only 2-3% smaller.
constexpr zip_uint32_t kDeflateLevel = 6;

// Formats that are compressed already: deflating them again costs most of the packing time of a home full of photos
// and voice notes and saves nothing, so they are stored as they are.
bool already_compressed(const fs::path& name) {
    static const std::set<std::string, std::less<>> kStored{
        ".7z",  ".aac", ".avif", ".bz2", ".docx", ".flac", ".gif",  ".gz",  ".heic", ".jpeg", ".jpg", ".m4a",
        ".mkv", ".mov", ".mp3",  ".mp4", ".oga",  ".ogg",  ".opus", ".png", ".webm", ".webp", ".xz",  ".zip"};
    return kStored.contains(lower(name.extension().string()));
}

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

std::string zip_message(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

struct Fd {
    int fd = -1;
    explicit Fd(int fd_) : fd(fd_) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// ---- Packing ----

struct SourceFile {
    std::string name;  // relative to the packed directory, "/"-separated
    fs::path path;
};

std::vector<SourceFile> collect(const fs::path& source_dir) {
    std::error_code ec;
    if (!fs::is_directory(source_dir, ec)) {
        throw ArchiveError(fmt::format("cannot pack '{}': {}", source_dir.string(),
                                       ec ? ec.message() : reason(fs::exists(source_dir) ? ENOTDIR : ENOENT)));
    }
    std::vector<SourceFile> files;
    fs::recursive_directory_iterator it(source_dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // A link to a file counts as that file's content; links to directories are not descended.
        if (it->is_regular_file(type_ec)) {
            files.push_back({it->path().lexically_relative(source_dir).generic_string(), it->path()});
        }
    }
    if (ec) {
        throw ArchiveError(fmt::format("cannot pack '{}': {}", source_dir.string(), ec.message()));
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

// Adds the files to the open archive and writes it; the archive is closed either way.
void add_and_close(zip_t* archive, const std::vector<SourceFile>& files, const fs::path& source_dir) {
    const auto give_up = [&](const std::string& message) {
        zip_discard(archive);
        throw ArchiveError(fmt::format("cannot pack '{}': {}", source_dir.string(), message));
    };
    for (const SourceFile& file : files) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_file_create(file.path.c_str(), 0, -1, &error);
        if (source == nullptr) {
            const std::string message = zip_message(&error);
            zip_error_fini(&error);
            give_up(fmt::format("{}: {}", file.name, message));
        }
        const zip_int64_t index = zip_file_add(archive, file.name.c_str(), source, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            zip_source_free(source);
            give_up(fmt::format("{}: {}", file.name, zip_message(zip_get_error(archive))));
        }
        const bool store = already_compressed(file.name);
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                     store ? 0 : kDeflateLevel) != 0) {
            give_up(zip_message(zip_get_error(archive)));
        }
    }
    // The files are read and compressed here.
    if (zip_close(archive) != 0) {
        give_up(zip_message(zip_get_error(archive)));
    }
}

// ---- Unpacking ----

struct Entry {
    zip_uint64_t index;
    std::string name;    // as the archive writes it
    std::string target;  // relative to the destination
    bool directory;
};

// The entry's path inside the destination; empty when no component is left ("../", "/").
std::string entry_target(const std::string& name, EntryNames names) {
    std::string target;
    bool escapes = false;
    std::size_t start = 0;
    for (std::size_t k = 0; start <= name.size(); ++k) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string_view part = std::string_view(name).substr(start, end - start);
        start = end + 1;
        const bool drive =
            k == 0 && part.size() == 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]));
        if ((k == 0 && part.empty()) || part == ".." || drive) {
            escapes = true;
        } else if (!part.empty() && part != ".") {
            if (!target.empty()) {
                target += '/';
            }
            target += part;
        }
    }
    if (escapes && names == EntryNames::refuse) {
        throw ArchiveError(fmt::format("the archive entry '{}' points outside the destination", name));
    }
    return target;
}

std::vector<Entry> plan(zip_t* archive, EntryNames names, const UnpackLimits& limits) {
    std::vector<Entry> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count > 0 && static_cast<std::uint64_t>(count) > limits.entries) {
        throw ArchiveError(fmt::format("the archive holds more than {} entries, which is refused", limits.entries));
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (raw == nullptr) {
            throw ArchiveError(fmt::format("cannot read the archive: {}", zip_message(zip_get_error(archive))));
        }
        std::string name = raw;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16)) {
            // A link written first and a file written through it later would land anywhere.
            throw ArchiveError(fmt::format("the archive entry '{}' is a symbolic link, which is not unpacked", name));
        }
        std::string target = entry_target(name, names);
        if (!target.empty()) {
            const bool directory = name.ends_with('/');
            entries.push_back({index, std::move(name), std::move(target), directory});
        }
    }
    return entries;
}

void write_all(int fd, const char* data, std::size_t size, const std::string& name) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ArchiveError(fmt::format("cannot extract '{}': {}", name, reason(errno)));
        }
        written += static_cast<std::size_t>(n);
    }
}

// `budget` is what may still be written; an entry that would go past it ends the unpacking.
void extract(zip_t* archive, const Entry& entry, const fs::path& staging, std::vector<char>& buffer,
             std::uint64_t& budget, const UnpackLimits& limits) {
    const fs::path out = staging / entry.target;
    std::error_code ec;
    fs::create_directories(entry.directory ? out : out.parent_path(), ec);
    if (ec) {
        throw ArchiveError(fmt::format("cannot extract '{}': {}", entry.name, ec.message()));
    }
    if (entry.directory) {
        return;
    }
    Fd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.fd < 0) {
        throw ArchiveError(fmt::format("cannot extract '{}': {}", entry.name, reason(errno)));
    }
    zip_file_t* in = zip_fopen_index(archive, entry.index, 0);
    if (in == nullptr) {
        throw ArchiveError(fmt::format("cannot extract '{}': {}", entry.name, zip_message(zip_get_error(archive))));
    }
    for (;;) {
        const zip_int64_t n = zip_fread(in, buffer.data(), buffer.size());
        if (n < 0) {
            const std::string message = zip_message(zip_file_get_error(in));
            zip_fclose(in);
            throw ArchiveError(fmt::format("cannot extract '{}': {}", entry.name, message));
        }
        if (n == 0) {
            break;
        }
        if (static_cast<std::uint64_t>(n) > budget) {
            zip_fclose(in);
            throw ArchiveError(
                fmt::format("the archive unpacks to more than {} bytes, which is refused", limits.bytes));
        }
        budget -= static_cast<std::uint64_t>(n);
        try {
            write_all(file.fd, buffer.data(), static_cast<std::size_t>(n), entry.name);
        } catch (...) {
            zip_fclose(in);
            throw;
        }
    }
    if (const int code = zip_fclose(in); code != 0) {
        throw ArchiveError(fmt::format("cannot extract '{}': {}", entry.name, zip_message(code)));
    }
}

std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(::dup(dir_fd));
    if (dir == nullptr) {
        throw ArchiveError(fmt::format("cannot read the unpacked entries: {}", reason(errno)));
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Moves everything in `from_fd` into `to_fd`, descending where a directory already exists there.
// Descriptors are opened without following links, so a link inside the destination is replaced
// (for a file) or refused (for a directory), never written through.
void merge(int from_fd, int to_fd, const fs::path& shown) {
    for (const std::string& name : names_in(from_fd)) {
        if (::renameat(from_fd, name.c_str(), to_fd, name.c_str()) == 0) {
            continue;
        }
        const int error = errno;
        struct stat info {};
        const bool directory =
            ::fstatat(from_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        if (!directory || (error != EEXIST && error != ENOTEMPTY && error != ENOTDIR)) {
            throw ArchiveError(fmt::format("cannot unpack into '{}': {}", (shown / name).string(), reason(error)));
        }
        Fd into(::openat(to_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (into.fd < 0) {
            const int open_error = errno;
            const bool link = ::fstatat(to_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
            throw ArchiveError(fmt::format("cannot unpack into '{}': {}", (shown / name).string(),
                                           link ? "it is a symbolic link" : reason(open_error)));
        }
        Fd out_of(::openat(from_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (out_of.fd < 0) {
            throw ArchiveError(fmt::format("cannot unpack into '{}': {}", (shown / name).string(), reason(errno)));
        }
        merge(out_of.fd, into.fd, shown / name);
    }
}

// Puts the staged tree in place: a rename when the destination is missing or empty, else a merge.
void install(const fs::path& staging, const fs::path& destination) {
    if (::rename(staging.c_str(), destination.c_str()) == 0) {
        return;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) {
        throw ArchiveError(fmt::format("cannot unpack into '{}': {}", destination.string(), reason(errno)));
    }
    Fd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd to(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (from.fd < 0 || to.fd < 0) {
        throw ArchiveError(fmt::format("cannot unpack into '{}': {}", destination.string(), reason(errno)));
    }
    merge(from.fd, to.fd, destination);
}

void unpack(zip_t* archive, const fs::path& destination_dir, EntryNames names, const UnpackLimits& limits) {
    fs::path destination = destination_dir.lexically_normal();
    if (!destination.has_filename() && destination.has_relative_path()) {
        destination = destination.parent_path();  // "temp/id/" names "temp/id"
    }
    // Every entry is checked before anything is written.
    const std::vector<Entry> entries = plan(archive, names, limits);
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        throw ArchiveError(fmt::format("cannot unpack into '{}': {}", destination.string(), ec.message()));
    }
    const fs::path staging = parent / ("." + destination.filename().string() + "." + new_id() + ".unzip");
    if (::mkdir(staging.c_str(), 0777) != 0) {
        throw ArchiveError(fmt::format("cannot unpack into '{}': {}", destination.string(), reason(errno)));
    }
    try {
        std::vector<char> buffer(256 * 1024);
        std::uint64_t budget = limits.bytes;
        for (const Entry& entry : entries) {
            extract(archive, entry, staging, buffer, budget, limits);
        }
        install(staging, destination);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    fs::remove_all(staging, ec);  // whatever a merge left behind
}

// The files packed into an archive in memory, opened for reading; the archive's size is `size`.
struct Packed {
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> source{nullptr, &zip_source_free};
    std::uint64_t size = 0;

    Packed() = default;
    Packed(const Packed&) = delete;
    Packed& operator=(const Packed&) = delete;
    ~Packed() {
        if (source) {
            zip_source_close(source.get());
        }
    }
};

void pack_in_memory(const fs::path& source_dir, const std::vector<SourceFile>& files, Packed& packed) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = buffer == nullptr ? nullptr : zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        const std::string message = zip_message(&error);
        zip_error_fini(&error);
        zip_source_free(buffer);
        throw ArchiveError(fmt::format("cannot pack '{}': {}", source_dir.string(), message));
    }
    zip_error_fini(&error);
    zip_source_keep(buffer);  // the written archive is read back from it after closing
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> written(buffer, &zip_source_free);
    add_and_close(archive, files, source_dir);
    zip_int64_t size = -1;
    if (zip_source_open(buffer) != 0) {
        throw ArchiveError(
            fmt::format("cannot pack '{}': the written archive could not be read back", source_dir.string()));
    }
    packed.source = std::move(written);
    if (zip_source_seek(buffer, 0, SEEK_END) != 0 || (size = zip_source_tell(buffer)) < 0 ||
        zip_source_seek(buffer, 0, SEEK_SET) != 0) {
        throw ArchiveError(
            fmt::format("cannot pack '{}': the written archive could not be read back", source_dir.string()));
    }
    packed.size = static_cast<std::uint64_t>(size);
}

// Hands the packed archive to `sink` in pieces of at most `piece_size` bytes, read into `piece`.
void read_back(const fs::path& source_dir, Packed& packed, char* piece, std::size_t piece_size,
               const std::function<void(std::string_view)>& sink) {
    for (std::uint64_t left = packed.size; left > 0;) {
        const zip_int64_t n = zip_source_read(packed.source.get(), piece, std::min<std::uint64_t>(left, piece_size));
        if (n <= 0) {
            throw ArchiveError(
                fmt::format("cannot pack '{}': the written archive could not be read back", source_dir.string()));
        }
        sink(std::string_view(piece, static_cast<std::size_t>(n)));
        left -= static_cast<std::uint64_t>(n);
    }
}

}  // namespace

void zip_bytes(const fs::path& source_dir, const std::function<void(std::string_view)>& sink) {
    const std::vector<SourceFile> files = collect(source_dir);
    if (files.empty()) {
        sink(kEmptyArchive);
        return;
    }
    Packed packed;
    pack_in_memory(source_dir, files, packed);
    // Read back in pieces: a copy of the whole archive would cost as much memory again.
    std::string piece(256 * 1024, '\0');
    read_back(source_dir, packed, piece.data(), piece.size(), sink);
}

std::string zip_bytes(const fs::path& source_dir) {
    const std::vector<SourceFile> files = collect(source_dir);
    if (files.empty()) {
        return std::string(kEmptyArchive);
    }
    Packed packed;
    pack_in_memory(source_dir, files, packed);
    std::string bytes(packed.size, '\0');
    read_back(source_dir, packed, bytes.data(), bytes.size(), [](std::string_view) {});
    return bytes;
}

void zip_directory(const fs::path& source_dir, const fs::path& zip_file) {
    const std::vector<SourceFile> files = collect(source_dir);
    if (files.empty()) {
        write_file_atomic(zip_file, kEmptyArchive);
        return;
    }
    std::error_code ec;
    if (zip_file.has_parent_path()) {
        fs::create_directories(zip_file.parent_path(), ec);
        if (ec) {
            throw ArchiveError(fmt::format("cannot write '{}': {}", zip_file.string(), ec.message()));
        }
    }
    // Written under a temporary name, flushed, then renamed over the old archive: a crash or a
    // failure leaves the old archive or the new one, never a torn one.
    const fs::path parent = zip_file.has_parent_path() ? zip_file.parent_path() : fs::path(".");
    const fs::path temporary = parent / ("." + zip_file.filename().string() + "." + new_id() + ".tmp");
    const auto give_up = [&](const std::string& message) {
        ::unlink(temporary.c_str());
        throw ArchiveError(fmt::format("cannot write '{}': {}", zip_file.string(), message));
    };
    int code = 0;
    zip_t* archive = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (archive == nullptr) {
        give_up(zip_message(code));
    }
    try {
        add_and_close(archive, files, source_dir);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    {
        Fd written(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
        if (written.fd < 0 || ::fsync(written.fd) != 0) {
            give_up(reason(errno));
        }
    }
    if (::rename(temporary.c_str(), zip_file.c_str()) != 0) {
        give_up(reason(errno));
    }
}

void unzip_bytes(std::string_view data, const fs::path& destination_dir, EntryNames names, UnpackLimits limits) {
    // libzip takes empty input for an empty archive; an archive has at least its closing record.
    if (data.size() < kEmptyArchive.size()) {
        throw ArchiveError("cannot unpack: the data is not a ZIP archive");
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        const std::string message = zip_message(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        throw ArchiveError("cannot unpack: " + message);
    }
    zip_error_fini(&error);
    try {
        unpack(archive, destination_dir, names, limits);
    } catch (...) {
        zip_discard(archive);
        throw;
    }
    zip_discard(archive);
}

void unzip_archive(const fs::path& zip_file, const fs::path& destination_dir, EntryNames names, UnpackLimits limits) {
    std::error_code ec;
    const auto size = fs::file_size(zip_file, ec);
    if (ec) {
        throw ArchiveError(fmt::format("cannot unpack '{}': {}", zip_file.string(), ec.message()));
    }
    if (size < kEmptyArchive.size()) {
        throw ArchiveError(fmt::format("cannot unpack '{}': not a ZIP archive", zip_file.string()));
    }
    int code = 0;
    zip_t* archive = zip_open(zip_file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive == nullptr) {
        throw ArchiveError(fmt::format("cannot unpack '{}': {}", zip_file.string(), zip_message(code)));
    }
    try {
        unpack(archive, destination_dir, names, limits);
    } catch (...) {
        zip_discard(archive);
        throw;
    }
    zip_discard(archive);
}

}  // namespace orvanta
