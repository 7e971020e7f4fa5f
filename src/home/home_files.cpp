// The file operations of a persona's home: reads, atomic writes, appends, named entries, copies, archives.
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "home/fernet.hpp"
#include "home/home_internal.hpp"
#include "home/paths.hpp"
#include "platform/archive.hpp"
#include "platform/atomic_file.hpp"
#include "platform/audio.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::paths {

using internal::is_component;
using internal::markdown_in;
using internal::write_new_file;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

[[noreturn]] void fail(const fs::path& path, const char* what, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void require_absolute(const fs::path& path, std::string_view name = "path") {
    if (!path.is_absolute()) {
        throw PathNotAbsolute(fmt::format("{} must be absolute, got '{}'", name, path.string()));
    }
}

Details path_context(const fs::path& path) { return Details{{"path", path.string()}}; }

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail(path, "cannot read", errno);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            fail(path, "cannot read", error);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

namespace {

// The text of `read` before trimming, with its log lines; none for a missing file.
std::optional<std::string> read_logged(const fs::path& path) {
    require_absolute(path);
    logger::info("Reading file", path_context(path));
    std::optional<std::string> text = read_file(path);
    if (!text) {
        logger::warning("File not found", path_context(path));
    }
    return text;
}

// Whole-file replacement with owner-only parents and mode.
void write_whole(const fs::path& path, std::string_view content) {
    ensure_directory(path.parent_path());
    write_file_atomic(path, content, kFileMode);
}

// Appends `content` in one write; a failure part-way cuts the file back to its earlier length.
void append_bytes(const fs::path& path, std::string_view content) {
    ensure_directory(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        fail(path, "cannot append to", errno);
    }
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    const int error = write_all(fd, content);
    if (error != 0) {
        if (sized) {
            [[maybe_unused]] const int ignored = ::ftruncate(fd, before.st_size);
        }
        ::close(fd);
        fail(path, "cannot append to", error);
    }
    if (::close(fd) != 0) {
        fail(path, "cannot append to", errno);
    }
}

}  // namespace

namespace internal {

namespace {

// Copies the file `source` into `fd` a piece at a time; 0 or the errno of what failed.
int copy_into(int fd, const fs::path& source) {
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return errno;
    }
    int error = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        if ((error = write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) != 0) {
            break;
        }
    }
    ::close(from);
    return error;
}

}  // namespace

fs::path write_new_file(const fs::path& directory, const std::string& stem, std::string_view extension,
                        const NewContent& content) {
    ensure_directory(directory);
    const fs::path first = directory / (stem + std::string(extension));
    const fs::path temporary = directory / ("." + stem + "." + new_id() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        fail(first, "cannot write", errno);
    }
    const auto* bytes = std::get_if<std::string_view>(&content);
    int error = bytes ? write_all(fd, *bytes) : copy_into(fd, std::get<fs::path>(content));
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail(first, "cannot write", error);
    }
    for (int n = 1; n < 100000; ++n) {
        const fs::path candidate = n == 1 ? first : directory / fmt::format("{}-{}{}", stem, n, extension);
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {  // a file system without RENAME_NOREPLACE: link, then unlink
            if (::link(temporary.c_str(), candidate.c_str()) == 0) {
                ::unlink(temporary.c_str());
                return candidate;
            }
            if (errno == EEXIST) {
                continue;
            }
        }
        error = errno;
        ::unlink(temporary.c_str());
        fail(candidate, "cannot write", error);
    }
    ::unlink(temporary.c_str());
    fail(first, "no free name for", EEXIST);
}

std::vector<fs::path> markdown_in(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        return files;
    }
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 3 && name.ends_with(".md") && entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

}  // namespace internal

JsonParseError::JsonParseError(fs::path path_, std::size_t line_, const std::string& detail)
    : std::runtime_error(line_ == 0 ? fmt::format("{} is not valid JSON: {}", path_.string(), detail)
                                    : fmt::format("{}: line {} is not valid JSON: {}", path_.string(), line_, detail)),
      path(std::move(path_)),
      line(line_) {}

