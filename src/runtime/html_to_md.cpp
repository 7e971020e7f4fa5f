#include "runtime/html_to_md.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/utf8.hpp"

namespace orvanta {
namespace {

// Elements nested deeper than this only contribute their text. Real pages stay far below it; the limit bounds the
// indentation and re-wrapping work that pathological nesting would otherwise multiply.
constexpr std::size_t kMaxDepth = 512;
// Each level of nested tables re-emits its cells' text, so deeper tables are read as plain blocks.
constexpr std::size_t kMaxTableDepth = 8;
constexpr long kMaxColspan = 100;
// Markdown ordered list numbers have at most nine digits.
constexpr long kMaxListStart = 999'999'999;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

// Letters and digits, with every non-ASCII byte counted as part of a word (the text is valid UTF-8).
bool is_word(char c) { return is_alnum(c) || static_cast<unsigned char>(c) >= 0x80; }

bool is_punct(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Length of the whitespace character at `s[i]`, 0 when there is none. A no-break space counts: pages use it for
// spacing and empty spacer paragraphs, which should not survive as invisible text.
std::size_t space_length(std::string_view s, std::size_t i) {
    if (is_ascii_space(s[i])) {
        return 1;
    }
    return s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0' ? 2 : 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_ascii_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::size_t longest_run(std::string_view s, char c) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const char x : s) {
        run = x == c ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Text with its whitespace collapsed as a browser shows it: the words joined by single spaces, and whether
// whitespace came before or after them (it then separates them from neighbouring text).
struct Collapsed {
    bool leading = false;
    std::string words;
    bool trailing = false;
};

// Into `result`, whose text's memory is reused.
void collapse(std::string_view raw, Collapsed& result) {
    // The bytes that may start whitespace (0xC2 starts a no-break space); any other byte is part of a word.
    static constexpr std::array<bool, 256> kMayStartSpace = [] {
        std::array<bool, 256> may{};
        for (const char c : std::string_view(" \t\n\r\f\xC2")) {
            may[static_cast<unsigned char>(c)] = true;
        }
        return may;
    }();
    const auto may_start_space = [&](std::size_t i) { return kMayStartSpace[static_cast<unsigned char>(raw[i])]; };
    result.leading = false;
    result.trailing = false;
    result.words.clear();
    bool gap = false;
    for (std::size_t i = 0; i < raw.size();) {
        if (const std::size_t n = may_start_space(i) ? space_length(raw, i) : 0; n > 0) {
            gap = true;
            i += n;
            continue;
        }
        if (gap) {
            if (result.words.empty()) {
                result.leading = true;
            } else {
                result.words += ' ';
            }
            gap = false;
        }
        // Words apart by single plain spaces are already collapsed: such a run is copied in one piece.
        const std::size_t start = i;
        while (i < raw.size()) {
            if (!may_start_space(i)) {
                ++i;
            } else if (raw[i] == ' ' && i + 1 < raw.size() && !may_start_space(i + 1)) {
                i += 2;
            } else if (space_length(raw, i) == 0) {
                ++i;
            } else {
                break;
            }
        }
        result.words.append(raw, start, i - start);
    }
    if (gap) {
        (result.words.empty() ? result.leading : result.trailing) = true;
    }
}

Collapsed collapse(std::string_view raw) {
    Collapsed result;
    collapse(raw, result);
    return result;
}

// Whether the '&' at `amp` starts something a Markdown reader would decode as a character reference ("&amp;").
bool starts_reference(std::string_view s, std::size_t amp) {
    std::size_t i = amp + 1;
    if (i < s.size() && s[i] == '#') {
        ++i;
    }
    const std::size_t first = i;
    while (i < s.size() && i - first < 32 && is_alnum(s[i])) {
        ++i;
    }
    return i > first && i < s.size() && s[i] == ';';
}

// Whether the character at `s[i]` of collapsed text would be read as inline Markdown. It is judged by its
// neighbours so that ordinary prose stays readable ("snake_case", "2 * 3", "a < b" are left alone); the edge of the
// text counts as an unknown neighbour. Brackets are always escaped inside link text and image descriptions, where an
// unbalanced one would end the text early.
bool needs_escape(std::string_view s, std::size_t i, bool brackets) {
    const char prev = i > 0 ? s[i - 1] : '\0';
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (s[i]) {
        case '\\':
            return next == '\0' || is_punct(next);
        case '`':
            return true;
        case '*':
            return prev != ' ' || next != ' ';
        case '_':
            return !is_word(prev) || !is_word(next);
        case '~':
            return prev == '~' || next == '~';
        case '[':
            return brackets;
        case ']':
            return brackets || next == '(';
        case '<':
            return is_alpha(next) || next == '/' || next == '!' || next == '?';
        case '&':
            return starts_reference(s, i);
        default:
            return false;
    }
}

// Appends the escaped text to `out`.
void escape_inline(std::string_view s, bool brackets, std::string& out) {
    // The characters needs_escape may answer yes for; the text between them is copied in one piece.
    static constexpr std::array<bool, 256> kCandidates = [] {
        std::array<bool, 256> candidates{};
        for (const char c : std::string_view("\\`*_~[]<&")) {
            candidates[static_cast<unsigned char>(c)] = true;
        }
        return candidates;
    }();
    std::size_t copied = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (kCandidates[static_cast<unsigned char>(s[i])] && needs_escape(s, i, brackets)) {
            out.append(s, copied, i - copied);
            out += '\\';
            copied = i;
        }
    }
    out.append(s, copied);
}

std::string escape_inline(std::string_view s, bool brackets) {
    std::string out;
    escape_inline(s, brackets, out);
    return out;
}

// Where text that begins a line needs a backslash so that it is not read as the start of a block (a heading, quote,
// list item, thematic break or setext underline); npos when it needs none. '*', '_', '`' and "~~" are escaped inline.
std::size_t line_start_escape(std::string_view s) {
    const auto ends_word = [&](std::size_t i) { return i >= s.size() || s[i] == ' '; };
    const std::size_t run = std::min(s.find_first_not_of(s.front()), s.size());
    switch (s.front()) {
        case '#':
            return run <= 6 && ends_word(run) ? 0 : std::string_view::npos;
        case '>':
            return 0;
        case '+':
            return ends_word(1) ? 0 : std::string_view::npos;
        case '-':
        case '=':
            return ends_word(1) || ends_word(run) ? 0 : std::string_view::npos;
        default: {
            // An ordered list marker: one to nine digits, then '.' or ')'.
            const std::size_t digits = std::min(s.find_first_not_of("0123456789"), s.size());
            const bool marker =
                digits > 0 && digits <= 9 && digits < s.size() && (s[digits] == '.' || s[digits] == ')');
            return marker && ends_word(digits + 1) ? digits : std::string_view::npos;
        }
    }
}

// A link or image address as a Markdown destination: characters that would end or confuse it are encoded.
std::string destination(std::string_view url) {
    std::string out;
    for (const char c : url) {
        switch (c) {
            case ' ':
                out += "%20";
                break;
            case '<':
                out += "%3C";
                break;
            case '>':
                out += "%3E";
                break;
            case '\\':
                out += "%5C";
                break;
            case '(':
            case ')':
                out += '\\';
                out += c;
                break;
            default:
                // Browsers drop tabs and newlines inside addresses.
                if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
                    out += c;
                }
                break;
        }
    }
    return out;
}

// An element as the parser reports its start: the tag name, lower case, and the attributes with their entities
// decoded, as a null-terminated list of name and value (a value is null for a bare attribute such as "hidden").
class Element {
public:
    Element(std::string_view tag, const xmlChar** attributes) : tag_(tag), attributes_(attributes) {}

