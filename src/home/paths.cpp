#include "home/paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "home/fernet.hpp"
#include "platform/archive.hpp"
#include "platform/audio.hpp"
#include "platform/atomic_file.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::paths {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
constexpr std::string_view kWhitespace = " \t\n\r\f\v";

[[noreturn]] void fail(const fs::path& path, const char* what, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

bool is_component(std::string_view name) {
    return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The persona id as one path component; anything that could leave its directory is refused.
std::string check_id(std::string_view persona_id) {
    if (!is_component(persona_id) || persona_id == "." || persona_id == "..") {
        throw std::invalid_argument(fmt::format("invalid persona id: '{}'", persona_id));
    }
    return std::string(persona_id);
}

fs::path persona_root(std::string_view persona_id) { return personas_home() / check_id(persona_id); }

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

// Writes `content` under the first free name of `directory`: "{stem}{extension}",
// then "{stem}-2{extension}", "{stem}-3{extension}"... Never replaces a file:
// the complete content is written to a temporary file first and then moved
// into place under a name that must not exist yet.
fs::path write_new_file(const fs::path& directory, const std::string& stem, std::string_view extension,
                        std::string_view content) {
    ensure_directory(directory);
    const fs::path first = directory / (stem + std::string(extension));
    const fs::path temporary = directory / ("." + stem + "." + new_id() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        fail(first, "cannot write", errno);
    }
    int error = write_all(fd, content);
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

// ---- Civil calendar arithmetic on zone-less wall times ----

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

bool valid(const WallTime& t) {
    return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= days_in_month(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59;
}

// Minutes since 1970-01-01 00:00 of a wall time, as if it were UTC.
std::int64_t minutes(const WallTime& t) {
    return days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 1440 + t.hour * 60 +
           t.minute;
}

WallTime from_minutes(std::int64_t value) {
    std::int64_t days = value / 1440;
    std::int64_t rest = value % 1440;
    if (rest < 0) {
        rest += 1440;
        days -= 1;
    }
    WallTime t;
    civil_from_days(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 60);
    t.minute = static_cast<int>(rest % 60);
    return t;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// The first dddd-dd-dd-dd-dd run of `text`, unvalidated.
std::optional<WallTime> first_run(std::string_view text) {
    static constexpr std::string_view kShape = "dddd-dd-dd-dd-dd";
    for (std::size_t at = 0; at + kShape.size() <= text.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < kShape.size() && match; ++i) {
            const char c = text[at + i];
            match = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == '-';
        }
        if (match) {
            const std::string_view run = text.substr(at, kShape.size());
            return WallTime{number(run.substr(0, 4)), number(run.substr(5, 2)), number(run.substr(8, 2)),
                            number(run.substr(11, 2)), number(run.substr(14, 2))};
        }
    }
    return std::nullopt;
}

// The .md regular files of `directory` in name order; [] when it does not exist.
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

struct DestinyEvent {
    std::int64_t time;  // minutes, see minutes()
    std::string body;
    std::optional<std::string> recurrence;
};

// Splits a destiny entry's text into its body and its recurrence.
DestinyEvent split_entry(std::int64_t time, std::string_view text) {
    DestinyEvent event{time, {}, std::nullopt};
    std::string body;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string_view stripped = trim(line);
        if (lower(stripped.substr(0, std::min<std::size_t>(stripped.size(), 11))) == "recurrence:") {
            const std::string value = lower(trim(stripped.substr(11)));
            event.recurrence = value.empty() ? std::nullopt : std::optional<std::string>(value);
        } else {
            if (!first) {
                body += '\n';
            }
            body.append(line);
            first = false;
        }
        start = end + 1;
    }
    event.body = std::string(trim(body));
    return event;
}

}  // namespace

JsonParseError::JsonParseError(fs::path path_, std::size_t line_, const std::string& detail)
    : std::runtime_error(line_ == 0 ? fmt::format("{} is not valid JSON: {}", path_.string(), detail)
                                    : fmt::format("{}: line {} is not valid JSON: {}", path_.string(), line_, detail)),
      path(std::move(path_)),
      line(line_) {}

// ---- Path operations ----

fs::path orvanta_home() {
    const char* value = std::getenv("ORVANTA_HOME");
    if (value != nullptr && *value != '\0') {
        return fs::absolute(fs::path(value));
    }
    const char* user_home = std::getenv("HOME");
    if (user_home != nullptr && *user_home != '\0') {
        return fs::path(user_home) / ".orvanta";
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return fs::path(found->pw_dir) / ".orvanta";
    }
    throw std::runtime_error("cannot find the user's home directory for ~/.orvanta");
}

fs::path personas_home() { return orvanta_home() / "personas"; }
fs::path home(std::string_view persona_id) { return persona_root(persona_id) / "home"; }
fs::path workspace(std::string_view persona_id) { return persona_root(persona_id) / "workspace"; }

fs::path diary(std::string_view persona_id) { return orvanta_home() / "diary" / check_id(persona_id); }

fs::path fine_tune(std::string_view persona_id) { return orvanta_home() / "fine_tune" / check_id(persona_id); }

fs::path lora_adapter(std::string_view persona_id) { return fine_tune(persona_id) / "adapter"; }

fs::path staging(std::string_view persona_id) { return orvanta_home() / "temp" / check_id(persona_id); }

fs::path persona_identity(std::string_view persona_id) { return home(persona_id) / "config.json"; }
fs::path memory(std::string_view persona_id) { return home(persona_id) / "memory.json"; }
fs::path conversation(std::string_view persona_id) { return home(persona_id) / "conversation.jsonl"; }
fs::path health_log(std::string_view persona_id) { return home(persona_id) / "health.jsonl"; }
fs::path routines(std::string_view persona_id) { return home(persona_id) / "routines.json"; }
fs::path person_identity(std::string_view persona_id) { return home(persona_id) / "person.md"; }
fs::path person_traits(std::string_view persona_id) { return home(persona_id) / "traits.md"; }
fs::path persona_trait(std::string_view persona_id) { return home(persona_id) / "persona-trait.md"; }
fs::path wishes(std::string_view persona_id) { return home(persona_id) / "wishes.md"; }
fs::path struggles(std::string_view persona_id) { return home(persona_id) / "struggles.md"; }
fs::path permissions(std::string_view persona_id) { return home(persona_id) / "permissions.md"; }
fs::path history(std::string_view persona_id) { return home(persona_id) / "history"; }
fs::path history_briefing(std::string_view persona_id) { return history(persona_id) / "briefing.md"; }
fs::path destiny(std::string_view persona_id) { return home(persona_id) / "destiny"; }
fs::path training_set(std::string_view persona_id) { return home(persona_id) / "training"; }
fs::path media(std::string_view persona_id) { return home(persona_id) / "media"; }
fs::path gallery(std::string_view persona_id) { return media(persona_id) / "gallery.jsonl"; }
fs::path screenshots(std::string_view persona_id) { return media(persona_id) / "screenshots"; }
fs::path meanings(std::string_view persona_id) { return home(persona_id) / "meanings"; }
fs::path learned(std::string_view persona_id) { return meanings(persona_id) / "learned.json"; }
fs::path lessons(std::string_view persona_id) { return home(persona_id) / "lessons"; }

// ---- File operations ----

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
    const fs::file_status status = fs::symlink_status(source);
    if (fs::is_regular_file(status)) {
        copy_file_atomic(source, destination);
        return;
    }
    if (!fs::is_directory(status)) {
        fail(source, "cannot copy", fs::exists(status) ? ENOTDIR : ENOENT);
    }
    ensure_directory(destination);
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status entry = it->symlink_status();
        const fs::path target = destination / it->path().lexically_relative(source);
        if (fs::is_directory(entry)) {
            ensure_directory(target);
        } else if (fs::is_regular_file(entry)) {
            copy_file_atomic(it->path(), target);
        }
        // Symbolic links, sockets, pipes and devices are not copied.
    }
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

fs::path save_destiny_entry(std::string_view persona_id, std::string_view event, std::string_view trigger,
                            std::string_view text) {
    logger::info("Saving destiny entry", Details{{"persona_id", std::string(persona_id)},
                                                 {"event", std::string(event)},
                                                 {"trigger", std::string(trigger)}});
    const WallTime when = parse_trigger(trigger);
    if (!is_component(event)) {
        throw std::invalid_argument(fmt::format("event must be a single file-name component, got '{}'", event));
    }
    const std::string stem = fmt::format("{}-{:04}-{:02}-{:02}-{:02}-{:02}-{}", event, when.year, when.month, when.day,
                                         when.hour, when.minute, stamp(now()));
    return write_new_file(destiny(persona_id), stem, ".md", text);
}

std::vector<std::string> destinies_in(std::string_view persona_id, std::string_view date) {
    logger::info("Reading scheduled events",
                 Details{{"persona_id", std::string(persona_id)}, {"date", std::string(date)}});
    const fs::path directory = destiny(persona_id);
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        return {};
    }

    // The range [start, end) of the day or month.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dash = date.find('-', start);
        parts.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) {
            break;
        }
        start = dash + 1;
    }
    if (parts.size() != 2 && parts.size() != 3) {
        return {};
    }
    for (const std::string_view part : parts) {
        if (!all_digits(part) || part.size() > 9) {
            return {};
        }
    }
    WallTime first{number(parts[0]), number(parts[1]), parts.size() == 3 ? number(parts[2]) : 1, 0, 0};
    if (!valid(first)) {
        return {};
    }
    const std::int64_t range_start = minutes(first);
    std::int64_t range_end = 0;
    if (parts.size() == 3) {
        range_end = range_start + 1440;
    } else {
        const WallTime next =
            first.month == 12 ? WallTime{first.year + 1, 1, 1, 0, 0} : WallTime{first.year, first.month + 1, 1, 0, 0};
        range_end = minutes(next);
    }

    std::vector<DestinyEvent> events;
    for (const fs::path& file : markdown_in(directory)) {
        const std::optional<WallTime> trigger = destiny_trigger(file);
        if (!trigger) {
            continue;
        }
        const std::string text = read(file);
        if (text.empty()) {
            continue;
        }
        const DestinyEvent entry = split_entry(minutes(*trigger), text);
        if (entry.time >= range_start && entry.time < range_end) {
            events.push_back(entry);
        }
        if (!entry.recurrence) {
            continue;
        }
        const std::string& recurrence = *entry.recurrence;
        std::int64_t step = 0;
        if (recurrence == "hourly") {
            step = 60;
        } else if (recurrence == "daily") {
            step = 1440;
        } else if (recurrence == "weekly") {
            step = 7 * 1440;
        }
        if (step > 0) {
            std::int64_t k = 1;  // first step at or after the range's start, jumping over the ones before it
            if (range_start > entry.time + step) {
                k = (range_start - entry.time + step - 1) / step;
            }
            for (std::int64_t t = entry.time + k * step; t < range_end; t += step) {
                if (t >= range_start) {
                    events.push_back(DestinyEvent{t, entry.body, entry.recurrence});
                }
            }
        } else if (recurrence == "monthly") {
            const std::int64_t trigger_month = trigger->year * 12LL + (trigger->month - 1);
            const std::int64_t start_month = first.year * 12LL + (first.month - 1);
            for (std::int64_t n = std::max<std::int64_t>(1, start_month - trigger_month);; ++n) {
                const std::int64_t month_index = trigger_month + n;
                WallTime at{static_cast<int>(month_index / 12), static_cast<int>(month_index % 12) + 1, 1,
                            trigger->hour, trigger->minute};
                at.day = std::min(trigger->day, days_in_month(at.year, at.month));
                const std::int64_t t = minutes(at);
                if (t >= range_end) {
                    break;
                }
                if (t >= range_start) {
                    events.push_back(DestinyEvent{t, entry.body, entry.recurrence});
                }
            }
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const DestinyEvent& a, const DestinyEvent& b) { return a.time < b.time; });
    std::vector<std::string> lines;
    lines.reserve(events.size());
    for (const DestinyEvent& event : events) {
        std::string line = fmt::format("- {} \u2014 {}", from_minutes(event.time).text(), event.body);
        if (event.recurrence) {
            line += fmt::format(" [recurring: {}]", *event.recurrence);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::pair<fs::path, std::string>> due_destiny_entries(std::string_view persona_id, TimePoint time) {
    logger::info("Reading due destiny entries", Details{{"persona_id", std::string(persona_id)}});
    std::vector<std::pair<fs::path, std::string>> due;
    const fs::path directory = destiny(persona_id);
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        return due;
    }
    // The given time as a local wall time, zone dropped; a trigger has no
    // seconds, so comparing whole minutes is comparing the times.
    const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    std::tm local{};
    localtime_r(&seconds, &local);
    const std::int64_t limit =
        minutes(WallTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min});
    for (const fs::path& file : markdown_in(directory)) {
        const std::optional<WallTime> trigger = destiny_trigger(file);
        if (!trigger || minutes(*trigger) > limit) {
            continue;
        }
        std::string text = read(file);
        if (!text.empty()) {
            due.emplace_back(file, std::move(text));
        }
    }
    return due;
}

