#pragma once
// XML escaping, shared by the Word writer and the PDF module's Pango markup.

#include <string>
#include <string_view>

namespace orvanta::convert {

// `text` as XML character data or an attribute value (Word's XML, Pango's markup): & < > " and ' escaped.
std::string escape_xml(std::string_view text);

}  // namespace orvanta::convert