    std::string_view tag() const { return tag_; }

    bool has(std::string_view name) const { return find(name) != nullptr; }

    // The trimmed value; empty when the attribute is absent or bare.
    std::string_view attribute(std::string_view name) const {
        const xmlChar* const* found = find(name);
        return found != nullptr && found[1] != nullptr ? trim(reinterpret_cast<const char*>(found[1]))
                                                       : std::string_view{};
    }

    long number(std::string_view name, long fallback, long min, long max) const {
        const std::string_view text = attribute(name);
        long value = fallback;
        // Leaves `value` alone when the text does not start with a number in range.
        static_cast<void>(std::from_chars(text.data(), text.data() + text.size(), value));
        return std::clamp(value, min, max);
    }

private:
    const xmlChar* const* find(std::string_view name) const {
        for (const xmlChar* const* at = attributes_; at != nullptr && at[0] != nullptr; at += 2) {
            if (reinterpret_cast<const char*>(at[0]) == name) {
                return at;
            }
        }
        return nullptr;
    }

    std::string_view tag_;
    const xmlChar** attributes_;
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
}

// The address a link leads to; empty when it leads nowhere a reader could follow.
std::string_view link_target(const Element& element) {
    const std::string_view href = element.attribute("href");
    return starts_with_nocase(href, "javascript:") ? std::string_view{} : href;
}

// The language of a code block, from the "language-x" or "lang-x" class that highlighters use.
std::string code_language(const Element& element) {
    std::string_view classes = element.attribute("class");
    while (!classes.empty()) {
        const std::size_t end = std::min(classes.find_first_of(" \t\n\r\f"), classes.size());
        std::string_view name = classes.substr(0, end);
        classes = trim(classes.substr(end));
        for (const std::string_view prefix : {"language-", "lang-"}) {
            if (name.starts_with(prefix)) {
                name.remove_prefix(prefix.size());
                // The name follows the opening fence; anything but a plain word could end or corrupt it.
                std::string language;
                std::copy_if(name.begin(), name.end(), std::back_inserter(language), [](char c) {
                    return is_alnum(c) || c == '_' || c == '+' || c == '#' || c == '.' || c == '-';
                });
                return language;
            }
        }
    }
    return {};
}

// The text of a one-line cell inside a pipe table. Its only line ends are hard breaks ("\\\n"), which a pipe table
// writes as <br>; a pipe would end the cell, even inside a code span, unless escaped.
std::string pipe_cell(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "\\\n") {
            out += "<br>";
            ++i;
        } else if (text[i] == '|') {
            out += "\\|";
        } else {
            out += text[i];
        }
    }
    return out;
}