std::string zip_home(std::string_view persona_id) {
    logger::info("Zipping persona's home directory", Details{{"persona_id", std::string(persona_id)}});
    const fs::path directory = home(persona_id);
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        logger::error("Persona home directory not found", Details{{"persona_id", std::string(persona_id)}});
        throw NotFound(fmt::format("Persona home directory not found for persona_id: {}", persona_id));
    }
    return zip_bytes(directory);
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
    const std::optional<std::string> token = read_file(path);
    if (!token) {
        fail(path, "cannot read", ENOENT);
    }
    return fernet::decrypt(*token, key);
}

bool mp3(std::string_view file_name) {
    return file_name.size() >= 4 && lower(file_name.substr(file_name.size() - 4)) == ".mp3";
}

void convert_to_mp3(const fs::path& source, const fs::path& destination) {
    logger::info("Converting audio to mp3", {{"source", source.string()}, {"destination", destination.string()}});
    audio::convert_to_mp3(source, destination);
}

// ---- Destiny triggers ----

std::string WallTime::text() const {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month, day, hour, minute);
}

WallTime parse_trigger(std::string_view trigger) {
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd";
    bool shaped = trigger.size() == kShape.size();
    for (std::size_t i = 0; shaped && i < kShape.size(); ++i) {
        const char c = trigger[i];
        shaped = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    }
    if (!shaped) {
        throw MalformedTrigger(fmt::format("time data '{}' does not match format '%Y-%m-%d %H:%M'", trigger));
    }
    const WallTime when{number(trigger.substr(0, 4)), number(trigger.substr(5, 2)), number(trigger.substr(8, 2)),
                        number(trigger.substr(11, 2)), number(trigger.substr(14, 2))};
    if (!valid(when)) {
        throw MalformedTrigger(fmt::format("time data '{}' is not a valid date and time", trigger));
    }
    return when;
}

std::optional<WallTime> destiny_trigger(const fs::path& file) {
    const std::optional<WallTime> run = first_run(file.stem().string());
    if (!run || !valid(*run)) {
        return std::nullopt;
    }
    return run;
}

}  // namespace orvanta::paths
