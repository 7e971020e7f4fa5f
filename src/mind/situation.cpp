#include "mind/situation.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "home/paths.hpp"

namespace orvanta::situation {
namespace {

// Written out here rather than by strftime, whose names follow the process locale.
constexpr std::array<std::string_view, 7> WEEKDAYS{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> MONTHS{"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};

// How keys are named on one system.
struct KeyConventions {
    std::string_view modifiers;
    std::string_view shortcut_examples;
    std::string_view navigation_extra;
    int fkey_top;
};

constexpr KeyConventions MAC_KEYS{"`cmd`, `ctrl`, `alt` (Option), `shift`", "`cmd+c`, `cmd+v`, `cmd+s`, `cmd+space`",
                                  "", 20};
constexpr KeyConventions WINDOWS_KEYS{"`ctrl`, `alt`, `shift`, `win`", "`ctrl+c`, `ctrl+v`, `ctrl+s`, `win+e`",
                                      ", `insert`", 24};
// Linux, and any system that is none of the three.
constexpr KeyConventions OTHER_KEYS{"`ctrl`, `alt`, `shift`, `super`", "`ctrl+c`, `ctrl+v`, `ctrl+s`, `super+space`",
                                    ", `insert`", 24};

std::string screen_control(const KeyConventions& keys) {
    return fmt::format(
        "\n"
        "\n"
        "### Screen Control\n"
        "\n"
        "A display is available right now — `screen` and `watch` will work. When you act on the screen, name the "
        "parts you use by these conventions on this OS:\n"
        "\n"
        "- Mouse buttons: `left`, `right`, `middle`.\n"
        "- Modifiers: {modifiers}.\n"
        "- Whitespace and control: `enter`, `tab`, `space`, `esc`, `backspace`, `delete`.\n"
        "- Navigation: `up`, `down`, `left`, `right`, `home`, `end`, `page_up`, `page_down`{navigation_extra}.\n"
        "- Locks: `caps_lock`.\n"
        "- Function keys: `f1` through `f{fkey_top}`.\n"
        "- Characters: type the literal character (`a`, `1`, `;`).\n"
        "- Chords: join with `+`. Common shortcuts on this system: {shortcut_examples}.",
        fmt::arg("modifiers", keys.modifiers), fmt::arg("navigation_extra", keys.navigation_extra),
        fmt::arg("fkey_top", keys.fkey_top), fmt::arg("shortcut_examples", keys.shortcut_examples));
}

constexpr std::string_view ASCII_NOTE =
    "\n"
    "\n"
    "`keyboard_type` on this system can only emit ASCII characters; for arbitrary unicode (accents, CJK, emoji), "
    "copy the text to the clipboard and paste it instead.";

constexpr std::string_view NO_DISPLAY =
    "\n"
    "\n"
    "### Screen Control\n"
    "\n"
    "No display is available right now — `screen` and `watch` will fail if you try them. If the person asks you to "
    "look at their screen or click something, tell them you can't see or touch the screen from here rather than "
    "attempting it.";

}  // namespace

std::string time(TimePoint at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const std::string when =
        fmt::format("{}, {} {:02}, {:04}, {:02}:{:02}", WEEKDAYS.at(static_cast<std::size_t>(local.tm_wday)),
                    MONTHS.at(static_cast<std::size_t>(local.tm_mon)), local.tm_mday, local.tm_year + 1900,
                    local.tm_hour, local.tm_min);
    const long offset_minutes = std::labs(local.tm_gmtoff) / 60;
    const std::string utc =
        fmt::format("UTC{}{:02}:{:02}", local.tm_gmtoff < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
    const std::string_view zone = local.tm_zone != nullptr ? std::string_view(local.tm_zone) : std::string_view();
    const std::string label = zone.empty() ? utc : fmt::format("{} ({})", zone, utc);
    return fmt::format(
        "## The Time\n"
        "\n"
        "It is {} {}\n"
        "\n"
        "This is your clock, pay attention to time-bound work — anything due now or coming up on your schedule, a "
        "\"due for:\" message arriving in your conversation, a deadline approaching.",
        when, label);
}

std::string environment(const std::optional<std::string>& system, bool desktop) {
    const bool mac = system == "mac";
    const bool windows = system == "windows";
    const bool linux_system = system == "linux";
    std::string text = fmt::format(
        "## The System You Live On\n\nYou live on {}.",
        mac || windows || linux_system ? std::string_view(*system) : "unknown — assume a unix-based system");
    if (!desktop) {
        text += NO_DISPLAY;
        return text;
    }
    text += screen_control(mac ? MAC_KEYS : windows ? WINDOWS_KEYS : OTHER_KEYS);
    if (linux_system) {
        text += ASCII_NOTE;
    }
    return text;
}

std::string schedule(std::string_view persona_id, TimePoint at) {
    const std::vector<std::string> entries =
        paths::read_files_matching(persona_id, paths::destiny(persona_id), fmt::format("*{}*.md", date_stamp(at)));
    if (entries.empty()) {
        return {};
    }
    return fmt::format("## On Today's Plate\n\nThings you hold for today:\n\n{}", fmt::join(entries, "\n\n"));
}

}  // namespace orvanta::situation
