#include "web/uptime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace orvanta::web {

namespace {

namespace chrono = std::chrono;
using Minutes = chrono::sys_time<chrono::minutes>;

struct Stamp {
    Minutes minute;  // UTC, truncated
    int offset = 0;  // minutes east of UTC the time was written in
};

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// An ISO 8601 date, or date and time: "YYYY-MM-DD", optionally followed by "T" or " ", "HH[:MM[:SS[.fraction]]]"
// and an optional "Z" or "+HH[:MM]" (or "-HH[:MM]"). Without a zone `local_offset` applies.
std::optional<Stamp> parse_time(std::string_view text, int local_offset) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    if (!year || !month || !day || text.size() < 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const chrono::year_month_day date{chrono::year(*year), chrono::month(unsigned(*month)),
                                      chrono::day(unsigned(*day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    std::size_t at = 10;
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != ' ') {
            return std::nullopt;
        }
        const auto h = digits(text, at + 1, 2);
        if (!h || *h > 23) {
            return std::nullopt;
        }
        hour = *h;
        at += 3;
        if (at < text.size() && text[at] == ':') {
            const auto m = digits(text, at + 1, 2);
            if (!m || *m > 59) {
                return std::nullopt;
            }
            minute = *m;
            at += 3;
            if (at < text.size() && text[at] == ':') {
                const auto s = digits(text, at + 1, 2);
                if (!s || *s > 59) {
                    return std::nullopt;
                }
                at += 3;
                if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
                    const std::size_t start = ++at;
                    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                        ++at;
                    }
                    if (at == start) {
                        return std::nullopt;
                    }
                }
            }
        }
    }
    int offset = local_offset;
    if (at < text.size()) {
        if (text[at] == 'Z' && at + 1 == text.size()) {
            offset = 0;
        } else if (text[at] == '+' || text[at] == '-') {
            const int sign = text[at] == '-' ? -1 : 1;
            const auto oh = digits(text, at + 1, 2);
            std::optional<int> om = 0;
            std::size_t end = at + 3;
            if (end < text.size()) {
                const std::size_t from = text[end] == ':' ? end + 1 : end;
                om = digits(text, from, 2);
                end = from + 2;
            }
            if (!oh || !om || *oh > 23 || *om > 59 || end != text.size()) {
                return std::nullopt;
            }
            offset = sign * (*oh * 60 + *om);
        } else {
            return std::nullopt;
        }
    }
    const Minutes wall = chrono::sys_days(date) + chrono::hours(hour) + chrono::minutes(minute);
    return Stamp{wall - chrono::minutes(offset), offset};
}

// The minute written in ISO 8601 at `offset`: "YYYY-MM-DDTHH:MM:00+HH:MM".
std::string minute_text(Minutes minute, int offset) {
    const Minutes wall = minute + chrono::minutes(offset);
    const chrono::sys_days day = chrono::floor<chrono::days>(wall);
    const chrono::year_month_day date(day);
    const chrono::hh_mm_ss<chrono::minutes> time(wall - day);
    const int magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00{}{:02}:{:02}", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()), time.hours().count(), time.minutes().count(), offset < 0 ? '-' : '+',
                       magnitude / 60, magnitude % 60);
}

int local_offset_at(TimePoint at) {
    const std::time_t seconds = chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return static_cast<int>(local.tm_gmtoff / 60);
}

struct Bin {
    bool fault = false;
    std::set<std::string> providers;
    Json signals = Json::array();
};

}  // namespace

Json uptime_grid(const std::vector<Json>& entries, TimePoint at) {
    // The grid is written in the offset of this moment, as a clock on the wall would show it.
    const int offset = local_offset_at(at);
    const Minutes now_minute = chrono::floor<chrono::minutes>(at);
    const Minutes cut_off = now_minute - chrono::minutes(24 * 60 - 1);

    std::map<std::string, Bin> bins;
    for (const Json& entry : entries) {
        if (!entry.is_object() || !entry.contains("time") || !entry["time"].is_string()) {
            continue;
        }
        const auto stamp = parse_time(entry["time"].get<std::string>(), offset);
        if (!stamp || stamp->minute < cut_off || stamp->minute > now_minute) {
            continue;
        }
        Bin& bin = bins[minute_text(stamp->minute, stamp->offset)];
        const Json& faults = entry.contains("fault_count") ? entry["fault_count"] : Json();
        if (faults.is_number() && faults.get<double>() > 0) {
            bin.fault = true;
            if (entry.contains("fault_providers") && entry["fault_providers"].is_array()) {
                for (const Json& provider : entry["fault_providers"]) {
                    if (provider.is_string()) {
                        bin.providers.insert(provider.get<std::string>());
                    }
                }
            }
        }
        if (entry.contains("signals") && entry["signals"].is_array()) {
            for (const Json& signal : entry["signals"]) {
                bin.signals.push_back(signal);
            }
        }
    }

    Json rows = Json::array();
    for (int r = 0; r < 24; ++r) {
        Json cells = Json::array();
        for (int c = 0; c < 60; ++c) {
            const std::string text = minute_text(now_minute - chrono::minutes(r * 60 + c), offset);
            const auto found = bins.find(text);
            Json cell{{"at", text}};
            if (found == bins.end()) {
                cell["tick"] = false;
                cell["fault"] = false;
                cell["providers"] = Json::array();
                cell["signals"] = Json::array();
            } else {
                cell["tick"] = true;
                cell["fault"] = found->second.fault;
                cell["providers"] = Json(found->second.providers);
                cell["signals"] = found->second.signals;
            }
            cells.push_back(std::move(cell));
        }
        Json row;
        row["from"] = cells.back()["at"];
        row["to"] = cells.front()["at"];
        row["cells"] = std::move(cells);
        rows.push_back(std::move(row));
    }
    return Json{{"rows", std::move(rows)}};
}

}  // namespace orvanta::web
