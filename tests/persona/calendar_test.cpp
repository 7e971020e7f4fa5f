// The calendar view: history and destiny entries between two local moments, grouped by subtype, with the precise
// archiving time of conversations and the recurrence of destiny entries; and the ISO 8601 moments it is asked with.
#include "persona/calendar.hpp"

#include <gtest/gtest.h>

#include "home/paths.hpp"
#include "persona/persona_fixture.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::PersonaTest;
using testing::spit;

calendar::Moment moment(std::string_view text) {
    const std::optional<calendar::Moment> parsed = calendar::parse_moment(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(calendar::Moment{});
}

class CalendarTest : public PersonaTest {
protected:
    void SetUp() override {
        PersonaTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada"});
    }

    void history(const std::string& name, const std::string& text) { spit(paths::history(persona->id) / name, text); }
    void destiny(const std::string& name, const std::string& text) { spit(paths::destiny(persona->id) / name, text); }

    Outcome<calendar::CalendarData> read(std::string_view start, std::string_view end) {
        Outcome<calendar::CalendarData> outcome = calendar::calendar(persona, moment(start), moment(end));
        io.restart();
        io.poll();
        return outcome;
    }

    std::shared_ptr<Persona> persona;
};

TEST_F(CalendarTest, ADayListsHistoryAndDestinyByGroup) {
    history("briefing.md",
            "- 2026-04-16T00:01:02+02:00: conversation-2026-04-16.md\n"
            "  - 2026-04-17T00:01:38.564000+02:00:   conversation-2026-04-17.md  \n"
            "- yesterday: conversation-2026-04-17-2.md\n");
    history("conversation-2026-04-17.md", "\nWe talked about the boat.\n");
    history("conversation-2026-04-17-2.md", "A second talk.");
    history("conversation-2026-04-16.md", "The day before.");
    history("reminder-2026-04-17-09-00-20260416120000.md", "Call the marina.");
    history("schedule-2026-04-17-23-59.md", "   ");  // empty: left out
    history("notes-2026-04-17.md", "Not an event.");
    history("Reminder-2026-04-17.md", "Upper case is no subtype.");
    history("reminder-2026-02-30.md", "No such day.");
    history("reminder-2026-04-17-25-00.md", "No such hour.");
    destiny("schedule-2026-04-17-15-30-20260410080000.md", "Sail out.\nRecurrence: Weekly \n");
    destiny("reminder-2026-04-17-08-00-20260410080000.md", "Coffee.");
    destiny("meeting.md", "No date in the name.");
    destiny("conversation-2026-04-17.md", "Not a destiny subtype.");
    destiny("schedule-2026-04-18-00-00-20260410080000.md", "The end is excluded.");
    destiny("reminder-2026-04-16-23-59-20260410080000.md", "Before the start.");

    const Outcome<calendar::CalendarData> outcome = read("2026-04-17", "2026-04-18T00:00:00");

    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.data->history,
              (Json{{"conversation", Json::array({Json{{"time", "2026-04-17T00:00:00"}, {"body", "A second talk."}},
                                                  Json{{"time", "2026-04-17T00:01:38.564000+02:00"},
                                                       {"body", "We talked about the boat."}}})},
                    {"schedule", Json::array()},
                    {"reminder", Json::array({Json{{"time", "2026-04-17T09:00:00"}, {"body", "Call the marina."}}})}}));
    EXPECT_EQ(
        outcome.data->destiny,
        (Json{{"schedule",
               Json::array({Json{{"time", "2026-04-17T15:30:00"}, {"body", "Sail out."}, {"recurrence", "weekly"}}})},
              {"reminder",
               Json::array({Json{{"time", "2026-04-17T08:00:00"}, {"body", "Coffee."}, {"recurrence", nullptr}}})}}));

    const std::vector<Json> asked = recorded.details_of("Reading persona calendar");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["start"], "2026-04-17T00:00:00");
    EXPECT_EQ(asked[0]["end"], "2026-04-18T00:00:00");
    const std::vector<Json> read_signals = recorded.details_of("Persona calendar read");
    ASSERT_EQ(read_signals.size(), 1u);
    EXPECT_EQ(read_signals[0]["history"], (Json{{"conversation", 2}, {"schedule", 0}, {"reminder", 1}}));
    EXPECT_EQ(read_signals[0]["destiny"], (Json{{"schedule", 1}, {"reminder", 1}}));
}