// What an element becomes in Markdown. Some kinds are chosen by context: a wrapper nested in one of its own kind,
// or anything inside code, is only its content (Inline); a table that cannot be a table is read as blocks (FlatTable).
enum class Kind {
    Drop,
    Inline,
    Block,
    Heading,
    List,
    ListItem,
    Quote,
    Pre,
    Code,
    Emphasis,
    Strong,
    Strike,
    Link,
    Image,
    Break,
    Rule,
    Table,
    FlatTable,
    Row,
    Cell,
    Count
};

// The kind of each HTML element by its tag; tags not listed (span, font, custom elements...) are only their content.
const std::unordered_map<std::string_view, Kind>& tag_kinds() {
    static const std::unordered_map<std::string_view, Kind> kinds = [] {
        std::unordered_map<std::string_view, Kind> kinds;
        const auto set = [&](Kind kind, std::initializer_list<std::string_view> tags) {
            for (const std::string_view tag : tags) {
                kinds.emplace(tag, kind);
            }
        };
        // A browser shows none of these; the text of inline icons (their titles) is not part of the page's prose.
        set(Kind::Drop, {"head", "title", "script", "style", "noscript", "template", "iframe", "canvas", "select",
                         "noembed", "noframes", "svg"});
        set(Kind::Block, {"html", "body", "p",      "div",      "section", "article",    "aside",   "header",  "footer",
                          "nav",  "main", "hgroup", "address",  "figure",  "figcaption", "details", "summary", "dl",
                          "dt",   "dd",   "form",   "fieldset", "legend",  "caption",    "center"});
        set(Kind::Heading, {"h1", "h2", "h3", "h4", "h5", "h6"});
        set(Kind::List, {"ul", "ol", "menu", "dir"});
        set(Kind::ListItem, {"li"});
        set(Kind::Quote, {"blockquote"});
        set(Kind::Pre, {"pre", "listing", "xmp", "plaintext"});
        set(Kind::Code, {"code", "kbd", "samp", "tt"});
        set(Kind::Emphasis, {"em", "i"});
        set(Kind::Strong, {"strong", "b"});
        set(Kind::Strike, {"del", "s", "strike"});
        set(Kind::Link, {"a"});
        set(Kind::Image, {"img"});
        set(Kind::Break, {"br"});
        set(Kind::Rule, {"hr"});
        set(Kind::Table, {"table"});
        set(Kind::Row, {"tr"});
        set(Kind::Cell, {"td", "th"});
        return kinds;
    }();
    return kinds;
}

// What an element is by itself, before its context is considered.
Kind classify(const Element& element) {
    if (element.has("hidden")) {
        return Kind::Drop;
    }
    const auto found = tag_kinds().find(element.tag());
    return found != tag_kinds().end() ? found->second : Kind::Inline;
}

