#pragma once
// The situation texts: what the persona's models are told about the present
// moment — the clock, the machine she lives on and today's plan. Each is
// rebuilt from its inputs on every call.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/time.hpp"

namespace orvanta::situation {

// The clock line of questions: `at` in the machine's local zone, in English,
// with the zone's abbreviation (when the system reports one) and UTC offset.
std::string time(TimePoint at = now());

// The machine: `system` is the supported-system name ("linux", "mac",
// "windows", or none for any other), `desktop` whether desktop input can be
// delivered right now. With a desktop the key-naming conventions of the
// system follow; without one, a note that the screen is out of reach.
std::string environment(const std::optional<std::string>& system, bool desktop);

// Today's plan: the persona's non-empty destiny entries whose file names hold
// the local date of `at`, in name order; empty text when there are none.
std::string schedule(std::string_view persona_id, TimePoint at = now());

}  // namespace orvanta::situation
