#include "mind/situation.hpp"

#include <gtest/gtest.h>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"

namespace orvanta {
namespace {

using testing::spit;

constexpr std::time_t DECEMBER_14 = 1797271530;  // 2026-12-14 18:05:30 UTC
constexpr std::time_t MARCH_7 = 1772845500;      // 2026-03-07 01:05:00 UTC

// ---- time ---------------------------------------------------------------------------------------------

struct ClockCase {
    std::string name;
    std::string zone;  // a POSIX TZ value
    std::time_t at;
    std::string line;  // what follows "It is "
};

class ClockLine : public testing::HomeTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockLine, ShowsTheLocalTimeWithZoneAndOffset) {
    ::setenv("TZ", GetParam().zone.c_str(), 1);
    ::tzset();
    EXPECT_EQ(situation::time(std::chrono::system_clock::from_time_t(GetParam().at)),
              "## The Time\n\nIt is " + GetParam().line +
                  "\n\nThis is your clock, pay attention to time-bound work — anything due now or coming up on your "
                  "schedule, a \"due for:\" message arriving in your conversation, a deadline approaching.");
}

INSTANTIATE_TEST_SUITE_P(
    Situation, ClockLine,
    ::testing::Values(
        ClockCase{"Utc", "UTC0", DECEMBER_14, "Monday, December 14, 2026, 18:05 UTC (UTC+00:00)"},
        ClockCase{"WholeHoursWest", "EST5", DECEMBER_14, "Monday, December 14, 2026, 13:05 EST (UTC-05:00)"},
        ClockCase{"HalfHourEast", "IST-5:30", DECEMBER_14, "Monday, December 14, 2026, 23:35 IST (UTC+05:30)"},
        ClockCase{"HalfHourWest", "NST3:30", DECEMBER_14, "Monday, December 14, 2026, 14:35 NST (UTC-03:30)"},
        ClockCase{"NextDayNumericAbbreviation", "<+14>-14", DECEMBER_14,
                  "Tuesday, December 15, 2026, 08:05 +14 (UTC+14:00)"},
        ClockCase{"PadsDayAndHour", "UTC0", MARCH_7, "Saturday, March 07, 2026, 01:05 UTC (UTC+00:00)"}),
    [](const auto& info) { return info.param.name; });

// ---- environment --------------------------------------------------------------------------------------

TEST(SituationEnvironment, LinuxWithADisplayNamesItsKeysAndTheAsciiLimit) {
    EXPECT_EQ(situation::environment("linux", true),
              "## The System You Live On\n"
              "\n"
              "You live on linux.\n"
              "\n"
              "### Screen Control\n"
              "\n"
              "A display is available right now — `screen` and `watch` will work. When you act on the screen, name "
              "the parts you use by these conventions on this OS:\n"
              "\n"
              "- Mouse buttons: `left`, `right`, `middle`.\n"
              "- Modifiers: `ctrl`, `alt`, `shift`, `super`.\n"
              "- Whitespace and control: `enter`, `tab`, `space`, `esc`, `backspace`, `delete`.\n"
              "- Navigation: `up`, `down`, `left`, `right`, `home`, `end`, `page_up`, `page_down`, `insert`.\n"
              "- Locks: `caps_lock`.\n"
              "- Function keys: `f1` through `f24`.\n"
              "- Characters: type the literal character (`a`, `1`, `;`).\n"
              "- Chords: join with `+`. Common shortcuts on this system: `ctrl+c`, `ctrl+v`, `ctrl+s`, "
              "`super+space`.\n"
              "\n"
              "`keyboard_type` on this system can only emit ASCII characters; for arbitrary unicode (accents, CJK, "
              "emoji), copy the text to the clipboard and paste it instead.");
}

TEST(SituationEnvironment, WithoutADisplayThereAreNoKeyConventions) {
    const std::string no_display =
        "\n\n### Screen Control\n\nNo display is available right now — `screen` and `watch` will fail if you try "
        "them. If the person asks you to look at their screen or click something, tell them you can't see or touch "
        "the screen from here rather than attempting it.";
    EXPECT_EQ(situation::environment("linux", false), "## The System You Live On\n\nYou live on linux." + no_display);
    EXPECT_EQ(situation::environment(std::nullopt, false),
              "## The System You Live On\n\nYou live on unknown — assume a unix-based system." + no_display);
}

struct SystemCase {
    std::string name;
    std::optional<std::string> system;
    std::string lives_on;
    std::string modifiers;
    std::string navigation_end;
    std::string function_keys;
    std::string shortcuts;
    bool ascii_note;
};

class SystemKeys : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemKeys, FillsTheScreenControlSection) {
    const SystemCase& c = GetParam();
    const std::string text = situation::environment(c.system, true);
    EXPECT_TRUE(text.starts_with("## The System You Live On\n\nYou live on " + c.lives_on + ".\n\n### Screen Control"))
        << text;
    for (const std::string& line : {"- Modifiers: " + c.modifiers + ".\n", "`page_down`" + c.navigation_end + ".\n",
                                    "- Function keys: `f1` through `" + c.function_keys + "`.\n",
                                    "Common shortcuts on this system: " + c.shortcuts + "."}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("`keyboard_type` on this system") != std::string::npos, c.ascii_note);
}

