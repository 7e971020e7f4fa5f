#include "persona/routines.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include "home/paths.hpp"
#include "runtime/bus.hpp"
#include "runtime/json_text.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"

namespace orvanta::routines {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

[[noreturn]] void malformed(const fs::path& file, const std::string& why) {
    throw std::runtime_error(fmt::format("routines.json is malformed ({}): {}", file.string(), why));
}

// Two digits at `at` as a number, or -1.
int two_digits(std::string_view text, std::size_t at) {
    if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1]))) {
        return -1;
    }
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// "HH:MM" on the 24-hour clock, or none.
std::optional<std::pair<int, int>> wall_minute(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') {
        return std::nullopt;
    }
    const int hour = two_digits(text, 0);
    const int minute = two_digits(text, 3);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return std::nullopt;
    }
    return std::pair{hour, minute};
}

Routine routine_from(const fs::path& file, const Json& entry) {
    if (!entry.is_object()) {
        malformed(file, "every routine must be an object");
    }
    const auto spec = entry.find("spec");
    const auto time = entry.find("time");
    if (spec == entry.end() || !spec->is_string() || time == entry.end() || !time->is_string()) {
        malformed(file, "every routine needs a text \"spec\" and \"time\"");
    }
    const std::optional<std::pair<int, int>> minute = wall_minute(time->get<std::string>());
    if (!minute) {
        malformed(file, fmt::format("time {} is not HH:MM", to_line(*time)));
    }
    return Routine{.spec = spec->get<std::string>(), .hour = minute->first, .minute = minute->second};
}

// `local` moved to the routine's minute, `days_back` days earlier, as a moment (the zone's rules decide the offset).
TimePoint at_minute(std::tm local, const Routine& routine, int days_back) {
    local.tm_mday -= days_back;
    local.tm_hour = routine.hour;
    local.tm_min = routine.minute;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&local));
}

// "['sleep', 'backup']", as the outcome lists what fired.
std::string listed(const std::vector<std::string>& specs) {
    std::string text = "[";
    for (const std::string& spec : specs) {
        text += (text.size() > 1 ? ", '" : "'") + spec + "'";
    }
    return text + "]";
}

asio::awaitable<void> sleep_in_background(SleepFunction sleep) {
    // The sleep reports its own outcome on the bus and in the log.
    co_await sleep();
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]+HH:MM" as written by iso_8601; none for anything else.
std::optional<TimePoint> parse_iso(std::string_view text) {
    int year = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + std::min<std::size_t>(text.size(), 4), year);
    if (error != std::errc() || end != text.data() + 4 || text.size() < 25 || text[4] != '-' || text[7] != '-' ||
        text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const int month = two_digits(text, 5);
    const int day = two_digits(text, 8);
    const int hour = two_digits(text, 11);
    const int minute = two_digits(text, 14);
    const int second = two_digits(text, 17);
    std::size_t at = 19;
    long long micros = 0;
    if (at < text.size() && text[at] == '.') {
        long long scale = 100000;
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
            micros += (text[at] - '0') * scale;
            scale /= 10;
        }
    }
    if (at + 6 != text.size() || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':') {
        return std::nullopt;
    }
    const int offset_hours = two_digits(text, at + 1);
    const int offset_minutes = two_digits(text, at + 4);
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 ||
        offset_hours < 0 || offset_minutes < 0) {
        return std::nullopt;
    }
    const auto offset = std::chrono::hours(offset_hours) + std::chrono::minutes(offset_minutes);
    const TimePoint wall = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                           std::chrono::seconds(second) + std::chrono::microseconds(micros);
    return text[at] == '+' ? wall - offset : wall + offset;
}

}  // namespace

std::vector<Routine> read(std::string_view persona_id) {
    const fs::path file = paths::routines(persona_id);
    const std::optional<std::string> text = paths::read_file(file);
    if (!text) {
        return {};
    }
    Json table;
    try {
        table = Json::parse(*text);
    } catch (const Json::parse_error& error) {
        malformed(file, text->find_first_not_of(" \t\r\n") == std::string::npos ? "the file is empty" : error.what());
    }
    if (!table.is_object() || !table.contains("routines") || !table["routines"].is_array()) {
        malformed(file, "expected an object with a \"routines\" list");
    }
    std::vector<Routine> routines;
    for (const Json& entry : table["routines"]) {
        routines.push_back(routine_from(file, entry));
    }
    return routines;
}

TimePoint latest_minute(const Routine& routine, TimePoint now) {
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const TimePoint today = at_minute(local, routine, 0);
    return today <= now ? today : at_minute(local, routine, 1);
}

asio::awaitable<Outcome<>> trigger(std::shared_ptr<Persona> persona, SleepFunction sleep, Beat beat) {
    bus::propose("Triggering routines", {{"persona", persona}});
    const std::vector<Routine> table = read(persona->id);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::vector<std::string> fired;
    for (const Routine& routine : table) {
        // Only the night has a behaviour; other specs are kept in the file for later and skipped quietly.
        if (routine.spec != "sleep" || std::find(fired.begin(), fired.end(), routine.spec) != fired.end()) {
            continue;
        }
        if (latest_minute(routine, beat.now) <= beat.since) {
            continue;
        }
        logger::info("Triggering sleep", {{"persona", persona}});
        spawn_tracked(executor, sleep_in_background(sleep), "sleep");
        fired.push_back(routine.spec);
    }
    Json fired_list = Json::array();
    for (const std::string& spec : fired) {
        fired_list.push_back(spec);
    }
    bus::broadcast("Routines triggered", {{"persona", persona}, {"fired", fired_list}});
    co_return Outcome<>{.success = true,
                        .message = "Routines checked. Fired: " + (fired.empty() ? std::string("none") : listed(fired))};
}

fs::path day_file(std::string_view persona_id) { return paths::home(persona_id) / "day.json"; }

std::optional<TimePoint> last_woke(std::string_view persona_id) {
    try {
        const std::optional<std::string> text = paths::read_file(day_file(persona_id));
        if (!text) {
            return std::nullopt;
        }
        const Json day = Json::parse(*text);
        if (day.is_object() && day.contains("woke") && day["woke"].is_string()) {
            return parse_iso(day["woke"].get<std::string>());
        }
    } catch (const std::exception& error) {
        logger::warning("Could not read day state", {{"persona_id", std::string(persona_id)}, {"error", error.what()}});
    }
    return std::nullopt;
}

void mark_woke(std::string_view persona_id, TimePoint at) {
    paths::save_as_json(persona_id, day_file(persona_id), Json{{"woke", iso_8601(at)}});
}

}  // namespace orvanta::routines
