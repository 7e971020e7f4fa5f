#pragma once
// Routines: system behaviours fired at a wall-clock minute every day, listed in routines.json. The only one with a
// behaviour is "sleep", the persona's night.
//
// A routine fires when its minute lies after the previous heartbeat and at or before this one, so a minute skipped by
// heartbeat drift, or a daemon that was down at that minute, still fires it, once. For the first heartbeat of a
// served persona the "previous heartbeat" is the moment she last woke (kept in day.json by wake, and set to the time
// she was first served when she has never slept): a persona served after her routine time who has not slept since
// she woke sleeps at once.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/records.hpp"
#include "runtime/time.hpp"

namespace orvanta::routines {

namespace asio = boost::asio;

// What the sleep routine starts: the serving Agent's sleep.
using SleepFunction = std::function<asio::awaitable<Outcome<>>()>;

// A heartbeat's moment and the previous one's; routines whose minute lies in (since, now] fire.
struct Beat {
    TimePoint now;
    TimePoint since;
};

// One line of routines.json.
struct Routine {
    std::string spec;
    int hour = 0;
    int minute = 0;
};

// The routines in routines.json; none for a missing file. Throws std::runtime_error naming the file for text that is
// empty, is not JSON, or does not hold a "routines" list of objects with a text "spec" and an "HH:MM" "time".
std::vector<Routine> read(std::string_view persona_id);

// The latest moment at or before `now` whose local wall-clock time is the routine's minute.
TimePoint latest_minute(const Routine& routine, TimePoint now);

// Fires the routines due in the beat: the sleep routine starts `sleep` as a background task and does not wait for
// it. Signals "Triggering routines", then "Routines triggered" with the fired specs. A routines.json that cannot be
// read fails with nothing fired.
asio::awaitable<Outcome<>> trigger(std::shared_ptr<Persona> persona, SleepFunction sleep, Beat beat);

// day.json in the persona's home.
std::filesystem::path day_file(std::string_view persona_id);
// When she last woke, as day.json says; none when she never slept (or the file is unreadable).
std::optional<TimePoint> last_woke(std::string_view persona_id);
// Records that she woke at `at`.
void mark_woke(std::string_view persona_id, TimePoint at);

}  // namespace orvanta::routines
