#pragma once
// The two text forms of JSON the system writes: one-line (", " and ": "
// separators) and whole-file (2-space indentation). Both are pure ASCII:
// every other character is written as a \u escape, characters beyond the
// basic plane as a surrogate pair, and invalid UTF-8 as \ufffd.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

using Json = nlohmann::ordered_json;

// One-line form, for JSON-lines files, log lines, tool-call texts and frames.
std::string to_line(const Json& value);
void append_line(std::string& out, const Json& value);

// Whole-file form.
std::string to_pretty(const Json& value);
// The same text for a value that stands `depth` levels deep inside a whole file: its inner lines are indented for
// that depth (its first line is wherever the enclosing text puts it).
std::string to_pretty(const Json& value, int depth);
// The same text handed to `sink` in pieces of about `piece` bytes, so a large file is written without ever being
// held whole in memory.
void write_pretty(const Json& value, const std::function<void(std::string_view)>& sink, std::size_t piece = 64 * 1024);

// The whole-file text of the elements of one array inside a value, known beforehand: everything between the array's
// "[" and the line its "]" stands on, each element as to_pretty(element, depth) writes it on a line of its own.
// write_pretty hands that text to the sink as it stands instead of serialising those elements again, so an owner that
// keeps it up to date saves rewriting a long list. Ignored unless the array's elements stand at `depth` and `count`
// is the array's size.
struct PrettyCache {
    const Json* array = nullptr;
    int depth = 0;
    std::size_t count = 0;
    std::string_view text;
};
void write_pretty(const Json& value, const std::function<void(std::string_view)>& sink, const PrettyCache& cache,
                  std::size_t piece = 64 * 1024);

// Keeps the cached text of one array's elements (see PrettyCache) as they change, one element at a time, in one
// contiguous text: writing the array out is then a single piece however long it is.
class PrettyElements {
public:
    explicit PrettyElements(int depth) : depth_(depth) {}

    std::size_t size() const { return starts_.size(); }
    // Element `index` is now `element`; an index one past the end appends it.
    void set(std::size_t index, const Json& element);
    // Keeps the first `count` elements.
    void truncate(std::size_t count);
    PrettyCache cache(const Json& array) const {
        return PrettyCache{.array = &array, .depth = depth_, .count = size(), .text = text_};
    }

private:
    int depth_;
    std::string text_;
    std::vector<std::size_t> starts_;  // where each element's line begins in text_ (at its separator)
};

// `text` as a quoted, escaped JSON string.
void append_quoted(std::string& out, std::string_view text);

// The safe form of plain JSON: every map entry under the key "token" (a bot
// token) masked as "***", or the empty text where it is null, at any depth.
Json safe(const Json& value);
// The key the safe form masks, and what it shows in place of its `value`.
inline bool is_secret_key(std::string_view key) { return key == "token"; }
inline const char* masked_secret(const Json& value) { return value.is_null() ? "" : "***"; }
// append_line(out, safe(value)), without building the masked copy: a signal's details can be a whole conversation.
void append_safe_line(std::string& out, const Json& value);
// Whether the safe form masks anything in `value`: a key it masks at any depth. Looks at keys only.
bool holds_secret_key(const Json& value);

// Parses JSON text; throws nlohmann::json::parse_error on malformed input.
Json parse_json(std::string_view text);

// The deepest nesting of arrays and objects taken from text the system did not write (model output above all).
// Writing a value out cannot exhaust the stack at any depth, but copying or comparing one can, and no honest answer
// comes near this.
inline constexpr std::size_t kMaxForeignJsonDepth = 128;
// Whether the arrays and objects of `text` nest deeper than `limit` (brackets inside strings do not count).
bool nests_deeper(std::string_view text, std::size_t limit);
// Parses text from outside: none when it is not JSON or nests deeper than kMaxForeignJsonDepth. Every place where
// foreign text becomes a value goes through here, a string found to hold JSON included.
std::optional<Json> parse_foreign_json(std::string_view text);

}  // namespace orvanta