// Markdown for one flow of content: the document, a table cell, or the inside of an inline wrapper (link, emphasis,
// heading). Spaces, line breaks and block separations are only requested, and written when content follows, so
// no line ends in whitespace, no more than one blank line is written in a row and nothing dangles at the end.
class Writer {
public:
    // An inline writer keeps everything on one line: block separations and line breaks become spaces.
    explicit Writer(bool inline_only) : inline_only_(inline_only) {}

    bool inline_only() const { return inline_only_; }
    // Whether a line ended here other than by a hard line break, so the content cannot sit in a table cell.
    bool multiline() const { return multiline_; }
    bool leading_space() const { return leading_space_; }
    bool trailing_space() const { return pending_space_; }

    void space() {
        if (!started_) {
            leading_space_ = true;
        } else if (pending_breaks_ == 0) {
            pending_space_ = true;
        }
    }

    // Ends the current block: 1 starts a new line (list items), 2 leaves a blank line.
    void block_break(int lines) {
        if (inline_only_) {
            space();
        } else if (started_) {
            pending_breaks_ = std::max(pending_breaks_, lines);
            pending_hard_ = false;
        }
    }

    void hard_break() {
        if (inline_only_) {
            space();
        } else if (pending_breaks_ == 0 && started_) {
            pending_breaks_ = 1;
            pending_hard_ = true;
        } else if (pending_hard_) {
            // Two breaks in a row is how pages separate paragraphs without <p>.
            pending_breaks_ = 2;
            pending_hard_ = false;
        }
    }

    // Escaped inline text.
    void text(std::string_view escaped) {
        if (escaped.empty()) {
            return;
        }
        if (begin_content()) {
            if (const std::size_t at = line_start_escape(escaped); at != std::string::npos) {
                out_.append(escaped, 0, at);
                out_ += '\\';
                escaped.remove_prefix(at);
            }
        }
        out_ += escaped;
    }

    // Finished inline Markdown (a link, a code span), written as is.
    void atom(std::string_view markdown) {
        if (!markdown.empty()) {
            begin_content();
            out_ += markdown;
        }
    }

    // Finished lines forming one block (a code block, a table, a cell of a layout table); the first line must not be
    // empty. Only for block writers: callers turn such content into inline forms inside an inline writer.
    void block(std::string_view lines) {
        block_break(2);
        begin_content();
        for (std::size_t start = 0;;) {
            const std::size_t end = lines.find('\n', start);
            const std::string_view line = lines.substr(start, end - start);
            if (start > 0) {
                out_ += '\n';
                write_prefix(line.empty());
            }
            out_ += line;
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
        multiline_ = true;
        block_break(2);
    }

    // Text that starts every line from now on (quote markers, list indentation); `first` replaces `rest` on the
    // first line written, for a list item's marker.
    void push_prefix(std::string first, std::string rest) {
        prefixes_.push_back({std::move(first), std::move(rest), false});
    }
    void pop_prefix() { prefixes_.pop_back(); }

    std::string take() { return std::move(out_); }

private:
    struct Prefix {
        std::string first;
        std::string rest;
        bool used;
    };

    // Writes what was requested before the next content; returns whether that content starts a line.
    bool begin_content() {
        bool line_start = false;
        if (!started_) {
            started_ = true;
            line_start = true;
            write_prefix(false);
        } else if (pending_breaks_ > 0) {
            if (pending_hard_) {
                out_ += '\\';
            } else {
                multiline_ = true;
            }
            out_ += '\n';
            if (pending_breaks_ > 1) {
                write_prefix(true);
                out_ += '\n';
            }
            write_prefix(false);
            line_start = true;
        } else if (pending_space_) {
            out_ += ' ';
        }
        pending_breaks_ = 0;
        pending_hard_ = false;
        pending_space_ = false;
        return line_start && !inline_only_;
    }

    // A blank line belongs to the enclosing blocks only: a list item or quote whose first line is still to come
    // must not claim it, and its trailing spaces are dropped.
    void write_prefix(bool blank) {
        if (inline_only_) {
            return;
        }
        if (blank) {
            std::string prefix;
            for (const Prefix& p : prefixes_) {
                if (!p.used) {
                    break;
                }
                prefix += p.rest;
            }
            out_.append(prefix, 0, prefix.find_last_not_of(' ') + 1);
            return;
        }
        for (Prefix& p : prefixes_) {
            out_ += p.used ? p.rest : p.first;
            p.used = true;
        }
    }

    bool inline_only_;
    std::string out_;
    std::vector<Prefix> prefixes_;
    bool started_ = false;
    bool leading_space_ = false;
    bool pending_space_ = false;
    bool pending_hard_ = false;
    int pending_breaks_ = 0;
    bool multiline_ = false;
};

// Markdown from the parser's events, in document order. Every start has its end, the ends the parser implies for
// unclosed elements included, so the open elements form a stack.
class Converter {
public:
    void start(const Element& element);
    void end();
    // The parser may report one run of text in several pieces (around an entity, say); it is taken whole at the next
    // start or end, since escaping depends on a character's neighbours.
    void characters(std::string_view text) {
        if (dropped_ == 0) {
            text_ += text;
        }
    }
    std::string finish();

private:
    struct List {
        bool ordered;
        long next;
    };
    struct Cell {
        std::string text;
        long span;
    };
    struct Table {
        std::vector<std::vector<Cell>> rows;
        // Every cell fits on one line, so the table can be a pipe table.
        bool simple = true;
    };
    // An open element: what it became, and what its end needs of its start (a heading's level, a cell's span, a
    // link's destination).
    struct Open {
        Kind kind;
        long number = 0;
        std::string destination;
    };

