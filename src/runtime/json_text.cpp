#include "runtime/json_text.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/utf8.hpp"

namespace orvanta {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u16(std::string& out, std::uint32_t unit) {
    const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF]};
    out.append(escape, 6);
}

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u16(out, 0xD800 + (cp >> 10));
        append_u16(out, 0xDC00 + (cp & 0x3FF));
    } else {
        append_u16(out, cp);
    }
}

// Bytes that can be copied into a JSON string unchanged.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) {
        plain[c] = c != '"' && c != '\\';
    }
    return plain;
}();

void append_number(std::string& out, const Json& value) {
    if (value.is_number_integer()) {
        out += value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                          : std::to_string(value.get<std::int64_t>());
    } else {
        out += value.dump();  // shortest round-trip form; NaN and infinities become null
    }
}

// Hands what `out` holds to a sink once it has grown past a piece's size, so a large document can be written out
// while it is being composed.
struct Spill {
    std::size_t piece;
    const std::function<void(std::string_view)>& sink;
    const PrettyCache* cache = nullptr;

    bool cached(const Json& array, int depth) const {
        return cache != nullptr && cache->array == &array && cache->depth == depth + 1 && cache->count == array.size();
    }

    void check(std::string& out) const {
        if (out.size() >= piece) {
            sink(out);
            out.clear();
        }
    }
};

// Element `first` or a later one, as its line begins: after the comma that ends the line before it.
void begin_element(std::string& out, bool first, int depth) {
    if (!first) {
        out += ',';
    }
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
}

void append_scalar(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            append_quoted(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            append_number(out, value);
            return;
        default:  // null, and what JSON text cannot hold (binary, discarded)
            out += "null";
            return;
    }
}

// Writes `root` standing `base_depth` levels deep. The containers being written are kept on a stack of their own
// rather than the call stack, so no depth of nesting can exhaust it.
// With `masked`, writes safe(root) instead, without building it.
void append_value(std::string& out, const Json& root, int indent, int base_depth, const Spill* spill = nullptr,
                  bool masked = false) {
    struct Open {
        const Json* container;
        Json::const_iterator next;
        int depth;
    };
    std::vector<Open> open;
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    // Writes a scalar or an empty or cached container whole; opens any other container.
    const auto start = [&](const Json& value, int depth) {
        if (!value.is_structured()) {
            append_scalar(out, value);
        } else if (value.empty()) {
            out += value.is_object() ? "{}" : "[]";
        } else if (value.is_array() && spill && spill->cached(value, depth)) {
            out += '[';
            spill->sink(out);  // what came before, then the cached text as it stands: no copy of it
            out.clear();
            spill->sink(spill->cache->text);
            newline(depth);
            out += ']';
        } else {
            out += value.is_object() ? '{' : '[';
            open.push_back(Open{&value, value.cbegin(), depth});
        }
    };
    start(root, base_depth);
    while (!open.empty()) {
        Open& top = open.back();
        const bool object = top.container->is_object();
        if (top.next == top.container->cend()) {
            if (indent) {
                newline(top.depth);
            }
            out += object ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (top.next != top.container->cbegin()) {
            out += indent ? "," : ", ";
        }
        if (indent) {
            newline(top.depth + 1);
        }
        if (object) {
            append_quoted(out, top.next.key());
            out += ": ";
        }
        const Json& member = *top.next;
        const bool hidden = masked && object && is_secret_key(top.next.key());
        ++top.next;
        if (hidden) {
            append_quoted(out, masked_secret(member));
            continue;
        }
        start(member, top.depth + 1);  // may grow `open`: `top` is not used after this
        if (spill) {
            spill->check(out);
        }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && kPlain[static_cast<unsigned char>(text[run])]) {
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        if (c < 0x80) {
            append_u16(out, c);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t length = utf8_sequence(text, i, cp);
        if (length == 0) {
            append_u16(out, 0xFFFD);
            ++i;
        } else {
            append_code_point(out, cp);
            i += length;
        }
    }
    out += '"';
}

void append_line(std::string& out, const Json& value) { append_value(out, value, 0, 0); }

void append_safe_line(std::string& out, const Json& value) { append_value(out, value, 0, 0, nullptr, true); }

std::string to_line(const Json& value) {
    std::string out;
    append_value(out, value, 0, 0);
    return out;
}

std::string to_pretty(const Json& value) { return to_pretty(value, 0); }

std::string to_pretty(const Json& value, int depth) {
    std::string out;
    append_value(out, value, 2, depth);
    return out;
}

void write_pretty(const Json& value, const std::function<void(std::string_view)>& sink, std::size_t piece) {
    write_pretty(value, sink, PrettyCache{}, piece);
}

void write_pretty(const Json& value, const std::function<void(std::string_view)>& sink, const PrettyCache& cache,
                  std::size_t piece) {
    std::string out;
    out.reserve(piece + piece / 4);
    const Spill spill{.piece = piece, .sink = sink, .cache = &cache};
    append_value(out, value, 2, 0, &spill);
    if (!out.empty()) {
        sink(out);
    }
}

void PrettyElements::set(std::size_t index, const Json& element) {
    std::string line;
    begin_element(line, index == 0, depth_);
    append_value(line, element, 2, depth_);
    if (index == starts_.size()) {
        starts_.push_back(text_.size());
        text_ += line;
        return;
    }
    const std::size_t start = starts_.at(index);
    const std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : text_.size();
    text_.replace(start, end - start, line);
    const std::ptrdiff_t moved = static_cast<std::ptrdiff_t>(line.size()) - static_cast<std::ptrdiff_t>(end - start);
    for (std::size_t later = index + 1; later < starts_.size(); ++later) {
        starts_[later] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[later]) + moved);
    }
}

void PrettyElements::truncate(std::size_t count) {
    if (count >= starts_.size()) {
        return;
    }
    text_.resize(starts_[count]);
    starts_.resize(count);
    // A memory forgotten at night would otherwise keep the whole day's text allocated until it grows that long again.
    if (text_.capacity() > 2 * text_.size() + 64 * 1024) {
        text_.shrink_to_fit();
        starts_.shrink_to_fit();
    }
}

bool holds_secret_key(const Json& value) {
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* node = pending.back();
        pending.pop_back();
        if (node->is_object()) {
            for (const auto& [key, member] : node->items()) {
                if (is_secret_key(key)) {
                    return true;
                }
                pending.push_back(&member);
            }
        } else if (node->is_array()) {
            for (const Json& element : *node) {
                pending.push_back(&element);
            }
        }
    }
    return false;
}

Json safe(const Json& value) {
    if (value.is_object()) {
        Json masked = Json::object();
        for (const auto& [key, member] : value.items()) {
            if (is_secret_key(key)) {
                masked[key] = masked_secret(member);
            } else {
                masked[key] = safe(member);
            }
        }
        return masked;
    }
    if (value.is_array()) {
        Json masked = Json::array();
        for (const auto& element : value) {
            masked.push_back(safe(element));
        }
        return masked;
    }
    return value;
}

Json parse_json(std::string_view text) { return Json::parse(text.begin(), text.end()); }

bool nests_deeper(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::optional<Json> parse_foreign_json(std::string_view text) {
    if (nests_deeper(text, kMaxForeignJsonDepth)) {
        return std::nullopt;
    }
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace orvanta
