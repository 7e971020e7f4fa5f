#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::HomeTest;
using ::testing::IsEmpty;
using testing::slurp;
using testing::spit;
using testing::tree;
namespace fs = std::filesystem;

constexpr const char* kId = "5d2c7a10-93b4-4c1e-8f6a-0e9d4b7c3a21";

// ---- Writing ----

TEST_F(HomeTest, DestinyEntriesAreNamedByTypeTriggerAndCreation) {
    const TimePoint before = now();
    const fs::path file =
        paths::save_destiny_entry(kId, "reminder", "2026-05-01 09:30", "Call mum\nrecurrence: weekly");
    const TimePoint after = now();
    EXPECT_EQ(file.parent_path(), paths::destiny(kId));
    std::smatch match;
    const std::string name = file.filename().string();
    ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(reminder-2026-05-01-09-30-(\d{14})\.md)"))) << name;
    EXPECT_GE(match[1].str(), stamp(before));
    EXPECT_LE(match[1].str(), stamp(after));
    EXPECT_EQ(slurp(file), "Call mum\nrecurrence: weekly");
    EXPECT_EQ(paths::destiny_trigger(file), (paths::WallTime{2026, 5, 1, 9, 30}));
    EXPECT_EQ(entries("Saving destiny entry")[0].context,
              (Json{{"persona_id", kId}, {"event", "reminder"}, {"trigger", "2026-05-01 09:30"}}));
}

TEST_F(HomeTest, TwoEntriesSavedInTheSameSecondBothSurvive) {
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(paths::save_destiny_entry(kId, "schedule", "2026-05-01 09:30", "entry " + std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slurp(files[i]), "entry " + std::to_string(i));
        EXPECT_TRUE(paths::destiny_trigger(files[i]).has_value());
    }
    EXPECT_EQ(tree(paths::destiny(kId)).size(), 3u);
}

struct TriggerCase {
    std::string name;
    std::string trigger;
    friend void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }
};

class MalformedTrigger : public HomeTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(MalformedTrigger, FailsBeforeAnythingIsWritten) {
    try {
        paths::save_destiny_entry(kId, "reminder", GetParam().trigger, "Call mum");
        FAIL() << "expected MalformedTrigger";
    } catch (const paths::MalformedTrigger& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + GetParam().trigger + "'"));
    }
    EXPECT_THAT(tree(root), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Home, MalformedTrigger,
    ::testing::Values(TriggerCase{"Empty", ""}, TriggerCase{"DateOnly", "2026-05-01"},
                      TriggerCase{"Seconds", "2026-05-01 09:30:00"}, TriggerCase{"IsoT", "2026-05-01T09:30"},
                      TriggerCase{"SingleDigits", "2026-5-1 9:30"}, TriggerCase{"Month13", "2026-13-01 09:30"},
                      TriggerCase{"February30", "2026-02-30 09:30"}, TriggerCase{"NotLeap", "2026-02-29 09:30"},
                      TriggerCase{"Hour24", "2026-05-01 24:00"}, TriggerCase{"Minute60", "2026-05-01 09:60"},
                      TriggerCase{"Words", "tomorrow at nine"}, TriggerCase{"TrailingSpace", "2026-05-01 09:30 "}),
    [](const auto& info) { return info.param.name; });

TEST(ParseTrigger, AcceptsALeapDay) {
    EXPECT_EQ(paths::parse_trigger("2028-02-29 23:59"), (paths::WallTime{2028, 2, 29, 23, 59}));
    EXPECT_EQ((paths::WallTime{2028, 2, 29, 23, 59}).text(), "2028-02-29 23:59");
}

struct RunCase {
    std::string name;
    std::string file;
    std::optional<paths::WallTime> expected;
    friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};

class DestinyTrigger : public ::testing::TestWithParam<RunCase> {};

