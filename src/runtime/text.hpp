#pragma once
// Small text operations with exact formats: reasoning-tag removal, JSON
// extraction from prose, and masking of secrets for display.

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// Removes every span from "<tag>" to the nearest following "</tag>" (across
// lines) and trims the result.
std::string strip_tag(std::string_view text, std::string_view tag);

// The text of the first complete JSON object that begins at a "{" at or after
// `start`, or none when no "{" there begins one.
std::optional<std::string> extract_braces(std::string_view text, std::size_t start = 0);

// A secret for display: its first and last n characters around "*", where n
// is a third of its length but at most 4; "*" alone when n is 0; empty for
// none or empty.
std::string mask_sensitive(const std::optional<std::string>& secret);

// Leading and trailing white space removed.
std::string_view trim(std::string_view text);

// `text` with ASCII letters in lower case; other bytes unchanged.
std::string lower(std::string_view text);

// The first `count` characters (code points) of UTF-8 text; a character is never split.
std::string first_characters(std::string_view text, std::size_t count);

// The longest file name a display name keeps, in bytes.
inline constexpr std::size_t kDisplayNameBytes = 255;

// A file name someone gave (a browser's upload, a chat service's document), made fit to show as text: its last
// component after any "/" or backslash, as well-formed UTF-8 without control characters or surrounding white space.
// A name longer than kDisplayNameBytes loses the end of its stem, on a character boundary, and keeps a short
// extension (up to 16 bytes), so that it still says what kind of file it is. Empty when nothing is left, or only "."
// or "..".
std::string display_file_name(std::string_view given);

}  // namespace orvanta
