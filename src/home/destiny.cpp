// The destiny calendar: entries named by their trigger, a zone-less local minute, and their projection onto a day
// or a month with their recurrences.
#include "home/destiny.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "home/home_internal.hpp"
#include "home/paths.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::paths {

namespace chrono = std::chrono;

namespace {

// A wall-clock minute without zone; triggers and projections compare these.
using Minute = chrono::local_time<chrono::minutes>;

// The date of a wall time; meaningful only once its fields are known to be in range (chrono's types keep the
// year in 16 bits and the month and day in 8).
chrono::year_month_day date_of(const WallTime& t) {
    return {chrono::year{t.year}, chrono::month{static_cast<unsigned>(t.month)},
            chrono::day{static_cast<unsigned>(t.day)}};
}

bool valid(const WallTime& t) {
    return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           date_of(t).ok() && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59;
}

Minute minute_of(const WallTime& t) {
    return chrono::local_days{date_of(t)} + chrono::hours{t.hour} + chrono::minutes{t.minute};
}

WallTime wall_time(Minute minute) {
    const chrono::local_days day = chrono::floor<chrono::days>(minute);
    const chrono::year_month_day date{day};
    const chrono::hh_mm_ss clock{minute - day};
    return WallTime{static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                    static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
                    static_cast<int>(clock.minutes().count())};
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// The first dddd-dd-dd-dd-dd run of `text`, unvalidated.
std::optional<WallTime> first_run(std::string_view text) {
    static constexpr std::string_view kShape = "dddd-dd-dd-dd-dd";
    for (std::size_t at = 0; at + kShape.size() <= text.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < kShape.size() && match; ++i) {
            const char c = text[at + i];
            match = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == '-';
        }
        if (match) {
            const std::string_view run = text.substr(at, kShape.size());
            return WallTime{number(run.substr(0, 4)), number(run.substr(5, 2)), number(run.substr(8, 2)),
                            number(run.substr(11, 2)), number(run.substr(14, 2))};
        }
    }
    return std::nullopt;
}

struct DestinyEvent {
    Minute time;
    std::string body;
    std::optional<std::string> recurrence;
};

DestinyEvent split_entry(Minute time, std::string_view text) {
    DestinyText parts = destiny_text(text);
    return DestinyEvent{time, std::move(parts.body), std::move(parts.recurrence)};
}

// The days or the month `date` ("YYYY-MM-DD" or "YYYY-MM") names, as the range [first, end); none when it names
// no valid day or month.
struct Range {
    WallTime first;
    Minute start;
    Minute end;
};

std::optional<Range> range_of(std::string_view date) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dash = date.find('-', start);
        parts.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) {
            break;
        }
        start = dash + 1;
    }
    if (parts.size() != 2 && parts.size() != 3) {
        return std::nullopt;
    }
    for (const std::string_view part : parts) {
        if (!all_digits(part) || part.size() > 9) {
            return std::nullopt;
        }
    }
    const WallTime first{number(parts[0]), number(parts[1]), parts.size() == 3 ? number(parts[2]) : 1, 0, 0};
    if (!valid(first)) {
        return std::nullopt;
    }
    const Minute start = minute_of(first);
    if (parts.size() == 3) {
        return Range{first, start, start + chrono::days{1}};
    }
    const chrono::year_month month = date_of(first).year() / date_of(first).month();
    return Range{first, start, chrono::local_days{(month + chrono::months{1}) / 1}};
}

// The repetitions of a recurring entry that fall inside `range`, after the entry's own time.
void add_recurrences(const DestinyEvent& entry, const WallTime& trigger, const Range& range,
                     std::vector<DestinyEvent>& events) {
    const std::string& recurrence = *entry.recurrence;
    chrono::minutes step{0};
    if (recurrence == "hourly") {
        step = chrono::hours{1};
    } else if (recurrence == "daily") {
        step = chrono::days{1};
    } else if (recurrence == "weekly") {
        step = chrono::weeks{1};
    }
    if (step > chrono::minutes{0}) {
        std::int64_t k = 1;  // first step at or after the range's start, jumping over the ones before it
        if (range.start > entry.time + step) {
            k = (range.start - entry.time + step - chrono::minutes{1}) / step;
        }
        for (Minute t = entry.time + k * step; t < range.end; t += step) {
            if (t >= range.start) {
                events.push_back(DestinyEvent{t, entry.body, entry.recurrence});
            }
        }
    } else if (recurrence == "monthly") {
        // The same day of each later month, or that month's last day when it is shorter.
        const chrono::year_month trigger_month = date_of(trigger).year() / date_of(trigger).month();
        const chrono::year_month start_month = date_of(range.first).year() / date_of(range.first).month();
        const chrono::day day = date_of(trigger).day();
        for (std::int64_t n = std::max<std::int64_t>(1, (start_month - trigger_month).count());; ++n) {
            const chrono::year_month month = trigger_month + chrono::months{n};
            const chrono::year_month_day at = month / std::min(day, (month / chrono::last).day());
            const Minute t = chrono::local_days{at} + chrono::hours{trigger.hour} + chrono::minutes{trigger.minute};
            if (t >= range.end) {
                break;
            }
            if (t >= range.start) {
                events.push_back(DestinyEvent{t, entry.body, entry.recurrence});
            }
        }
    }
}