    Writer& writer() { return writers_.back(); }
    const Writer& writer() const { return writers_.back(); }
    int open(Kind kind) const { return open_[static_cast<std::size_t>(kind)]; }
    bool in_code() const { return open(Kind::Pre) + open(Kind::Code) > 0; }

    Kind effective_kind(const Element& element) const;
    Open enter(const Element& element);
    void leave(const Open& element);
    void flush_text();
    void add_text(std::string_view text);
    void add_image(const Element& element);
    Writer pop_writer();
    void finish_wrapper(std::string_view before, std::string_view after);
    void finish_heading(long level);
    void finish_code_span();
    void finish_code_block();
    void finish_cell(long span);
    void finish_table();

    std::vector<Writer> writers_{Writer(false)};
    std::vector<List> lists_;
    std::vector<Table> tables_;
    std::vector<Open> elements_;
    std::array<int, static_cast<std::size_t>(Kind::Count)> open_{};
    // How deep inside a left-out element (a script, a hidden block) the parser is; 0 outside any.
    std::size_t dropped_ = 0;
    std::string text_;
    // Scratch space of add_text, kept for its memory.
    Collapsed collapsed_;
    std::string escaped_;
    // Content of the open code block or code span, collected verbatim.
    std::string code_;
    std::string language_;
};

void Converter::start(const Element& element) {
    if (dropped_ > 0) {
        ++dropped_;
        return;
    }
    flush_text();
    Open entered = enter(element);
    if (entered.kind == Kind::Drop) {
        dropped_ = 1;
    } else {
        elements_.push_back(std::move(entered));
    }
}

void Converter::end() {
    if (dropped_ > 0) {
        --dropped_;
        return;
    }
    flush_text();
    if (!elements_.empty()) {
        const Open element = std::move(elements_.back());
        elements_.pop_back();
        leave(element);
    }
}

std::string Converter::finish() {
    flush_text();
    while (!elements_.empty()) {
        end();
    }
    return std::string(trim(writers_.front().take()));
}

void Converter::flush_text() {
    if (!text_.empty()) {
        add_text(text_);
        text_.clear();
    }
}

Kind Converter::effective_kind(const Element& element) const {
    const Kind kind = classify(element);
    if (kind == Kind::Drop) {
        return kind;
    }
    // Code is verbatim text: markup inside it only contributes its text and line breaks.
    if (in_code()) {
        return kind == Kind::Break ? kind : Kind::Inline;
    }
    if (elements_.size() >= kMaxDepth) {
        return Kind::Inline;
    }
    const bool flat = writer().inline_only();
    switch (kind) {
        case Kind::Heading:
            // Inside one line (a link, another heading left open) it is only set apart from the text around it.
            return flat || open(kind) > 0 ? Kind::Block : kind;
        case Kind::Emphasis:
        case Kind::Strong:
        case Kind::Strike:
            return open(kind) > 0 ? Kind::Inline : kind;
        case Kind::Link:
            return open(kind) > 0 || link_target(element).empty() ? Kind::Inline : kind;
        case Kind::Pre:
            return flat ? Kind::Code : kind;
        case Kind::Rule:
            return flat ? Kind::Break : kind;
        case Kind::Table:
            return flat || open(Kind::FlatTable) > 0 || tables_.size() >= kMaxTableDepth ? Kind::FlatTable : kind;
        case Kind::Row:
        case Kind::Cell:
            return tables_.empty() || open(Kind::FlatTable) > 0 ? Kind::Block : kind;
        default:
            return kind;
    }
}

Converter::Open Converter::enter(const Element& element) {
    const Kind kind = effective_kind(element);
    Open entered{.kind = kind};
    if (kind == Kind::Drop) {
        return entered;
    }
    ++open_[static_cast<std::size_t>(kind)];
    switch (kind) {
        case Kind::Inline:
            // Highlighters put the language on the <code> inside the <pre>.
            if (open(Kind::Pre) > 0 && element.tag() == "code" && language_.empty()) {
                language_ = code_language(element);
            }
            break;
        case Kind::Block:
        case Kind::FlatTable:
            writer().block_break(2);
            break;
        case Kind::Heading:
            entered.number = element.tag()[1] - '0';
            writers_.emplace_back(true);
            break;
        case Kind::Link:
            entered.destination = destination(link_target(element));
            writers_.emplace_back(true);
            break;
        case Kind::Emphasis:
        case Kind::Strong:
        case Kind::Strike:
            writers_.emplace_back(true);
            break;
        case Kind::List: {
            // A list inside a list item stays tight against the item's text.
            writer().block_break(lists_.empty() ? 2 : 1);
            const bool ordered = element.tag() == "ol";
            lists_.push_back({ordered, ordered ? element.number("start", 1, 0, kMaxListStart) : 0});
            break;
        }
        case Kind::ListItem: {
            std::string marker = "- ";
            if (!lists_.empty() && lists_.back().ordered) {
                marker = std::to_string(lists_.back().next++) + ". ";
            }
            writer().block_break(1);
            std::string indent(marker.size(), ' ');
            writer().push_prefix(std::move(marker), std::move(indent));
            break;
        }
        case Kind::Quote:
            writer().block_break(2);
            writer().push_prefix("> ", "> ");
            break;
        case Kind::Pre:
            language_ = code_language(element);
            break;
        case Kind::Image:
            add_image(element);
            break;
        case Kind::Break:
            if (open(Kind::Pre) > 0) {
                code_ += '\n';
            } else if (open(Kind::Code) > 0) {
                code_ += ' ';
            } else {
                writer().hard_break();
            }
            break;
        case Kind::Rule:
            writer().block("---");
            break;
        case Kind::Table:
            tables_.emplace_back();
            break;
        case Kind::Row:
            tables_.back().rows.emplace_back();
            break;
        case Kind::Cell:
            if (tables_.back().rows.empty()) {
                tables_.back().rows.emplace_back();
            }
            entered.number = element.number("colspan", 1, 1, kMaxColspan);
            writers_.emplace_back(false);
            break;
        default:
            break;
    }
    return entered;
}

void Converter::leave(const Open& element) {
    --open_[static_cast<std::size_t>(element.kind)];
    switch (element.kind) {
        case Kind::Block:
        case Kind::FlatTable:
            writer().block_break(2);
            break;
        case Kind::Heading:
            finish_heading(element.number);
            break;
        case Kind::Emphasis:
            finish_wrapper("*", "*");
            break;
        case Kind::Strong:
            finish_wrapper("**", "**");
            break;
        case Kind::Strike:
            finish_wrapper("~~", "~~");
            break;
        case Kind::Link:
            finish_wrapper("[", "](" + element.destination + ")");
            break;
        case Kind::List:
            lists_.pop_back();
            writer().block_break(lists_.empty() ? 2 : 1);
            break;
        case Kind::ListItem:
            writer().pop_prefix();
            writer().block_break(1);
            break;
        case Kind::Quote:
            writer().pop_prefix();
            writer().block_break(2);
            break;
        case Kind::Pre:
            finish_code_block();
            break;
        case Kind::Code:
            finish_code_span();
            break;
        case Kind::Table:
            finish_table();
            break;
        case Kind::Cell:
            finish_cell(element.number);
            break;
        default:
            break;
    }
}

void Converter::add_text(std::string_view text) {
    if (in_code()) {
        code_ += text;
        return;
    }
    collapse(text, collapsed_);
    if (collapsed_.leading) {
        writer().space();
    }
    if (!collapsed_.words.empty()) {
        escaped_.clear();
        escape_inline(collapsed_.words, open(Kind::Link) > 0, escaped_);
        writer().text(escaped_);
    }
    if (collapsed_.trailing) {
        writer().space();
    }
}

void Converter::add_image(const Element& element) {
    // Inline data would flood the text; lazy-loading pages keep the real address in data-src.
    const auto usable = [](std::string_view src) { return !src.empty() && !starts_with_nocase(src, "data:"); };
    std::string_view src = element.attribute("src");
    if (!usable(src)) {
        src = element.attribute("data-src");
    }
    const Collapsed alt = collapse(element.attribute("alt"));
    if (usable(src)) {
        writer().atom("![" + escape_inline(alt.words, true) + "](" + destination(src) + ")");
    } else if (!alt.words.empty()) {
        writer().space();
        writer().text(escape_inline(alt.words, open(Kind::Link) > 0));
        writer().space();
    }
}

Writer Converter::pop_writer() {
    Writer inner = std::move(writers_.back());
    writers_.pop_back();
    return inner;
}

// Whitespace at the edges of a wrapper moves outside its delimiters, where Markdown expects it; an empty wrapper
// leaves no delimiters behind.
void Converter::finish_wrapper(std::string_view before, std::string_view after) {
    Writer inner = pop_writer();
    const std::string content = inner.take();
    if (inner.leading_space()) {
        writer().space();
    }
    if (!content.empty()) {
        writer().atom(std::string(before) + content + std::string(after));
    }
    if (inner.trailing_space()) {
        writer().space();
    }
}

void Converter::finish_heading(long level) {
    std::string title = pop_writer().take();
    writer().block_break(2);
    if (title.empty()) {
        return;
    }
    // A trailing run of '#' would be read as the heading's optional closing sequence and dropped.
    if (title.back() == '#') {
        title.insert(title.find_last_not_of('#') + 1, 1, '\\');
    }
    writer().atom(std::string(static_cast<std::size_t>(level), '#') + " " + title);
    writer().block_break(2);
}

void Converter::finish_code_span() {
    const Collapsed code = collapse(std::exchange(code_, {}));
    if (code.leading) {
        writer().space();
    }
    if (!code.words.empty()) {
        // The delimiter must be longer than any backtick run inside; a space keeps an edge backtick apart from it.
        const std::string fence(longest_run(code.words, '`') + 1, '`');
        const char* pad = code.words.front() == '`' || code.words.back() == '`' ? " " : "";
        writer().atom(fence + pad + code.words + pad + fence);
    }
    if (code.trailing) {
        writer().space();
    }
}

// The code keeps its text as written except for trailing spaces on its lines, which no reader can see, and blank
// lines at its ends.
void Converter::finish_code_block() {
    const std::string raw = std::exchange(code_, {});
    std::string body;
    std::size_t kept = 0;  // length of `body` up to its last non-blank line
    for (std::size_t start = 0; start <= raw.size();) {
        const std::size_t end = std::min(raw.find('\n', start), raw.size());
        std::string_view line = std::string_view(raw).substr(start, end - start);
        line = line.substr(0, std::min(line.find_last_not_of(" \t\r\f") + 1, line.size()));
        if (!line.empty() || kept > 0) {
            body += line;
            if (!line.empty()) {
                kept = body.size();
            }
            body += '\n';
        }
        start = end + 1;
    }
    body.resize(kept);
    if (!body.empty()) {
        const std::string fence(std::max<std::size_t>(3, longest_run(body, '`') + 1), '`');
        writer().block(fence + language_ + "\n" + body + "\n" + fence);
    }
    language_.clear();
}

void Converter::finish_cell(long span) {
    Writer cell = pop_writer();
    Table& table = tables_.back();
    table.simple = table.simple && !cell.multiline();
    table.rows.back().push_back({cell.take(), span});
}

// A table of one-line cells with at least two rows and columns becomes a pipe table, its first row the header
// (pipe tables require one). Anything else is a layout table or holds blocks, and reads best as one block per cell.
void Converter::finish_table() {
    Table table = std::move(tables_.back());
    tables_.pop_back();
    std::erase_if(table.rows, [](const std::vector<Cell>& row) { return row.empty(); });
    long columns = 0;
    bool has_text = false;
    for (const std::vector<Cell>& row : table.rows) {
        long width = 0;
        for (const Cell& cell : row) {
            width += cell.span;
            has_text = has_text || !cell.text.empty();
        }
        columns = std::max(columns, width);
    }
    if (!has_text) {
        return;
    }
    if (!table.simple || table.rows.size() < 2 || columns < 2) {
        for (const std::vector<Cell>& row : table.rows) {
            for (const Cell& cell : row) {
                if (!cell.text.empty()) {
                    writer().block(cell.text);
                }
            }
        }
        return;
    }
    std::string markdown;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        if (r == 1) {
            markdown += '|';
            for (long c = 0; c < columns; ++c) {
                markdown += " --- |";
            }
            markdown += '\n';
        }
        markdown += '|';
        long width = 0;
        for (const Cell& cell : table.rows[r]) {
            markdown += cell.text.empty() ? " |" : " " + pipe_cell(cell.text) + " |";
            for (long k = 1; k < cell.span; ++k) {
                markdown += " |";
            }
            width += cell.span;
        }
        for (; width < columns; ++width) {
            markdown += " |";
        }
        markdown += '\n';
    }
    markdown.pop_back();
    writer().block(markdown);
}

