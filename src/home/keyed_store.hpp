#pragma once
// The keyed JSON store: JSON lists kept in memory under a
// storage id for the life of the process and written through to one backing
// file each. The persona's memory persists its mind state through it under
// "mind:{persona id}" and memory.json.
//
// - `save` (and so `append`, `clear`, `replace`) replaces the backing file
//   atomically, owner-only (0600), as 2-space JSON; a failed write raises
//   std::filesystem::filesystem_error naming the file and leaves the earlier
//   file intact, while the cached content has already changed.
// - `load` of a file that is not valid JSON raises paths::JsonParseError with
//   the path and the parser's message; nothing is cached and nothing is written.
// - Only the daemon's event loop touches the store: no lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/json_text.hpp"

namespace orvanta::store {

// append, clear, save or replace on an id that was never loaded.
class NotLoaded : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class KeyedStore {
public:
    // Caches the backing file's list under `id` (a missing file or a value that
    // is not a list gives []) unless `id` already holds a non-empty list, and
    // returns the content hash.
    std::string load(const std::string& id, const std::filesystem::path& path);
    // The cached list, or [] when `id` was never loaded.
    Json read(std::string_view id) const;
    void append(std::string_view id, Json value);
    void clear(std::string_view id);
    void save(std::string_view id);
    // Sets the whole content (a JSON array) and saves once.
    void replace(std::string_view id, Json list);
    // The cached list of a loaded id, to be changed in place and then saved.
    // Lets a large list be updated piece by piece instead of rebuilt.
    Json& content(std::string_view id);
    // Counts the changes made to `id`'s content; a caller that keeps its own
    // view of the content compares it to tell whether someone else changed it.
    std::uint64_t revision(std::string_view id) const;

private:
    struct Record {
        std::filesystem::path path;
        Json content = Json::array();
        std::uint64_t revision = 0;
    };
    Record& loaded(std::string_view id);

    std::map<std::string, Record, std::less<>> records_;
};

// The process-wide store.
KeyedStore& instance();

std::string load(const std::string& id, const std::filesystem::path& path);
Json read(std::string_view id);
void append(std::string_view id, Json value);
void clear(std::string_view id);
void save(std::string_view id);
void replace(std::string_view id, Json list);

// The one-line JSON text of `value` with every object's keys sorted.
std::string sorted_line(const Json& value);
// Lower-case hex SHA-256 of sorted_line(content).
std::string content_hash(const Json& content);

}  // namespace orvanta::store
