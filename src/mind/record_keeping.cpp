#include "mind/record_keeping.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "home/paths.hpp"
#include "mind/meanings.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::abilities {
namespace {

// A field of a record the system wrote, as text: text as it is, other values as one-line JSON.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : to_line(value); }

// The field under `key` as text, or `fallback` when it is missing or null.
std::string field(const Json& entry, std::string_view key, std::string_view fallback = "") {
    const auto it = entry.find(key);
    return it == entry.end() || it->is_null() ? std::string(fallback) : text_of(*it);
}

// Whether the entry's `time` is text holding `date`.
bool dated(const Json& entry, std::string_view date) {
    const auto it = entry.find("time");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>().find(date) != std::string::npos;
}

// `text` as a glob that matches exactly itself.
std::string glob_literal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string media_label(std::string_view kind) {
    if (kind == "audio") {
        return "Voice";
    }
    if (kind == "document") {
        return "Document";
    }
    return "Image";
}

bool has_separator(std::string_view text) { return text.find_first_of(std::string_view("/\\\0", 3)) != text.npos; }

}  // namespace

asio::awaitable<Answer> check_calendar(Context self, tools::Arguments args) {
    trace(self, "check_calendar", args);
    const std::string date = args.text_or("date", "");
    if (date.empty()) {
        throw AbilityError("date is required");
    }
    const std::vector<std::string> lines = paths::destinies_in(self.persona->id, date);
    if (lines.empty()) {
        co_return std::string("no events found for that date");
    }
    co_return fmt::format("{}", fmt::join(lines, "\n"));
}

asio::awaitable<Answer> check_health(Context self, tools::Arguments args) {
    trace(self, "check_health", args);
    std::int64_t count = integer_or(args, "check_health", "count", 5);
    if (count < 1) {
        count = 5;
    }
    const std::vector<Json> entries = paths::read_jsonl(paths::health_log(self.persona->id));
    if (entries.empty()) {
        co_return std::string("(no health checks logged yet)");
    }
    const std::size_t first =
        static_cast<std::uint64_t>(count) < entries.size() ? entries.size() - static_cast<std::size_t>(count) : 0;
    std::vector<std::string> lines;
    for (std::size_t i = first; i < entries.size(); ++i) {
        const Json& entry = entries[i];
        std::vector<std::string> providers;
        if (const auto it = entry.find("fault_providers"); it != entry.end() && it->is_array()) {
            std::transform(it->begin(), it->end(), std::back_inserter(providers), text_of);
        }
        lines.push_back(fmt::format("- {} \u2014 {} fault(s); providers: {}", field(entry, "time", "?"),
                                    field(entry, "fault_count", "0"),
                                    providers.empty() ? "none" : fmt::format("{}", fmt::join(providers, ", "))));
    }
    co_return fmt::format("{}", fmt::join(lines, "\n"));
}

asio::awaitable<Answer> peek_instruction(Context self, tools::Arguments args) {
    trace(self, "peek_instruction", args);
    const std::string intention(trim(args.text_or("intention", "")));
    if (intention.empty()) {
        throw AbilityError("intention is required");
    }
    // Custom meanings take the place of built-in ones of the same stem.
    Catalogue catalogue = self.builtin_meanings ? self.builtin_meanings() : meanings::builtin();
    const Catalogue custom = self.custom_meanings ? self.custom_meanings() : meanings::custom(self.persona->id);
    for (const Meaning& meaning : custom) {
        catalogue.set(meaning.name, meaning);
    }
    for (const Meaning& meaning : catalogue) {
        if (meaning.intention == intention) {
            co_return meaning.path;
        }
    }
    co_return fmt::format("no instruction named \"{}\" \u2014 check your catalog", intention);
}

asio::awaitable<Answer> recall_history(Context self, tools::Arguments args) {
    trace(self, "recall_history", args);
    const std::string date = args.text_or("date", "");
    if (date.empty()) {
        throw AbilityError("date is required");
    }
    const std::string& id = self.persona->id;
    // Matched as plain text inside file names: no name holds a separator, so such a date finds no file.
    std::vector<std::string> found;
    if (!has_separator(date)) {
        found = paths::read_files_matching(id, paths::history(id), "*" + glob_literal(date) + "*");
    }

    std::vector<std::string> said;
    for (const Json& entry : paths::read_jsonl(paths::conversation(id))) {
        if (dated(entry, date)) {
            said.push_back(
                fmt::format("[{}] {}: {}", field(entry, "time"), field(entry, "role"), field(entry, "content")));
        }
    }
    if (!said.empty()) {
        found.push_back(fmt::format("Today's conversation:\n{}", fmt::join(said, "\n")));
    }

    std::vector<std::string> media;
    for (const Json& entry : paths::read_jsonl(paths::gallery(id))) {
        if (dated(entry, date)) {
            media.push_back(fmt::format("[{}] {}: {} \u2014 {}", field(entry, "time"),
                                        media_label(field(entry, "kind")), field(entry, "source"),
                                        field(entry, "answer")));
        }
    }
    if (!media.empty()) {
        found.push_back(fmt::format("Media from that date:\n{}", fmt::join(media, "\n")));
    }

    if (found.empty()) {
        co_return std::string("no conversations found for that date");
    }
    co_return fmt::format("{}", fmt::join(found, "\n\n"));
}

asio::awaitable<Answer> save_destiny(Context self, tools::Arguments args) {
    trace(self, "save_destiny", args);
    std::string type = args.text_or("type", "reminder");
    const std::string trigger = args.text_or("trigger", "");
    const std::string content = args.text_or("content", "");
    const std::string recurrence = args.text_or("recurrence", "");
    if (trigger.empty()) {
        throw AbilityError("trigger is required");
    }
    if (content.empty()) {
        throw AbilityError("content is required");
    }
    // Models fill every optional field, often with empty text: that is no type given.
    if (type.empty()) {
        type = "reminder";
    }
    // The type names the entry's file, which must stay in the destiny directory.
    if (has_separator(type)) {
        throw AbilityError(fmt::format("type must be one word such as reminder or schedule, got '{}'", type));
    }
    const std::string body = recurrence.empty() ? content : fmt::format("{}\nrecurrence: {}", content, recurrence);
    paths::save_destiny_entry(self.persona->id, type, trigger, body);
    co_return fmt::format("saved {}: {} at {}", type, content, trigger);
}

}  // namespace orvanta::abilities
