#pragma once
// Wall-clock times, their text forms in the machine's local zone, and fresh identifiers.

#include <chrono>
#include <cstdint>
#include <string>

namespace orvanta {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();

// "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM"; the fraction is left out when it is zero.
std::string iso_8601(TimePoint time);
// "YYYYMMDDHHMMSS".
std::string stamp(TimePoint time);
// "YYYYMMDD-HHMMSS", for file names.
std::string file_stamp(TimePoint time);
// "YYYY-MM-DD".
std::string date_stamp(TimePoint time);

// Nanoseconds since the Unix epoch.
std::int64_t epoch_ns(TimePoint time);

// A random UUID (version 4) in its canonical lower-case form.
std::string new_id();

}  // namespace orvanta
