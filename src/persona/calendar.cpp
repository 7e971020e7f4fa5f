#include "persona/calendar.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <regex>
#include <stdexcept>

#include "home/destiny.hpp"
#include "home/paths.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::calendar {

namespace chrono = std::chrono;
namespace fs = std::filesystem;

namespace {

using Micros = chrono::local_time<chrono::microseconds>;

constexpr std::array<const char*, 3> kHistoryGroups{"conversation", "schedule", "reminder"};
constexpr std::array<const char*, 2> kDestinyGroups{"schedule", "reminder"};

// Reads digits off the front of a text, one fixed-width field at a time.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool done() const { return at_ == text_.size(); }
    std::optional<char> peek() const { return done() ? std::nullopt : std::optional<char>(text_[at_]); }
    bool take(char c) {
        if (peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }
    // Exactly `width` digits.
    std::optional<int> digits(std::size_t width) {
        if (text_.size() - at_ < width) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        at_ += width;
        return value;
    }
    // One to six digits of a fraction of a second, in microseconds.
    std::optional<int> fraction() {
        int value = 0;
        std::size_t count = 0;
        while (count < 6 && peek() && *peek() >= '0' && *peek() <= '9') {
            value = value * 10 + (text_[at_++] - '0');
            ++count;
        }
        if (count == 0) {
            return std::nullopt;
        }
        for (; count < 6; ++count) {
            value *= 10;
        }
        return value;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// "YYYY-MM-DD" at the reader, as a real day.
std::optional<chrono::local_days> read_date(Reader& reader) {
    const std::optional<int> year = reader.digits(4);
    if (!year || !reader.take('-')) {
        return std::nullopt;
    }
    const std::optional<int> month = reader.digits(2);
    if (!month || !reader.take('-')) {
        return std::nullopt;
    }
    const std::optional<int> day = reader.digits(2);
    if (!day) {
        return std::nullopt;
    }
    const chrono::year_month_day date{chrono::year{*year}, chrono::month{static_cast<unsigned>(*month)},
                                      chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    return chrono::local_days{date};
}

// "Z", "+HH:MM", "+HHMM" or "+HH" (or with "-").
std::optional<chrono::minutes> read_offset(Reader& reader) {
    if (reader.take('Z')) {
        return chrono::minutes{0};
    }
    const int sign = reader.take('+') ? 1 : (reader.take('-') ? -1 : 0);
    if (sign == 0) {
        return std::nullopt;
    }
    const std::optional<int> hours = reader.digits(2);
    if (!hours || *hours > 23) {
        return std::nullopt;
    }
    int minutes = 0;
    if (!reader.done()) {
        reader.take(':');
        const std::optional<int> more = reader.digits(2);
        if (!more || *more > 59) {
            return std::nullopt;
        }
        minutes = *more;
    }
    return chrono::minutes{sign * (*hours * 60 + minutes)};
}

// A history or destiny file's subtype and time: its name without extension starts with lower-case letters, "-",
// YYYY-MM-DD and optionally -HH-MM (00:00 without). None when it does not, or the day or time is not a real one.
struct Named {
    std::string subtype;
    paths::WallTime time;
};

std::optional<Named> named_entry(const fs::path& file) {
    static const std::regex pattern("^([a-z]+)-([0-9]{4})-([0-9]{2})-([0-9]{2})(?:-([0-9]{2})-([0-9]{2}))?");
    const std::string stem = file.stem().string();
    std::smatch match;
    if (!std::regex_search(stem, match, pattern)) {
        return std::nullopt;
    }
    const std::string hour = match[5].matched ? match[5].str() : "00";
    const std::string minute = match[6].matched ? match[6].str() : "00";
    try {
        return Named{.subtype = match[1].str(),
                     .time = paths::parse_trigger(
                         fmt::format("{}-{}-{} {}:{}", match[2].str(), match[3].str(), match[4].str(), hour, minute))};
    } catch (const paths::MalformedTrigger&) {
        return std::nullopt;
    }
}

Micros micros_of(const paths::WallTime& t) {
    const chrono::year_month_day date{chrono::year{t.year}, chrono::month{static_cast<unsigned>(t.month)},
                                      chrono::day{static_cast<unsigned>(t.day)}};
    return chrono::local_days{date} + chrono::hours{t.hour} + chrono::minutes{t.minute};
}

std::string wall_text(const paths::WallTime& t) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00", t.year, t.month, t.day, t.hour, t.minute);
}

// History file name → the precise time of archiving, from the briefing index.
std::map<std::string, std::string> briefing_map(const std::string& persona_id) {
    static const std::regex line_pattern(
        R"(^- *([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?[+-][0-9]{2}:[0-9]{2}): *(.*\.md) *$)");
    std::map<std::string, std::string> times;
    const fs::path briefing = paths::history_briefing(persona_id);
    std::error_code code;
    if (!fs::exists(briefing, code)) {
        return times;
    }
    const std::string text = paths::read(briefing);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line(trim(std::string_view(text).substr(start, end - start)));
        std::smatch match;
        if (std::regex_match(line, match, line_pattern)) {
            times[match[2].str()] = match[1].str();
        }
        start = end + 1;
    }
    return times;
}

Json empty_groups(const auto& names) {
    Json groups = Json::object();
    for (const char* name : names) {
        groups[name] = Json::array();
    }
    return groups;
}

template <typename Names>
bool has(const Names& names, const std::string& subtype) {
    for (const char* name : names) {
        if (subtype == name) {
            return true;
        }
    }
    return false;
}

// The .md files of `directory` named as calendar entries of one of `groups` whose time lies in [start, end), in
// name order, with their non-empty text.
template <typename Names>
std::vector<std::pair<Named, std::pair<fs::path, std::string>>> entries_in(const fs::path& directory,
                                                                           const Names& groups, Micros start,
                                                                           Micros end) {
    std::vector<std::pair<Named, std::pair<fs::path, std::string>>> found;
    std::error_code code;
    if (!fs::is_directory(directory, code)) {
        return found;
    }
    for (const fs::path& file : paths::md_files(directory)) {
        if (file.filename() == "briefing.md") {
            continue;
        }
        std::optional<Named> named = named_entry(file);
        if (!named || !has(groups, named->subtype)) {
            continue;
        }
        const Micros time = micros_of(named->time);
        if (time < start || time >= end) {
            continue;
        }
        std::string text = paths::read(file);
        if (!text.empty()) {
            found.push_back({std::move(*named), {file, std::move(text)}});
        }
    }
    return found;
}

Json counts(const Json& groups) {
    Json sizes = Json::object();
    for (const auto& [name, items] : groups.items()) {
        sizes[name] = items.size();
    }
    return sizes;
}

}  // namespace

std::optional<Moment> parse_moment(std::string_view text) {
    Reader reader(text);
    const std::optional<chrono::local_days> day = read_date(reader);
    if (!day) {
        return std::nullopt;
    }
    Moment moment{.time = Micros{*day}, .offset = std::nullopt};
    if (reader.done()) {
        return moment;
    }
    if (!reader.take('T') && !reader.take(' ')) {
        return std::nullopt;
    }
    const std::optional<int> hour = reader.digits(2);
    if (!hour || *hour > 23) {
        return std::nullopt;
    }
    int minute = 0;
    int second = 0;
    int micros = 0;
    if (reader.take(':')) {
        const std::optional<int> m = reader.digits(2);
        if (!m || *m > 59) {
            return std::nullopt;
        }
        minute = *m;
        if (reader.take(':')) {
            const std::optional<int> s = reader.digits(2);
            if (!s || *s > 59) {
                return std::nullopt;
            }
            second = *s;
            if (reader.take('.') || reader.take(',')) {
                const std::optional<int> f = reader.fraction();
                if (!f) {
                    return std::nullopt;
                }
                micros = *f;
            }
        }
    }
    moment.time +=
        chrono::hours{*hour} + chrono::minutes{minute} + chrono::seconds{second} + chrono::microseconds{micros};
    if (!reader.done()) {
        moment.offset = read_offset(reader);
        if (!moment.offset || !reader.done()) {
            return std::nullopt;
        }
    }
    return moment;
}

std::string iso_text(const Moment& moment) {
    const chrono::local_days day = chrono::floor<chrono::days>(moment.time);
    const chrono::year_month_day date{day};
    const chrono::hh_mm_ss clock{moment.time - day};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (clock.subseconds().count() != 0) {
        text += fmt::format(".{:06}", clock.subseconds().count());
    }
    if (moment.offset) {
        const auto total = moment.offset->count();
        const auto size = total < 0 ? -total : total;
        text += fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', size / 60, size % 60);
    }
    return text;
}

Outcome<CalendarData> calendar(const std::shared_ptr<Persona>& persona, const Moment& start, const Moment& end) {
    bus::propose("Reading persona calendar",
                 {{"persona", persona}, {"start", iso_text(start)}, {"end", iso_text(end)}});
    try {
        if (start.offset || end.offset) {
            throw std::invalid_argument(
                "start and end must be local times without a UTC offset: calendar entries carry no zone");
        }
        CalendarData data{.history = empty_groups(kHistoryGroups), .destiny = empty_groups(kDestinyGroups)};
        const std::map<std::string, std::string> briefed = briefing_map(persona->id);
        for (auto& [named, file] : entries_in(paths::history(persona->id), kHistoryGroups, start.time, end.time)) {
            const auto precise = briefed.find(file.first.filename().string());
            data.history[named.subtype].push_back(
                Json{{"time", precise != briefed.end() ? precise->second : wall_text(named.time)},
                     {"body", std::move(file.second)}});
        }
        for (auto& [named, file] : entries_in(paths::destiny(persona->id), kDestinyGroups, start.time, end.time)) {
            paths::DestinyText entry = paths::destiny_text(file.second);
            data.destiny[named.subtype].push_back(
                Json{{"time", wall_text(named.time)},
                     {"body", std::move(entry.body)},
                     {"recurrence", entry.recurrence ? Json(*entry.recurrence) : Json(nullptr)}});
        }
        bus::broadcast("Persona calendar read",
                       {{"persona", persona}, {"history", counts(data.history)}, {"destiny", counts(data.destiny)}});
        return Outcome<CalendarData>{.success = true, .message = "", .data = std::move(data)};
    } catch (const std::exception& error) {
        logger::warning("Could not read persona calendar", {{"persona", persona}, {"error", error.what()}});
        bus::broadcast("Persona calendar read failed", {{"persona", persona}, {"error", error.what()}});
        return Outcome<CalendarData>{
            .success = false, .message = "Could not read calendar.", .failure = Failure::invalid};
    }
}

}  // namespace orvanta::calendar