// The page as valid UTF-8 without NUL bytes, which is what the parser expects: bytes that do not begin a valid
// sequence become U+FFFD and NUL bytes are dropped. None when the page already is.
std::optional<std::string> repaired_utf8(std::string_view html) {
    if (!invalid_utf8_offset(html) && html.find('\0') == std::string_view::npos) {
        return std::nullopt;
    }
    std::string repaired = with_replacement_characters(html);
    std::erase(repaired, '\0');
    return repaired;
}

// libxml2 asks to be set up once, before threads use it (a page is converted on the blocking pool): at start-up.
const bool kLibxmlReady = (xmlInitParser(), true);

// libxml2's HTML parser in streaming mode, its events going straight to a converter: no tree is built. It recovers
// from malformed markup as HTML 4 browsers did (unclosed and misnested elements, stray end tags) and goes to any
// depth without recursion.
class Parse {
public:
    explicit Parse(Converter& converter) : converter_(converter) {}

    void run(std::string_view html) {
        if (html.empty()) {
            return;  // the parser refuses an empty text
        }
        // The parser takes an int; a page of 2 GiB is read up to there.
        const int size = static_cast<int>(std::min<std::size_t>(html.size(), INT_MAX));
        htmlParserCtxtPtr context = htmlCreateMemoryParserCtxt(html.data(), size);
        if (context == nullptr) {
            throw std::bad_alloc();
        }
        htmlSAXHandler events{};
        events.startElement = &on_start;
        events.endElement = &on_end;
        events.characters = &on_characters;
        events.ignorableWhitespace = &on_characters;  // blanks between blocks still separate words
        *context->sax = events;
        context->userData = this;
        context_ = context;
        // The text is UTF-8 whatever the page declares: a fetched page is decoded before it gets here. Recovery mode
        // ends a script only at its own end tag, as browsers do, not at the first "</" of a string inside it.
        xmlSwitchEncoding(context, XML_CHAR_ENCODING_UTF8);
        htmlCtxtUseOptions(context, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                        XML_PARSE_HUGE | HTML_PARSE_IGNORE_ENC);
        htmlParseDocument(context);
        htmlFreeParserCtxt(context);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    // Exceptions must not cross the parser's C frames: the first one stops the parse and is thrown once it returned.
    template <typename Step>
    static void guarded(void* self, Step step) {
        auto& parse = *static_cast<Parse*>(self);
        if (parse.failure_) {
            return;
        }
        try {
            step(parse.converter_);
        } catch (...) {
            parse.failure_ = std::current_exception();
            xmlStopParser(parse.context_);
        }
    }

    static void on_start(void* self, const xmlChar* name, const xmlChar** attributes) {
        guarded(self, [&](Converter& converter) {
            converter.start(Element(reinterpret_cast<const char*>(name), attributes));
        });
    }
    static void on_end(void* self, const xmlChar* /*name*/) {
        guarded(self, [](Converter& converter) { converter.end(); });
    }
    static void on_characters(void* self, const xmlChar* text, int length) {
        guarded(self, [&](Converter& converter) {
            converter.characters({reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)});
        });
    }

    Converter& converter_;
    htmlParserCtxtPtr context_ = nullptr;
    std::exception_ptr failure_;
};

}  // namespace

std::string html_to_md(std::string_view html) {
    const std::optional<std::string> repaired = repaired_utf8(html);
    Converter converter;
    Parse(converter).run(repaired ? *repaired : html);
    return converter.finish();
}

}  // namespace orvanta