INSTANTIATE_TEST_SUITE_P(
    Situation, SystemKeys,
    ::testing::Values(SystemCase{"Mac", "mac", "mac", "`cmd`, `ctrl`, `alt` (Option), `shift`", "", "f20",
                                 "`cmd+c`, `cmd+v`, `cmd+s`, `cmd+space`", false},
                      SystemCase{"Windows", "windows", "windows", "`ctrl`, `alt`, `shift`, `win`", ", `insert`", "f24",
                                 "`ctrl+c`, `ctrl+v`, `ctrl+s`, `win+e`", false},
                      SystemCase{"Linux", "linux", "linux", "`ctrl`, `alt`, `shift`, `super`", ", `insert`", "f24",
                                 "`ctrl+c`, `ctrl+v`, `ctrl+s`, `super+space`", true},
                      SystemCase{"Unknown", std::nullopt, "unknown — assume a unix-based system",
                                 "`ctrl`, `alt`, `shift`, `super`", ", `insert`", "f24",
                                 "`ctrl+c`, `ctrl+v`, `ctrl+s`, `super+space`", false}),
    [](const auto& info) { return info.param.name; });

// ---- schedule -----------------------------------------------------------------------------------------

class ScheduleTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        id = new_id();
        today = local(2026, 5, 1, 8, 0);
    }
    void entry(const std::string& name, const std::string& content) const { spit(paths::destiny(id) / name, content); }

    std::string id;
    TimePoint today;
};

TEST_F(ScheduleTest, ListsTodaysNonEmptyEntriesInNameOrder) {
    entry("schedule-2026-05-01-15-30-20260420100000.md", "\nDentist\nrecurrence: weekly\n");
    entry("reminder-2026-05-01-09-00-20260430120000.md", "Call mum");
    entry("reminder-2026-05-01-10-00-20260430120001.md", "  \n");
    entry("reminder-2026-05-02-09-00-20260501070000.md", "Tomorrow");
    entry("reminder-2026-05-01-11-00-20260430120002.txt", "Not markdown");
    EXPECT_EQ(situation::schedule(id, today),
              "## On Today's Plate\n\nThings you hold for today:\n\n"
              "File: reminder-2026-05-01-09-00-20260430120000.md\nCall mum\n\n"
              "File: schedule-2026-05-01-15-30-20260420100000.md\nDentist\nrecurrence: weekly");
}

TEST_F(ScheduleTest, IsEmptyWithoutEntriesForToday) {
    EXPECT_EQ(situation::schedule(id, today), "");
    entry("reminder-2026-05-01-09-00-20260430120000.md", " \n\t");
    entry("reminder-2026-04-30-09-00-20260429120000.md", "Yesterday");
    EXPECT_EQ(situation::schedule(id, today), "");
}

}  // namespace
}  // namespace orvanta
