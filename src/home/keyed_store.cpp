#include "home/keyed_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "home/paths.hpp"
#include "platform/crypto.hpp"
#include "runtime/logger.hpp"

namespace orvanta::store {
namespace {

void append_sorted(std::string& out, const Json& value) {
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        std::vector<Json::const_iterator> entries;
        entries.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            entries.push_back(it);
        }
        // Byte order of UTF-8 keys is code-point order, as sorted keys require.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
        out += '{';
        bool first = true;
        for (const auto& it : entries) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_quoted(out, it.key());
            out += ": ";
            append_sorted(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const Json& element : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_sorted(out, element);
        }
        out += ']';
    } else {
        append_line(out, value);
    }
}

}  // namespace

std::string sorted_line(const Json& value) {
    std::string out;
    append_sorted(out, value);
    return out;
}

std::string content_hash(const Json& content) { return crypto::sha256(sorted_line(content)); }

std::string KeyedStore::load(const std::string& id, const std::filesystem::path& path) {
    return content_hash(ensure_loaded(id, path));
}

const Json& KeyedStore::ensure_loaded(const std::string& id, const std::filesystem::path& path) {
    const auto found = records_.find(id);
    if (found != records_.end() && !found->second.content.empty()) {
        return found->second.content;
    }
    Json content = Json::array();
    commits_->wait();  // the file on disk is the one last saved
    // Replacements a killed process wrote but never renamed hold nothing the file lacks that anyone was promised.
    if (const std::size_t swept = sweep_staged(path); swept > 0) {
        logger::info("Removed unfinished replacements", {{"path", path.string()}, {"count", Json(swept)}});
    }
    if (const std::optional<std::string> text = paths::read_file(path)) {
        Json parsed;
        try {
            parsed = parse_json(*text);
        } catch (const nlohmann::json::exception& e) {
            throw paths::JsonParseError(path, 0, e.what());
        }
        if (parsed.is_array()) {
            content = std::move(parsed);
        }
    }
    Record& record = records_[id];
    record.path = path;
    record.content = std::move(content);
    ++record.revision;
    return record.content;
}

Json KeyedStore::read(std::string_view id) const {
    const auto found = records_.find(id);
    return found == records_.end() ? Json::array() : found->second.content;
}

KeyedStore::Record& KeyedStore::loaded(std::string_view id) {
    const auto found = records_.find(id);
    if (found == records_.end()) {
        throw NotLoaded(fmt::format("storage id was never loaded: '{}'", id));
    }
    return found->second;
}

void KeyedStore::append(std::string_view id, Json value) {
    Record& record = loaded(id);
    record.content.push_back(std::move(value));
    ++record.revision;
    save(id);
}

void KeyedStore::clear(std::string_view id) {
    Record& record = loaded(id);
    record.content = Json::array();
    ++record.revision;
    save(id);
}

void KeyedStore::save(std::string_view id) { save(id, PrettyCache{}); }

void KeyedStore::save(std::string_view id, const PrettyCache& cache) {
    const Record& record = loaded(id);
    paths::ensure_directory(record.path.parent_path());
    // Streamed in pieces: a long memory is written without a second copy of it in memory.
    commits_->write(
        record.path, [&](const ContentSink& sink) { write_pretty(record.content, sink, cache); }, 0600);
}

void KeyedStore::flush_appended(const std::filesystem::path& path) { commits_->sync(path); }

void KeyedStore::when_saved(CommitQueue::Settled done) { commits_->when_committed(std::move(done)); }

void KeyedStore::wait() { commits_->wait(); }

std::vector<std::filesystem::filesystem_error> KeyedStore::flush() { return commits_->flush(); }

void KeyedStore::replace(std::string_view id, Json list) {
    if (!list.is_array()) {
        throw std::invalid_argument(fmt::format("storage id '{}' holds a list, got {}", id, list.type_name()));
    }
    Record& record = loaded(id);
    record.content = std::move(list);
    ++record.revision;
    save(id);
}

Json& KeyedStore::content(std::string_view id) {
    Record& record = loaded(id);
    ++record.revision;
    return record.content;
}

std::uint64_t KeyedStore::revision(std::string_view id) const {
    const auto found = records_.find(id);
    return found == records_.end() ? 0 : found->second.revision;
}

KeyedStore& instance() {
    static KeyedStore store;
    return store;
}

std::string load(const std::string& id, const std::filesystem::path& path) { return instance().load(id, path); }
Json read(std::string_view id) { return instance().read(id); }
void append(std::string_view id, Json value) { instance().append(id, std::move(value)); }
void clear(std::string_view id) { instance().clear(id); }
void save(std::string_view id) { instance().save(id); }
void replace(std::string_view id, Json list) { instance().replace(id, std::move(list)); }
std::vector<std::filesystem::filesystem_error> flush() { return instance().flush(); }
void flush_appended(const std::filesystem::path& path) { instance().flush_appended(path); }

boost::asio::awaitable<void> on_disk() {
    namespace asio = boost::asio;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [executor](auto handler) {
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            instance().when_saved([executor, waiting](const std::optional<std::filesystem::filesystem_error>& failure) {
                std::exception_ptr raised = failure ? std::make_exception_ptr(*failure) : nullptr;
                asio::post(executor, [waiting, raised] { (*waiting)(raised); });
            });
        },
        asio::use_awaitable);
}

}  // namespace orvanta::store
