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
// - The loop does not wait for the disk: `save` writes the new file beside the
//   old one at once (a full disk or a missing permission raises there) and
//   leaves flushing it to disk and renaming it into place to the store's
//   commit thread, a few milliseconds later. A failure of that step is told to
//   whoever waits for it (`on_disk`), else raised at the next save of the same
//   file. Code that reads a backing file from disk (archiving a home, say)
//   calls `wait` first.
// - Saves and appended files whose flush was asked for (`flush_appended`) reach
//   the disk in groups: whatever is saved while one group is on its way goes
//   with the next, so many writers waiting at once share the disk's wait.
// - `load` of a file that is not valid JSON raises paths::JsonParseError with
//   the path and the parser's message; nothing is cached and nothing is written.
// - Only the daemon's event loop touches the store: no lock.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commit_queue.hpp"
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
    // The same without the hash, handing back the cached list: a persona's start needs neither the hash nor a copy
    // of her whole memory.
    const Json& ensure_loaded(const std::string& id, const std::filesystem::path& path);
    // The cached list, or [] when `id` was never loaded.
    Json read(std::string_view id) const;
    void append(std::string_view id, Json value);
    void clear(std::string_view id);
    void save(std::string_view id);
    // The same, with the whole-file text of one long list inside the content
    // already known (see PrettyCache).
    void save(std::string_view id, const PrettyCache& cache);
    // Sets the whole content (a JSON array) and saves once.
    void replace(std::string_view id, Json list);
    // The cached list of a loaded id, to be changed in place and then saved.
    // Lets a large list be updated piece by piece instead of rebuilt.
    Json& content(std::string_view id);
    // Counts the changes made to `id`'s content; a caller that keeps its own
    // view of the content compares it to tell whether someone else changed it.
    std::uint64_t revision(std::string_view id) const;
    // Waits until every save so far is on disk (or has failed). The one call
    // that may come from any thread.
    void wait();
    // wait(), then hands out the failures that no save has raised yet.
    std::vector<std::filesystem::filesystem_error> flush();
    // Has the next group commit also flush `path`, a file appended to (a log), so that waiting for the disk covers
    // what was appended to it. Raises an earlier failure to flush it that nobody was told of.
    void flush_appended(const std::filesystem::path& path);
    // Calls `done` once every save and flush asked for so far is on disk (with no failure), or one of them has failed
    // (with the first failure): at once when none is waiting, else on the commit thread. Lets the loop wait for the
    // disk without blocking.
    void when_saved(CommitQueue::Settled done);
    // Saves and flushes asked for while the result lives reach the disk in one group: see CommitQueue::Together.
    CommitQueue::Together together() { return CommitQueue::Together(*commits_); }

private:
    struct Record {
        std::filesystem::path path;
        Json content = Json::array();
        std::uint64_t revision = 0;
    };
    Record& loaded(std::string_view id);

    std::map<std::string, Record, std::less<>> records_;
    // Held apart so that a store can be replaced whole; the old one's pending saves finish first.
    std::unique_ptr<CommitQueue> commits_ = std::make_unique<CommitQueue>();
};

// The process-wide store.
KeyedStore& instance();

std::string load(const std::string& id, const std::filesystem::path& path);
Json read(std::string_view id);
void append(std::string_view id, Json value);
void clear(std::string_view id);
void save(std::string_view id);
void replace(std::string_view id, Json list);
std::vector<std::filesystem::filesystem_error> flush();
void flush_appended(const std::filesystem::path& path);
// Finishes, on the awaiting coroutine's executor, once every save and flush asked for so far is on disk; raises
// std::filesystem::filesystem_error naming the file when one of them failed. Writes made together are settled by one
// group commit, so they share the wait.
boost::asio::awaitable<void> on_disk();
inline CommitQueue::Together together() { return instance().together(); }

// The one-line JSON text of `value` with every object's keys sorted.
std::string sorted_line(const Json& value);
// Lower-case hex SHA-256 of sorted_line(content).
std::string content_hash(const Json& content);

}  // namespace orvanta::store