TEST_P(DestinyTrigger, IsTheFirstRunOfTheName) {
    EXPECT_EQ(paths::destiny_trigger(GetParam().file), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Home, DestinyTrigger,
    ::testing::Values(
        RunCase{"Plain", "reminder-2026-04-17-09-00-20260416183012.md", paths::WallTime{2026, 4, 17, 9, 0}},
        RunCase{"FirstRunWins", "x-2026-04-17-09-00-2027-01-01-00-00.md", paths::WallTime{2026, 4, 17, 9, 0}},
        RunCase{"AnyPrefix", "Meeting 2026-04-17-15-30.md", paths::WallTime{2026, 4, 17, 15, 30}},
        RunCase{"NoRun", "meeting.md", std::nullopt}, RunCase{"DateOnly", "reminder-2026-04-17.md", std::nullopt},
        RunCase{"InvalidDate", "reminder-2026-02-30-09-00-1.md", std::nullopt},
        RunCase{"InvalidHour", "reminder-2026-02-10-25-00-1.md", std::nullopt},
        RunCase{"RunInExtensionIgnored", "meeting.2026-04-17-09-00", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- Scheduled events of a day or month ----

struct DestinyFile {
    std::string name;
    std::string text;
};

struct ScheduleCase {
    std::string name;
    std::vector<DestinyFile> files;
    std::string date;
    std::vector<std::string> expected;
    friend void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }
};

class DestiniesIn : public HomeTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(DestiniesIn, ListsAndProjects) {
    const ScheduleCase& c = GetParam();
    for (const auto& file : c.files) {
        spit(paths::destiny(kId) / file.name, file.text);
    }
    EXPECT_THAT(paths::destinies_in(kId, c.date), ElementsAreArray(c.expected));
    ASSERT_EQ(entries("Reading scheduled events").size(), 1u);
    EXPECT_EQ(entries("Reading scheduled events")[0].context, (Json{{"persona_id", kId}, {"date", c.date}}));
}

std::vector<std::string> daily_april() {
    std::vector<std::string> lines;
    for (int day = 10; day <= 30; ++day) {
        lines.push_back("- 2026-04-" + std::to_string(day) + " 09:00 \u2014 Stretch [recurring: daily]");
    }
    return lines;
}

std::vector<std::string> hourly_day() {
    std::vector<std::string> lines;
    for (int hour = 0; hour < 24; ++hour) {
        lines.push_back(fmt::format("- 2026-04-20 {:02}:15 \u2014 Water [recurring: hourly]", hour));
    }
    return lines;
}

const DestinyFile kMonthly31{"reminder-2026-01-31-09-00-20260101120000.md", "Pay rent\nrecurrence: monthly"};
const DestinyFile kDaily{"schedule-2026-04-10-09-00-20260401120000.md", "Stretch\nrecurrence: daily"};

INSTANTIATE_TEST_SUITE_P(
    Home, DestiniesIn,
    ::testing::Values(
        ScheduleCase{"NoDirectory", {}, "2026-04", {}},
        ScheduleCase{"MonthlyOnThe31stLandsOnFebruary28",
                     {kMonthly31},
                     "2026-02",
                     {"- 2026-02-28 09:00 \u2014 Pay rent [recurring: monthly]"}},
        ScheduleCase{"MonthlyOnThe31stReturnsToThe31st",
                     {kMonthly31},
                     "2026-03",
                     {"- 2026-03-31 09:00 \u2014 Pay rent [recurring: monthly]"}},
        ScheduleCase{"MonthlyOnThe31stInA30DayMonth",
                     {kMonthly31},
                     "2026-04",
                     {"- 2026-04-30 09:00 \u2014 Pay rent [recurring: monthly]"}},
        ScheduleCase{"MonthlyInItsOwnMonth",
                     {kMonthly31},
                     "2026-01",
                     {"- 2026-01-31 09:00 \u2014 Pay rent [recurring: monthly]"}},
        ScheduleCase{"MonthlyAcrossTheYear",
                     {kMonthly31},
                     "2027-02",
                     {"- 2027-02-28 09:00 \u2014 Pay rent [recurring: monthly]"}},
        ScheduleCase{
            "MonthlyOnADay", {kMonthly31}, "2026-05-31", {"- 2026-05-31 09:00 \u2014 Pay rent [recurring: monthly]"}},
        ScheduleCase{"MonthlyNotBeforeItsTrigger", {kMonthly31}, "2025-12", {}},
        ScheduleCase{"DailyOverAMonth", {kDaily}, "2026-04", daily_april()},
        ScheduleCase{"DailyNotBeforeItsTrigger", {kDaily}, "2026-04-09", {}},
        ScheduleCase{
            "DailyOnALaterDay", {kDaily}, "2026-06-01", {"- 2026-06-01 09:00 \u2014 Stretch [recurring: daily]"}},
        ScheduleCase{"HourlyOverADay",
                     {{"reminder-2026-04-19-23-15-1.md", "Water\n  RECURRENCE:  Hourly  "}},
                     "2026-04-20",
                     hourly_day()},
        ScheduleCase{"WeeklyOverAMonth",
                     {{"schedule-2026-03-25-18-00-1.md", "Choir\nrecurrence: weekly"}},
                     "2026-04",
                     {"- 2026-04-01 18:00 \u2014 Choir [recurring: weekly]",
                      "- 2026-04-08 18:00 \u2014 Choir [recurring: weekly]",
                      "- 2026-04-15 18:00 \u2014 Choir [recurring: weekly]",
                      "- 2026-04-22 18:00 \u2014 Choir [recurring: weekly]",
                      "- 2026-04-29 18:00 \u2014 Choir [recurring: weekly]"}},
        ScheduleCase{"DecemberRunsToJanuary",
                     {{"reminder-2026-12-31-23-59-1.md", "Toast"}, {"reminder-2027-01-01-00-00-1.md", "Sleep"}},
                     "2026-12",
                     {"- 2026-12-31 23:59 \u2014 Toast"}},
        ScheduleCase{
            "OneOffEntriesAndOrder",
            {{"b-2026-04-17-15-30-1.md", "Dentist"},
             {"a-2026-04-17-15-30-1.md", "Coffee"},
             {"c-2026-04-17-08-00-1.md", "Run"},
             {"d-2026-04-18-00-00-1.md", "Tomorrow"}},
            "2026-04-17",
            {"- 2026-04-17 08:00 \u2014 Run", "- 2026-04-17 15:30 \u2014 Coffee", "- 2026-04-17 15:30 \u2014 Dentist"}},
        ScheduleCase{"UnknownRecurrenceIsFlaggedNotProjected",
                     {{"reminder-2026-04-01-10-00-1.md", "Birthday\nrecurrence: Yearly"}},
                     "2026-04",
                     {"- 2026-04-01 10:00 \u2014 Birthday [recurring: yearly]"}},
        ScheduleCase{"LastRecurrenceLineWinsAndBodyIsJoined",
                     {{"reminder-2026-04-02-10-00-1.md", "recurrence: daily\nFirst line\n\nThird line\nrecurrence:\n"}},
                     "2026-04-03",
                     {}},
        ScheduleCase{"BodyKeepsItsInnerLines",
                     {{"reminder-2026-04-02-10-00-1.md", "recurrence: weekly\nFirst line\n\nThird line\n"}},
                     "2026-04-02",
                     {"- 2026-04-02 10:00 \u2014 First line\n\nThird line [recurring: weekly]"}},
        ScheduleCase{"EmptyAndUnnamedFilesAreSkipped",
                     {{"reminder-2026-04-02-10-00-1.md", "  \n"},
                      {"meeting.md", "No trigger"},
                      {"reminder-2026-04-31-10-00-1.md", "Invalid day"},
                      {"reminder-2026-04-03-10-00-1.txt", "Not markdown"}},
                     "2026-04",
                     {}},
        ScheduleCase{"YearAloneGivesNothing", {kDaily}, "2026", {}},
        ScheduleCase{"Month13GivesNothing", {kDaily}, "2026-13", {}},
        ScheduleCase{"February30GivesNothing", {kDaily}, "2026-02-30", {}},
        ScheduleCase{"FourPartsGiveNothing", {kDaily}, "2026-04-10-09", {}},
        ScheduleCase{"WordsGiveNothing", {kDaily}, "april", {}},
        ScheduleCase{"EmptyPartGivesNothing", {kDaily}, "2026-", {}},
        ScheduleCase{
            "ShortMonthIsANumber", {kDaily}, "2026-4-30", {"- 2026-04-30 09:00 \u2014 Stretch [recurring: daily]"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HomeTest, AnOldHourlyEntryIsProjectedWithoutWalkingEveryHour) {
    spit(paths::destiny(kId) / "reminder-1990-01-01-00-45-1.md", "Blink\nrecurrence: hourly");
    const auto lines = paths::destinies_in(kId, "2026-04-20");
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines.front(), "- 2026-04-20 00:45 \u2014 Blink [recurring: hourly]");
    EXPECT_EQ(lines.back(), "- 2026-04-20 23:45 \u2014 Blink [recurring: hourly]");
}

// ---- Due entries ----

TEST_F(HomeTest, DueEntriesAreThoseAtOrBeforeTheGivenMinute) {
    const fs::path dir = paths::destiny(kId);
    spit(dir / "reminder-2026-04-17-09-00-1.md", "\nCall mum\n");
    spit(dir / "reminder-2026-04-17-09-01-1.md", "Later");
    spit(dir / "reminder-2026-04-16-23-59-1.md", "Yesterday");
    spit(dir / "reminder-2026-04-17-08-00-1.md", " \n ");
    spit(dir / "meeting.md", "No trigger");
    spit(dir / "reminder-2026-02-30-09-00-1.md", "Invalid");
    const auto due = paths::due_destiny_entries(kId, local(2026, 4, 17, 9, 0, 59));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].first, dir / "reminder-2026-04-16-23-59-1.md");
    EXPECT_EQ(due[0].second, "Yesterday");
    EXPECT_EQ(due[1].first, dir / "reminder-2026-04-17-09-00-1.md");
    EXPECT_EQ(due[1].second, "Call mum");
    EXPECT_EQ(tree(dir).size(), 6u) << "reading moves nothing; the empty entry stays";
    EXPECT_EQ(entries("Reading due destiny entries")[0].context, (Json{{"persona_id", kId}}));
}

TEST_F(HomeTest, AnEntryIsDueAtItsOwnMinuteAndNotBefore) {
    spit(paths::destiny(kId) / "reminder-2026-04-17-09-00-1.md", "Call mum");
    EXPECT_THAT(paths::due_destiny_entries(kId, local(2026, 4, 17, 8, 59, 59)), IsEmpty());
    EXPECT_EQ(paths::due_destiny_entries(kId, local(2026, 4, 17, 9, 0, 0)).size(), 1u);
}

TEST_F(HomeTest, TheGivenTimeIsReadAsLocalWallTime) {
    spit(paths::destiny(kId) / "reminder-2026-04-17-09-00-1.md", "Call mum");
    // 07:00 UTC is 09:00 in the test's zone (UTC+02:00).
    const TimePoint seven_utc = std::chrono::system_clock::from_time_t(1776409200);
    EXPECT_EQ(paths::due_destiny_entries(kId, seven_utc).size(), 1u);
    EXPECT_THAT(paths::due_destiny_entries(kId, seven_utc - std::chrono::minutes(1)), IsEmpty());
}

TEST_F(HomeTest, NoDestinyDirectoryMeansNothingIsDue) {
    EXPECT_THAT(paths::due_destiny_entries(kId, now()), IsEmpty());
    EXPECT_FALSE(fs::exists(paths::destiny(kId)));
}

TEST_F(HomeTest, ASavedEntryIsFoundByBothReaders) {
    paths::save_destiny_entry(kId, "reminder", "2026-04-17 09:00", "Call mum\nrecurrence: daily");
    EXPECT_THAT(paths::destinies_in(kId, "2026-04-18"),
                ElementsAre("- 2026-04-18 09:00 \u2014 Call mum [recurring: daily]"));
    const auto due = paths::due_destiny_entries(kId, local(2026, 4, 17, 9, 0));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second, "Call mum\nrecurrence: daily");
}

}  // namespace
}  // namespace orvanta
