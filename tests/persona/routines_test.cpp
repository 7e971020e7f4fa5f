// The routine trigger: which minutes fire the night, once, with heartbeats that drift, skip a minute or start after
// a daemon was down; and routines.json files that cannot be used.
#include "persona/routines.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "persona/living_fixture.hpp"
#include "support/case_name.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

using testing::PrintTo;

using testing::run_coro;

asio::awaitable<Outcome<>> counted_sleep(std::shared_ptr<int> sleeps) {
    ++*sleeps;
    co_return Outcome<>{.success = true, .message = "Sleep complete."};
}

class RoutinesTest : public testing::PersonaTest {
protected:
    void SetUp() override {
        PersonaTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "llama3"}});
        fs::create_directories(paths::home(persona->id));
    }

    void write_routines(const std::string& text) { testing::spit(paths::routines(persona->id), text); }

    // One trigger at `now` for the window since `since`; the number of sleeps it started comes back in `started`.
    Outcome<> beat(TimePoint since, TimePoint now) {
        sleeps = std::make_shared<int>(0);
        routines::SleepFunction sleep = [counter = sleeps] { return counted_sleep(counter); };
        Outcome<> outcome = run_coro(io, routines::trigger(persona, sleep, routines::Beat{.now = now, .since = since}));
        return outcome;
    }

    std::shared_ptr<Persona> persona;
    std::shared_ptr<int> sleeps;
};

constexpr const char* kNightly = R"({"routines": [{"spec": "sleep", "time": "00:00", "recurrence": "daily"}]})";

// A local wall time, turned into a moment only inside the test, where the test's zone is set.
struct Wall {
    int year, month, day, hour, minute, second = 0;
};

struct WindowCase {
    const char* name;
    Wall since;
    Wall now;
    bool fires;
};

class WindowTest : public RoutinesTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowTest, FiresWhenItsMinuteLiesInTheWindow) {
    const WindowCase& c = GetParam();
    write_routines(kNightly);
    const auto at = [](const Wall& w) { return local(w.year, w.month, w.day, w.hour, w.minute, w.second); };
    const Outcome<> outcome = beat(at(c.since), at(c.now));
    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(*sleeps, c.fires ? 1 : 0);
    EXPECT_EQ(outcome.message, c.fires ? "Routines checked. Fired: ['sleep']" : "Routines checked. Fired: none");
    ASSERT_EQ(titled("Routines triggered").size(), 1u);
    EXPECT_EQ(titled("Routines triggered")[0]->details.find("fired")->json(),
              c.fires ? Json::array({"sleep"}) : Json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Minutes, WindowTest,
    ::testing::Values(WindowCase{"AtMidnight", Wall{2026, 4, 16, 23, 59}, Wall{2026, 4, 17, 0, 0}, true},
                      WindowCase{"MinuteAfter", Wall{2026, 4, 17, 0, 0}, Wall{2026, 4, 17, 0, 1}, false},
                      WindowCase{"DriftSkippedMidnight", Wall{2026, 4, 16, 23, 59, 58}, Wall{2026, 4, 17, 0, 1, 1},
                                 true},
                      WindowCase{"DaemonDownOverNight", Wall{2026, 4, 16, 18, 0}, Wall{2026, 4, 17, 8, 30}, true},
                      WindowCase{"DaysDownFireOnce", Wall{2026, 4, 10, 12, 0}, Wall{2026, 4, 17, 8, 30}, true},
                      WindowCase{"Afternoon", Wall{2026, 4, 17, 14, 0}, Wall{2026, 4, 17, 14, 1}, false},
                      WindowCase{"SleptSinceMidnight", Wall{2026, 4, 17, 0, 2}, Wall{2026, 4, 17, 9, 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutinesTest, OtherSpecsFireNothingAndAreNotReported) {
    write_routines(R"({"routines": [{"spec": "backup", "time": "00:00", "recurrence": null}]})");
    const Outcome<> outcome = beat(local(2026, 4, 16, 23, 59), local(2026, 4, 17, 0, 0));
    EXPECT_EQ(outcome.message, "Routines checked. Fired: none");
    EXPECT_EQ(*sleeps, 0);
}

TEST_F(RoutinesTest, TwoSleepEntriesDueTogetherStartOneNight) {
    write_routines(R"({"routines": [{"spec": "sleep", "time": "00:00"}, {"spec": "sleep", "time": "00:01"}]})");
    const Outcome<> outcome = beat(local(2026, 4, 16, 23, 59), local(2026, 4, 17, 0, 2));
    EXPECT_EQ(*sleeps, 1);
    EXPECT_EQ(outcome.message, "Routines checked. Fired: ['sleep']");
}

TEST_F(RoutinesTest, WithoutRoutinesNothingFires) {
    const Outcome<> outcome = beat(local(2026, 4, 16, 23, 59), local(2026, 4, 17, 0, 0));
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(*sleeps, 0);
}

struct MalformedCase {
    const char* name;
    const char* text;
    const char* says;
};

class MalformedTest : public RoutinesTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, FailsClearlyWithNothingFired) {
    write_routines(GetParam().text);
    try {
        beat(local(2026, 4, 16, 23, 59), local(2026, 4, 17, 0, 0));
        FAIL() << "the trigger went through";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("routines.json is malformed"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().says), std::string::npos) << error.what();
    }
    EXPECT_EQ(*sleeps, 0);
    EXPECT_TRUE(titled("Routines triggered").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedTest,
    ::testing::Values(
        MalformedCase{"Empty", "", "empty"}, MalformedCase{"Blank", "  \n", "empty"},
        MalformedCase{"NotJson", "{\"routines\": [", "parse"}, MalformedCase{"List", "[]", "\"routines\" list"},
        MalformedCase{"RoutinesNotAList", R"({"routines": {"spec": "sleep"}})", "\"routines\" list"},
        MalformedCase{"EntryNotAnObject", R"({"routines": ["sleep"]})", "object"},
        MalformedCase{"TimeNotText", R"({"routines": [{"spec": "sleep", "time": 0}]})", "text"},
        MalformedCase{"TimeOutOfRange", R"({"routines": [{"spec": "sleep", "time": "24:00"}]})", "not HH:MM"},
        MalformedCase{"TimeWithSeconds", R"({"routines": [{"spec": "sleep", "time": "00:00:00"}]})", "not HH:MM"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutinesTest, WakingIsRememberedAcrossReads) {
    EXPECT_FALSE(routines::last_woke(persona->id));
    const TimePoint woke = local(2026, 4, 17, 0, 2, 31) + std::chrono::microseconds(250);
    routines::mark_woke(persona->id, woke);
    EXPECT_EQ(routines::last_woke(persona->id), woke);
    testing::spit(routines::day_file(persona->id), "{\"woke\": \"yesterday\"}");
    EXPECT_FALSE(routines::last_woke(persona->id));
}

}  // namespace
}  // namespace orvanta
