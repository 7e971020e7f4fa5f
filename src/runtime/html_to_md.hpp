#pragma once
// HTML to Markdown, for reading fetched web pages as text.

#include <string>
#include <string_view>

namespace orvanta {

// Renders an HTML document as Markdown without line wrapping: one line per paragraph, ATX headings, fenced code,
// pipe tables, blocks separated by one blank line, trimmed. Any input is accepted: malformed markup is recovered
// (unclosed and misnested elements, stray end tags), the text is read as UTF-8 whatever the page declares (bytes that
// are not UTF-8 become U+FFFD), and scripts, styles and the head are left out.
std::string html_to_md(std::string_view html);

}  // namespace orvanta
