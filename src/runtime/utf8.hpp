#pragma once
// UTF-8 decoding shared by every module that checks or re-encodes text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// The length of the well-formed, shortest-form UTF-8 sequence at `text[at]`
// (1 for ASCII) with its code point in `cp`, or 0 when the bytes there are not
// one (overlong forms, surrogates and values past U+10FFFF are not).
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::uint32_t& cp);

// The byte offset of the first byte that does not begin a well-formed
// sequence, or none for valid UTF-8.
std::optional<std::size_t> invalid_utf8_offset(std::string_view text);

// `text` with every byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string with_replacement_characters(std::string_view text);

// The number of code points in well-formed UTF-8 text.
std::size_t code_point_count(std::string_view text);

}  // namespace orvanta
