#pragma once
// Markdown read as a flat sequence of blocks (paragraphs, headings, list items, code, rules, table rows) made of
// styled runs: the one reading of Markdown that the PDF and Word writers share, each drawing the blocks its own way.
// Blocks are handed over as they close, so a long document is never held as a tree.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::convert {

// A piece of text in one style. A run with `line_break` set holds no text and ends the line.
struct Run {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool code = false;
    bool line_break = false;
    std::string link;  // the target of a link, or empty
};

using Runs = std::vector<Run>;

struct Block {
    enum class Kind { paragraph, heading, code, rule, table_row };
    Kind kind = Kind::paragraph;
    int heading_level = 0;    // 1–6 for a heading
    int indent = 0;           // list nesting depth plus quote depth
    bool quoted = false;      // inside a block quote
    std::string marker;       // "•", "3." or a task box for the first paragraph of a list item
    Runs runs;                // the text of every kind but table_row; a code block's lines are separated by '\n'
    std::vector<Runs> cells;  // a table row's cells
    bool header_row = false;
};

// Reads `markdown` (GitHub dialect) and hands every finished block to `sink` in document order. Raw HTML is kept as
// literal text. Never fails: any text is some Markdown.
void read_markdown(std::string_view markdown, const std::function<void(const Block&)>& sink);

// `text` fit for a document: control characters other than tab and line feed, and the non-characters U+FFFE and
// U+FFFF, become U+FFFD. `text` must be valid UTF-8.
std::string printable(std::string_view text);

// `text` with every character beyond Latin-1 replaced by "?", for documents set in fonts that have no others.
std::string latin1_only(std::string_view text);

}  // namespace orvanta::convert