TEST_F(CalendarTest, APersonaWithNothingKeptHasFiveEmptyGroups) {
    const Outcome<calendar::CalendarData> outcome = read("2026-04-17", "2026-04-18");

    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(to_line(outcome.data->history), R"({"conversation": [], "schedule": [], "reminder": []})");
    EXPECT_EQ(to_line(outcome.data->destiny), R"({"schedule": [], "reminder": []})");
}

TEST_F(CalendarTest, AStartWithAnOffsetCannotBeComparedAndFails) {
    destiny("reminder-2026-04-17-08-00-20260410080000.md", "Coffee.");

    const Outcome<calendar::CalendarData> outcome = read("2026-04-17T00:00:00+02:00", "2026-04-18");

    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Could not read calendar.");
    EXPECT_EQ(outcome.failure, Failure::invalid);
    EXPECT_EQ(entries("Could not read persona calendar").size(), 1u);
    const std::vector<Json> failed = recorded.details_of("Persona calendar read failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0]["error"].get<std::string>().find("UTC offset"), std::string::npos);
}

TEST_F(CalendarTest, AnEntryThatCannotBeReadFailsTheWholeView) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    destiny("reminder-2026-04-17-08-00-20260410080000.md", "Coffee.");
    fs::permissions(paths::destiny(persona->id) / "reminder-2026-04-17-08-00-20260410080000.md", fs::perms::none);

    const Outcome<calendar::CalendarData> outcome = read("2026-04-17", "2026-04-18");

    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Could not read calendar.");
}

struct MomentCase {
    std::string name;
    std::string text;
    std::optional<std::string> iso;  // none: not an ISO date or date-time
    friend void PrintTo(const MomentCase& c, std::ostream* os) { *os << c.name; }
};

class Moments : public ::testing::TestWithParam<MomentCase> {};

TEST_P(Moments, AreReadAsISODatesOrDateTimes) {
    const std::optional<calendar::Moment> parsed = calendar::parse_moment(GetParam().text);
    ASSERT_EQ(parsed.has_value(), GetParam().iso.has_value());
    if (parsed) {
        EXPECT_EQ(calendar::iso_text(*parsed), *GetParam().iso);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Moments,
    ::testing::Values(MomentCase{"Date", "2026-04-17", "2026-04-17T00:00:00"},
                      MomentCase{"Minutes", "2026-04-17T09:30", "2026-04-17T09:30:00"},
                      MomentCase{"SpaceAndHourOnly", "2026-04-17 09", "2026-04-17T09:00:00"},
                      MomentCase{"Fraction", "2026-04-17T09:30:15.25", "2026-04-17T09:30:15.250000"},
                      MomentCase{"Offset", "2026-04-17T09:30:00-05:30", "2026-04-17T09:30:00-05:30"},
                      MomentCase{"Zulu", "2026-04-17T09:30:00Z", "2026-04-17T09:30:00+00:00"},
                      MomentCase{"Word", "yesterday", std::nullopt}, MomentCase{"Empty", "", std::nullopt},
                      MomentCase{"NoSuchDay", "2026-02-30", std::nullopt},
                      MomentCase{"NoSuchHour", "2026-04-17T24:00", std::nullopt},
                      MomentCase{"Trailing", "2026-04-17T09:30:00 and more", std::nullopt},
                      MomentCase{"ShortYear", "26-04-17", std::nullopt},
                      MomentCase{"BadOffset", "2026-04-17T09:30+5", std::nullopt}),
    [](const ::testing::TestParamInfo<MomentCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta
