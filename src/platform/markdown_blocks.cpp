#include "platform/markdown_blocks.hpp"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "runtime/utf8.hpp"

namespace orvanta::convert {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text an entity ("&amp;", "&#233;", "&#x1F600;") stands for; unknown names stay as written.
std::string decode_entity(std::string_view entity) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kNamed{{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&apos;", "'"},
        {"&nbsp;", "\u00A0"},
        {"&copy;", "\u00A9"},
        {"&reg;", "\u00AE"},
        {"&ndash;", "\u2013"},
        {"&mdash;", "\u2014"},
        {"&hellip;", "\u2026"},
        {"&euro;", "\u20AC"},
    }};
    for (const auto& [name, text] : kNamed) {
        if (entity == name) {
            return std::string(text);
        }
    }
    if (entity.size() > 3 && entity[1] == '#') {
        const bool hex = entity[2] == 'x' || entity[2] == 'X';
        const std::string_view digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
        std::uint32_t cp = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        std::string out;
        if (error != std::errc{} || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            out = kReplacement;
        } else {
            append_utf8(out, cp);
        }
        return printable(out);
    }
    return std::string(entity);
}

std::string_view attribute(const MD_ATTRIBUTE& attr) { return {attr.text, attr.size}; }

// Follows md4c's callbacks and turns them into finished blocks.
class Reader {
public:
    explicit Reader(const std::function<void(const Block&)>& sink) : sink_(sink) {}

    void enter_block(MD_BLOCKTYPE type, void* detail) {
        switch (type) {
            case MD_BLOCK_QUOTE:
                flush();
                ++quote_depth_;
                break;
            case MD_BLOCK_UL:
                flush();
                lists_.push_back({false, 0});
                break;
            case MD_BLOCK_OL:
                flush();
                lists_.push_back({true, static_cast<const MD_BLOCK_OL_DETAIL*>(detail)->start});
                break;
            case MD_BLOCK_LI:
                flush();
                open(Block::Kind::paragraph, item_marker(*static_cast<const MD_BLOCK_LI_DETAIL*>(detail)));
                break;
            case MD_BLOCK_HR:
                flush();
                open(Block::Kind::rule);
                flush();
                break;
            case MD_BLOCK_H:
                flush();
                open(Block::Kind::heading);
                current_->heading_level = static_cast<int>(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level);
                break;
            case MD_BLOCK_CODE:
            case MD_BLOCK_HTML:
                flush();
                open(Block::Kind::code);
                break;
            case MD_BLOCK_P:
                // The first paragraph of a loose list item continues the item's block, which carries the marker.
                if (!current_ || !current_->runs.empty()) {
                    flush();
                    open(Block::Kind::paragraph);
                }
                break;
            case MD_BLOCK_TABLE:
                flush();
                break;
            case MD_BLOCK_THEAD:
                in_head_ = true;
                break;
            case MD_BLOCK_TBODY:
                in_head_ = false;
                break;
            case MD_BLOCK_TR:
                row_ = Block{.kind = Block::Kind::table_row, .indent = indent(), .quoted = quote_depth_ > 0};
                row_.header_row = in_head_;
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                row_.cells.emplace_back();
                cell_ = &row_.cells.back();
                break;
            case MD_BLOCK_DOC:
                break;
        }
    }

    void leave_block(MD_BLOCKTYPE type) {
        switch (type) {
            case MD_BLOCK_QUOTE:
                flush();
                close(quote_depth_);
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                flush();
                if (!lists_.empty()) {
                    lists_.pop_back();
                }
                break;
            case MD_BLOCK_TR:
                sink_(row_);
                row_ = Block{};
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                cell_ = nullptr;
                break;
            case MD_BLOCK_LI:
            case MD_BLOCK_H:
            case MD_BLOCK_CODE:
            case MD_BLOCK_HTML:
            case MD_BLOCK_P:
                flush();
                break;
            default:
                break;
        }
    }

    void enter_span(MD_SPANTYPE type, void* detail) {
        switch (type) {
            case MD_SPAN_EM:
                ++style_.italic;
                break;
            case MD_SPAN_STRONG:
                ++style_.bold;
                break;
            case MD_SPAN_DEL:
                ++style_.strike;
                break;
            case MD_SPAN_CODE:
                ++style_.code;
                break;
            case MD_SPAN_A:
                links_.emplace_back(attribute(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href));
                break;
            default:  // an image shows its alternative text, which arrives as ordinary text
                break;
        }
    }

    // md4c can close a span it never opened (seen with links inside image descriptions), so closing never goes
    // below zero.
    void leave_span(MD_SPANTYPE type) {
        switch (type) {
            case MD_SPAN_EM:
                close(style_.italic);
                break;
            case MD_SPAN_STRONG:
                close(style_.bold);
                break;
            case MD_SPAN_DEL:
                close(style_.strike);
                break;
            case MD_SPAN_CODE:
                close(style_.code);
                break;
            case MD_SPAN_A:
                if (!links_.empty()) {
                    links_.pop_back();
                }
                break;
            default:
                break;
        }
    }

    void text(MD_TEXTTYPE type, std::string_view text) {
        switch (type) {
            case MD_TEXT_NULLCHAR:
                add(kReplacement);
                break;
            case MD_TEXT_BR:
                runs().push_back(Run{.line_break = true});
                break;
            case MD_TEXT_SOFTBR:
                add(" ");
                break;
            case MD_TEXT_ENTITY:
                add(decode_entity(text));
                break;
            default:
                add(printable(text));
                break;
        }
    }

    void finish() { flush(); }

private:
    struct ListLevel {
        bool ordered;
        unsigned next;
    };
    struct Style {
        int bold = 0;
        int italic = 0;
        int strike = 0;
        int code = 0;
    };

    static void close(int& depth) { depth = std::max(depth - 1, 0); }

    // Deeper nesting than this is drawn at this depth, so that text stays on the page.
    static constexpr int kMaxIndent = 8;

    int indent() const { return std::min(static_cast<int>(lists_.size()) + quote_depth_, kMaxIndent); }

    std::string item_marker(const MD_BLOCK_LI_DETAIL& item) {
        if (item.is_task) {
            return item.task_mark == ' ' ? "\u2610" : "\u2611";
        }
        if (lists_.empty() || !lists_.back().ordered) {
            return "\u2022";
        }
        return std::to_string(lists_.back().next++) + ".";
    }

    void open(Block::Kind kind, std::string marker = {}) {
        current_ = Block{.kind = kind, .indent = indent(), .quoted = quote_depth_ > 0, .marker = std::move(marker)};
    }

    void flush() {
        if (current_ &&
            (!current_->runs.empty() || !current_->marker.empty() || current_->kind != Block::Kind::paragraph)) {
            sink_(*current_);
        }
        current_.reset();
    }

    Runs& runs() {
        if (cell_ != nullptr) {
            return *cell_;
        }
        if (!current_) {  // text after a nested list inside a tight list item
            open(Block::Kind::paragraph);
        }
        return current_->runs;
    }

    void add(std::string_view text) {
        if (text.empty()) {
            return;
        }
        Runs& target = runs();
        Run run{.bold = style_.bold > 0,
                .italic = style_.italic > 0,
                .strike = style_.strike > 0,
                .code = style_.code > 0,
                .link = links_.empty() ? std::string() : links_.back()};
        if (!target.empty()) {
            Run& last = target.back();
            if (!last.line_break && last.bold == run.bold && last.italic == run.italic && last.strike == run.strike &&
                last.code == run.code && last.link == run.link) {
                last.text += text;
                return;
            }
        }
        run.text = std::string(text);
        target.push_back(std::move(run));
    }

    const std::function<void(const Block&)>& sink_;
    std::vector<ListLevel> lists_;
    int quote_depth_ = 0;
    std::optional<Block> current_;
    bool in_head_ = false;
    Block row_;
    Runs* cell_ = nullptr;
    Style style_;
    std::vector<std::string> links_;
};

Reader& reader_of(void* userdata) { return *static_cast<Reader*>(userdata); }

}  // namespace

void read_markdown(std::string_view markdown, const std::function<void(const Block&)>& sink) {
    Reader reader(sink);
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_DIALECT_GITHUB;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* userdata) {
        reader_of(userdata).enter_block(type, detail);
        return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* userdata) {
        reader_of(userdata).leave_block(type);
        return 0;
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* userdata) {
        reader_of(userdata).enter_span(type, detail);
        return 0;
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* userdata) {
        reader_of(userdata).leave_span(type);
        return 0;
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* userdata) {
        reader_of(userdata).text(type, std::string_view(text, size));
        return 0;
    };
    md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &reader);
    reader.finish();
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 && byte != '\t' && byte != '\n') {
            out += kReplacement;
        } else if (byte == 0xEF && text.substr(at, 2) == "\xEF\xBF" && at + 2 < text.size() &&
                   (text[at + 2] == '\xBE' || text[at + 2] == '\xBF')) {
            out += kReplacement;
            at += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string latin1_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = utf8_sequence(text, at, cp);
        if (length == 0 || cp > 0xFF) {
            out += '?';
            at += length == 0 ? 1 : length;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace orvanta::convert
