#pragma once
// The 24-hour uptime grid of the status page, made from a persona's health log.

#include <vector>

#include "runtime/json_text.hpp"
#include "runtime/time.hpp"

namespace orvanta::web {

// 24 rows of 60 one-minute cells, newest first, ending at the minute of `at` in the machine's zone. Entries are bound
// to cells by their minute's ISO 8601 text, offset included; entries whose time does not parse, or lies outside the
// 24 hours, are left out.
Json uptime_grid(const std::vector<Json>& entries, TimePoint at = now());

}  // namespace orvanta::web
