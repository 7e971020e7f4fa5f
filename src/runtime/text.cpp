#include "runtime/text.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "runtime/json_scan.hpp"
#include "runtime/json_text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// End (one past) of the object that opens at `open`, counting braces outside
// JSON strings; npos when it never closes.
std::size_t matching_brace(std::string_view text, std::size_t open) {
    JsonScanner scanner;
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const JsonScanner::Byte kind = scanner.next(text[i]);
        if (kind == JsonScanner::Byte::open && text[i] == '{') {
            ++depth;
        } else if (kind == JsonScanner::Byte::close && text[i] == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The end of the object opening at every "{" from `start` on (npos where it
// never closes), in one pass. A scan that starts at a "{" outside a string
// sees the same string boundaries as this pass from there on, so a stack finds
// its matching brace; only a "{" that this pass reads as inside a string needs
// a scan of its own.
std::map<std::size_t, std::size_t> object_ends(std::string_view text, std::size_t start) {
    std::map<std::size_t, std::size_t> ends;
    std::vector<std::size_t> open;
    std::vector<std::size_t> inside_strings;
    JsonScanner scanner;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        const JsonScanner::Byte kind = scanner.next(c);
        if (c != '{' && c != '}') {
            continue;
        }
        if (kind == JsonScanner::Byte::string) {
            if (c == '{') {
                inside_strings.push_back(i);
            }
        } else if (kind == JsonScanner::Byte::open) {
            open.push_back(i);
            ends[i] = std::string_view::npos;
        } else if (!open.empty()) {
            ends[open.back()] = i + 1;
            open.pop_back();
        }
    }
    for (const std::size_t position : inside_strings) {
        ends[position] = matching_brace(text, position);
    }
    return ends;
}

// Offsets of UTF-8 code point starts, so masking never splits a character.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::size_t byte_offset(std::string_view text, std::size_t code_point) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == code_point) {
                return i;
            }
            ++seen;
        }
    }
    return text.size();
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string strip_tag(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find(open, pos);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = text.find(close, start + open.size());
        if (end == std::string_view::npos) {
            break;  // an unclosed tag is not a span; keep the rest as it is
        }
        out.append(text.substr(pos, start - pos));
        pos = end + close.size();
    }
    out.append(text.substr(std::min(pos, text.size())));
    return std::string(trim(out));
}

std::optional<std::string> extract_braces(std::string_view text, std::size_t start) {
    if (start >= text.size()) {
        return std::nullopt;
    }
    for (const auto& [open, end] : object_ends(text, start)) {
        if (end == std::string_view::npos) {
            continue;
        }
        const std::string_view candidate = text.substr(open, end - open);
        if (Json::accept(candidate)) {
            return std::string(candidate);
        }
    }
    return std::nullopt;
}

std::string mask_sensitive(const std::optional<std::string>& secret) {
    if (!secret || secret->empty()) {
        return "";
    }
    const std::string_view text = *secret;
    const std::size_t length = code_points(text);
    const std::size_t n = std::min<std::size_t>(length / 3, 4);
    if (n == 0) {
        return "*";
    }
    const std::size_t head_end = byte_offset(text, n);
    const std::size_t tail_start = byte_offset(text, length - n);
    return std::string(text.substr(0, head_end)) + "*" + std::string(text.substr(tail_start));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
            ++at;
        }
    }
    return std::string(text.substr(0, at));
}

std::string display_file_name(std::string_view given) {
    const std::size_t cut = given.find_last_of("/\\");
    const std::string valid =
        with_replacement_characters(cut == std::string_view::npos ? given : given.substr(cut + 1));
    std::string kept;
    for (std::size_t at = 0; at < valid.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = std::max<std::size_t>(1, utf8_sequence(valid, at, cp));
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (!control) {
            kept.append(valid, at, length);
        }
        at += length;
    }
    std::string name(trim(kept));
    if (name == "." || name == "..") {
        return "";
    }
    if (name.size() <= kDisplayNameBytes) {
        return name;
    }
    const std::size_t dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
    // Well-formed by now, so stepping back over continuation bytes finds where the last whole character ends.
    std::size_t end = kDisplayNameBytes - extension.size();
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return name.substr(0, end) + extension;
}

}  // namespace orvanta