void ensure_directory(const fs::path& path) {
    if (path.empty()) {
        return;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            fail(path, "cannot create the directory", ENOTDIR);
        }
        return;
    }
    if (errno != ENOENT) {
        fail(path, "cannot create the directory", errno);
    }
    const fs::path parent = path.parent_path();
    if (parent != path) {
        ensure_directory(parent);
    }
    if (::mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        fail(path, "cannot create the directory", errno);
    }
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fail(path, "cannot create the directory", ENOTDIR);
    }
}

void create_directory(const fs::path& path) {
    require_absolute(path);
    const fs::path named = path.has_filename() ? path : path.parent_path();
    logger::info("Create a directory", Details{{"path", named.filename().string()}});
    ensure_directory(path);
}

void save_as_json(std::string_view persona_id, const fs::path& path, const Json& value) {
    require_absolute(path);
    logger::info("Saving file for persona",
                 Details{{"persona_id", std::string(persona_id)}, {"filename", path.filename().string()}});
    write_whole(path, to_pretty(value));
}

void save_as_binary(const fs::path& path, std::string_view bytes) {
    require_absolute(path);
    logger::info("Saving binary file", path_context(path));
    write_whole(path, bytes);
}

void save_as_binary(const fs::path& path, const std::function<void(const ContentSink&)>& produce) {
    require_absolute(path);
    logger::info("Saving binary file", path_context(path));
    ensure_directory(path.parent_path());
    write_file_atomic(path, produce, kFileMode);
}

void save_as_string(const fs::path& path, std::string_view text) {
    require_absolute(path);
    logger::info("Saving string file", path_context(path));
    write_whole(path, text);
}

void append_line(const fs::path& path, std::string_view line) {
    require_absolute(path);
    logger::info("Appending line to file", path_context(path));
    std::string content(line);
    content += '\n';
    append_bytes(path, content);
}

void append_jsonl(const fs::path& path, const Json& map) {
    require_absolute(path);
    std::string content = to_line(map);
    content += '\n';
    append_bytes(path, content);
}

std::string read(const fs::path& path) {
    const std::optional<std::string> text = read_logged(path);
    return text ? std::string(trim(*text)) : std::string();
}

Json read_json(const fs::path& path) {
    require_absolute(path);
    logger::info("Reading JSON file", path_context(path));
    const std::optional<std::string> text = read_file(path);
    if (!text) {
        logger::warning("File not found", path_context(path));
        return nullptr;
    }
    try {
        return parse_json(*text);
    } catch (const nlohmann::json::exception& e) {
        throw JsonParseError(path, 0, e.what());
    }
}

std::vector<Json> read_jsonl(const fs::path& path) {
    // The untrimmed text gives the same entries as `read`'s (trimming only
    // removes blank lines and whitespace JSON ignores) and true line numbers.
    const std::optional<std::string> text = read_logged(path);
    std::vector<Json> entries;
    if (!text) {
        return entries;
    }
    const std::string_view all(*text);
    std::size_t start = 0;
    std::size_t line_number = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        ++line_number;
        const std::string_view line = trim(all.substr(start, end - start));
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        Json entry;
        try {
            entry = parse_json(line);
        } catch (const nlohmann::json::exception& e) {
            throw JsonParseError(path, line_number, e.what());
        }
        if (!entry.is_object()) {
            throw JsonParseError(path, line_number, "expected a JSON object");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<fs::path> md_files(const fs::path& directory) {
    require_absolute(directory);
    logger::info("Listing markdown files in directory", Details{{"directory", directory.string()}});
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        logger::warning("Directory not found", Details{{"directory", directory.string()}});
        return {};
    }
    return markdown_in(directory);
}

std::vector<std::string> read_files_matching(std::string_view persona_id, const fs::path& directory,
                                             std::string_view pattern) {
    require_absolute(directory);
    logger::info("Reading files matching pattern",
                 Details{{"persona_id", std::string(persona_id)}, {"pattern", std::string(pattern)}});
    std::vector<std::string> texts;
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        return texts;
    }
    const std::string glob(pattern);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && ::fnmatch(glob.c_str(), name.c_str(), FNM_PERIOD) == 0) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& file : files) {
        const std::string content = read(file);
        if (!content.empty()) {
            texts.push_back(fmt::format("File: {}\n{}", file.filename().string(), content));
        }
    }
    return texts;
}

