#pragma once
// Reading a destiny entry's text: its body and the recurrence it carries.
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::paths {

struct DestinyText {
    std::string body;                       // the other lines, joined and trimmed
    std::optional<std::string> recurrence;  // lower-cased; none when no line gives one, or the last gives it empty
};

// Takes out the recurrence lines: lines that, trimmed, start with "recurrence:" in any letter case. The value after
// the colon, trimmed, is the recurrence; the last such line wins.
DestinyText destiny_text(std::string_view text);

}  // namespace orvanta::paths
