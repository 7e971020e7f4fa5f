#pragma once
// The calendar view: what a persona keeps in her history and her destiny between two local moments, for the
// dashboard. Recurring destiny entries are shown once, at their stored trigger; nothing is projected forward.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/records.hpp"

namespace orvanta::calendar {

// An ISO 8601 date or date-time as a person or a page writes it: "2026-04-17", "2026-04-17T09:30",
// "2026-04-17 09:30:15.250", each optionally followed by "Z" or a UTC offset "+02:00".
struct Moment {
    std::chrono::local_time<std::chrono::microseconds> time;  // the wall-clock time as written
    std::optional<std::chrono::minutes> offset;               // present when it carries a UTC offset
};

// None when `text` is no ISO 8601 date or date-time, or names no real day or time.
std::optional<Moment> parse_moment(std::string_view text);
// The ISO 8601 text of a moment: "2026-04-17T09:30:00", with ".ffffff" when it has a fraction and "+HH:MM" when it
// carries an offset.
std::string iso_text(const Moment& moment);

struct CalendarData {
    // Subtype → items, every group present: history "conversation", "schedule", "reminder" with items
    // {"time", "body"}; destiny "schedule", "reminder" with items {"time", "body", "recurrence"}.
    Json history;
    Json destiny;
};

// The history and destiny entries whose time lies in [start, end). Entry times are local and zone-less, so a start
// or an end that carries a UTC offset cannot be compared with them: that fails like a file that cannot be read,
// with "Could not read calendar.".
Outcome<CalendarData> calendar(const std::shared_ptr<Persona>& persona, const Moment& start, const Moment& end);

}  // namespace orvanta::calendar