namespace {

// Removes what it can of the tree below `path` and goes on past failures.
void remove_tree(const fs::path& path) {
    std::error_code code;
    const fs::file_status status = fs::symlink_status(path, code);
    if (code) {
        return;
    }
    if (fs::is_directory(status)) {
        fs::directory_iterator it(path, code);
        if (!code) {
            std::vector<fs::path> children;
            for (; it != fs::directory_iterator(); it.increment(code)) {
                if (code) {
                    break;
                }
                children.push_back(it->path());
            }
            for (const fs::path& child : children) {
                remove_tree(child);
            }
        }
    }
    fs::remove(path, code);
}

// Copies one file to `to` through a temporary file in the same directory and a rename.
void copy_file_atomic(const fs::path& from, const fs::path& to) {
    ensure_directory(to.parent_path());
    const fs::path temporary = to.parent_path() / ("." + to.filename().string() + "." + new_id() + ".tmp");
    std::error_code code;
    fs::copy_file(from, temporary, fs::copy_options::none, code);
    int error = code.value();
    if (!code) {
        const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            error = errno;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (error == 0 && ::rename(temporary.c_str(), to.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw fs::filesystem_error("cannot copy", from, to, std::error_code(error, std::generic_category()));
    }
}

// Moves one file to `to` by a rename, after flushing it to disk: `to` holds its old content or all of the new across
// a crash, as with a copy, without writing the bytes again. Across filesystems it is copied.
void move_file_atomic(const fs::path& from, const fs::path& to) {
    ensure_directory(to.parent_path());
    const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int error = fd < 0 || ::fsync(fd) != 0 ? errno : 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (error == 0 && ::rename(from.c_str(), to.c_str()) != 0) {
        error = errno;
    }
    if (error == EXDEV) {
        copy_file_atomic(from, to);
    } else if (error != 0) {
        throw fs::filesystem_error("cannot move", from, to, std::error_code(error, std::generic_category()));
    }
}

// Places every regular file of the tree `source` at the same place under `destination` with `place`, creating the
// directories on the way and merging into what is there. Symbolic links, sockets, pipes and devices are left out, so
// an untrusted tree cannot plant them. The tree is listed before anything is placed, as placing may take files out.
void place_tree(const fs::path& source, const fs::path& destination,
                void (*place)(const fs::path& from, const fs::path& to)) {
    const fs::file_status status = fs::symlink_status(source);
    if (fs::is_regular_file(status)) {
        place(source, destination);
        return;
    }
    if (!fs::is_directory(status)) {
        fail(source, "cannot copy", fs::exists(status) ? ENOTDIR : ENOENT);
    }
    std::vector<std::pair<fs::path, bool>> entries;  // each entry's path, and whether it is a directory
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status entry = it->symlink_status();
        if (fs::is_directory(entry) || fs::is_regular_file(entry)) {
            entries.emplace_back(it->path(), fs::is_directory(entry));
        }
    }
    ensure_directory(destination);
    for (const auto& [path, directory] : entries) {
        const fs::path target = destination / path.lexically_relative(source);
        if (directory) {
            ensure_directory(target);
        } else {
            place(path, target);
        }
    }
}

}  // namespace

void delete_recursively(const fs::path& path) {
    require_absolute(path);
    logger::info("Deleting path recursively", path_context(path));
    remove_tree(path);
}

void copy_recursively(const fs::path& source, const fs::path& destination) {
    require_absolute(source, "source");
    require_absolute(destination, "destination");
    logger::info("Copying path recursively",
                 Details{{"source", source.string()}, {"destination", destination.string()}});
    place_tree(source, destination, copy_file_atomic);
}

void move_recursively(const fs::path& source, const fs::path& destination) {
    require_absolute(source, "source");
    require_absolute(destination, "destination");
    logger::info("Moving path recursively",
                 Details{{"source", source.string()}, {"destination", destination.string()}});
    place_tree(source, destination, move_file_atomic);
}

void add_routine(std::string_view persona_id, std::string_view spec, std::string_view time,
                 std::string_view recurrence) {
    logger::info("Adding routine", Details{{"persona_id", std::string(persona_id)},
                                           {"spec", std::string(spec)},
                                           {"time", std::string(time)},
                                           {"recurrence", std::string(recurrence)}});
    const fs::path path = routines(persona_id);
    Json table = read_json(path);
    if (table.is_null()) {
        table = Json{{"routines", Json::array()}};
    }
    if (!table.is_object()) {
        throw JsonParseError(path, 0, "expected an object with a \"routines\" list");
    }
    if (!table.contains("routines") || table["routines"].is_null()) {
        table["routines"] = Json::array();
    }
    if (!table["routines"].is_array()) {
        throw JsonParseError(path, 0, "expected an object with a \"routines\" list");
    }
    table["routines"].push_back(Json{{"spec", spec}, {"time", time}, {"recurrence", recurrence}});
    write_whole(path, to_pretty(table));
}

fs::path add_media_file(std::string_view persona_id, const std::string& stem, std::string_view extension,
                        std::string_view content) {
    return write_new_file(media(persona_id), stem, extension, content);
}

fs::path copy_media_file(std::string_view persona_id, const std::string& stem, std::string_view extension,
                         const fs::path& source) {
    return write_new_file(media(persona_id), stem, extension, source);
}

fs::path add_training_set(std::string_view persona_id, std::string_view text) {
    logger::info("Adding training set", Details{{"persona_id", std::string(persona_id)}});
    return write_new_file(training_set(persona_id), "batch-" + date_stamp(now()), ".json", text);
}

std::string add_history_entry(std::string_view persona_id, std::string_view event, std::string_view text) {
    logger::info("Adding history entry", Details{{"persona_id", std::string(persona_id)}});
    if (!is_component(event)) {
        throw std::invalid_argument(fmt::format("event must be a single file-name component, got '{}'", event));
    }
    const fs::path file =
        write_new_file(history(persona_id), fmt::format("{}-{}", event, date_stamp(now())), ".md", text);
    return file.filename().string();
}

void zip_home(std::string_view persona_id, const std::function<void(std::string_view)>& sink) {
    logger::info("Zipping persona's home directory", Details{{"persona_id", std::string(persona_id)}});
    const fs::path directory = home(persona_id);
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        logger::error("Persona home directory not found", Details{{"persona_id", std::string(persona_id)}});
        throw NotFound(fmt::format("Persona home directory not found for persona_id: {}", persona_id));
    }
    zip_bytes(directory, sink);
}