// The local wall-clock minute of `time`, zone dropped.
Minute local_minute(TimePoint time) {
    const std::time_t seconds = chrono::floor<chrono::seconds>(time).time_since_epoch().count();
    std::tm local{};
    localtime_r(&seconds, &local);
    return minute_of(WallTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min});
}

}  // namespace

DestinyText destiny_text(std::string_view text) {
    DestinyText parts;
    std::string body;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string_view stripped = trim(line);
        if (lower(stripped.substr(0, std::min<std::size_t>(stripped.size(), 11))) == "recurrence:") {
            const std::string value = lower(trim(stripped.substr(11)));
            parts.recurrence = value.empty() ? std::nullopt : std::optional<std::string>(value);
        } else {
            if (!first) {
                body += '\n';
            }
            body.append(line);
            first = false;
        }
        start = end + 1;
    }
    parts.body = std::string(trim(body));
    return parts;
}

std::string WallTime::text() const {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month, day, hour, minute);
}

WallTime parse_trigger(std::string_view trigger) {
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd";
    bool shaped = trigger.size() == kShape.size();
    for (std::size_t i = 0; shaped && i < kShape.size(); ++i) {
        const char c = trigger[i];
        shaped = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    }
    if (!shaped) {
        throw MalformedTrigger(fmt::format("time data '{}' does not match format '%Y-%m-%d %H:%M'", trigger));
    }
    const WallTime when{number(trigger.substr(0, 4)), number(trigger.substr(5, 2)), number(trigger.substr(8, 2)),
                        number(trigger.substr(11, 2)), number(trigger.substr(14, 2))};
    if (!valid(when)) {
        throw MalformedTrigger(fmt::format("time data '{}' is not a valid date and time", trigger));
    }
    return when;
}

std::optional<WallTime> destiny_trigger(const fs::path& file) {
    const std::optional<WallTime> run = first_run(file.stem().string());
    if (!run || !valid(*run)) {
        return std::nullopt;
    }
    return run;
}

fs::path save_destiny_entry(std::string_view persona_id, std::string_view event, std::string_view trigger,
                            std::string_view text) {
    logger::info("Saving destiny entry", Details{{"persona_id", std::string(persona_id)},
                                                 {"event", std::string(event)},
                                                 {"trigger", std::string(trigger)}});
    const WallTime when = parse_trigger(trigger);
    if (!internal::is_component(event)) {
        throw std::invalid_argument(fmt::format("event must be a single file-name component, got '{}'", event));
    }
    const std::string stem = fmt::format("{}-{:04}-{:02}-{:02}-{:02}-{:02}-{}", event, when.year, when.month, when.day,
                                         when.hour, when.minute, stamp(now()));
    return internal::write_new_file(destiny(persona_id), stem, ".md", text);
}

std::vector<std::string> destinies_in(std::string_view persona_id, std::string_view date) {
    logger::info("Reading scheduled events",
                 Details{{"persona_id", std::string(persona_id)}, {"date", std::string(date)}});
    const fs::path directory = destiny(persona_id);
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        return {};
    }
    const std::optional<Range> range = range_of(date);
    if (!range) {
        return {};
    }

    std::vector<DestinyEvent> events;
    for (const fs::path& file : internal::markdown_in(directory)) {
        const std::optional<WallTime> trigger = destiny_trigger(file);
        if (!trigger) {
            continue;
        }
        const std::string text = read(file);
        if (text.empty()) {
            continue;
        }
        const DestinyEvent entry = split_entry(minute_of(*trigger), text);
        if (entry.time >= range->start && entry.time < range->end) {
            events.push_back(entry);
        }
        if (entry.recurrence) {
            add_recurrences(entry, *trigger, *range, events);
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const DestinyEvent& a, const DestinyEvent& b) { return a.time < b.time; });
    std::vector<std::string> lines;
    lines.reserve(events.size());
    for (const DestinyEvent& event : events) {
        std::string line = fmt::format("- {} \u2014 {}", wall_time(event.time).text(), event.body);
        if (event.recurrence) {
            line += fmt::format(" [recurring: {}]", *event.recurrence);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::pair<fs::path, std::string>> due_destiny_entries(std::string_view persona_id, TimePoint time) {
    logger::info("Reading due destiny entries", Details{{"persona_id", std::string(persona_id)}});
    std::vector<std::pair<fs::path, std::string>> due;
    const fs::path directory = destiny(persona_id);
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        return due;
    }
    // A trigger has no seconds, so comparing whole minutes is comparing the times.
    const Minute limit = local_minute(time);
    for (const fs::path& file : internal::markdown_in(directory)) {
        const std::optional<WallTime> trigger = destiny_trigger(file);
        if (!trigger || minute_of(*trigger) > limit) {
            continue;
        }
        std::string text = read(file);
        if (!text.empty()) {
            due.emplace_back(file, std::move(text));
        }
    }
    return due;
}

}  // namespace orvanta::paths