std::string zip_home(std::string_view persona_id) {
    std::string bytes;
    zip_home(persona_id, [&bytes](std::string_view piece) { bytes += piece; });
    return bytes;
}

fs::path unzip(std::string_view persona_id, std::string_view bytes) {
    logger::info("Unzipping archive for persona", Details{{"persona_id", std::string(persona_id)}});
    const fs::path destination = staging(persona_id);
    ensure_directory(destination);
    unzip_bytes(bytes, destination, EntryNames::confine);
    // Unpacking may put a new directory in place; the staging tree is the persona's and stays private.
    fs::permissions(destination, fs::perms::owner_all, fs::perm_options::replace);
    return destination;
}

std::string encrypt(std::string_view bytes, std::string_view key) {
    logger::info("Encrypting archive");
    return fernet::encrypt(bytes, key);
}

std::string decrypt(const fs::path& path, std::string_view key) {
    require_absolute(path);
    logger::info("Decrypting file", path_context(path));
    // The token is mapped rather than read: it is tens of megabytes, passed over once, and a copy in memory would
    // cost as much again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(path, "cannot read", errno);
    }
    struct stat info {};
    const int error = ::fstat(fd, &info) != 0 ? errno : !S_ISREG(info.st_mode) ? EINVAL : 0;
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = error == 0 && size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    const int map_error = mapped == MAP_FAILED ? errno : 0;
    ::close(fd);
    if (error != 0 || map_error != 0) {
        fail(path, "cannot read", error != 0 ? error : map_error);
    }
    if (mapped == nullptr) {
        return fernet::decrypt("", key);
    }
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    const std::unique_ptr<void, std::function<void(void*)>> unmap(mapped, [size](void* at) { ::munmap(at, size); });
    return fernet::decrypt(std::string_view(static_cast<const char*>(mapped), size), key);
}

bool mp3(std::string_view file_name) {
    return file_name.size() >= 4 && lower(file_name.substr(file_name.size() - 4)) == ".mp3";
}

void convert_to_mp3(const fs::path& source, const fs::path& destination) {
    logger::info("Converting audio to mp3", {{"source", source.string()}, {"destination", destination.string()}});
    audio::convert_to_mp3(source, destination);
}

}  // namespace orvanta::paths
