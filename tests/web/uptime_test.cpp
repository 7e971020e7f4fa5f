#include "web/uptime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace orvanta::web {
namespace {

// The grid is written in the machine's zone; these tests fix it at UTC+02:00 without daylight saving.
class UptimeGrid : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* zone = std::getenv("TZ")) {
            saved = zone;
        }
        ::setenv("TZ", "EET-2", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved) {
            ::setenv("TZ", saved->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> saved;
    // 2026-05-04T09:12:44.5+02:00
    const TimePoint at = std::chrono::sys_days(std::chrono::year(2026) / 5 / 4) + std::chrono::hours(7) +
                         std::chrono::minutes(12) + std::chrono::milliseconds(44500);
};

TEST_F(UptimeGrid, EmptyLogGives24RowsOf60IdleCellsNewestFirst) {
    const Json grid = uptime_grid({}, at);
    ASSERT_EQ(grid["rows"].size(), 24u);
    for (const Json& row : grid["rows"]) {
        ASSERT_EQ(row["cells"].size(), 60u);
        for (const Json& cell : row["cells"]) {
            EXPECT_EQ(cell["tick"], false);
        }
    }
    const Json& first = grid["rows"][0];
    EXPECT_EQ(first["to"], "2026-05-04T09:12:00+02:00");
    EXPECT_EQ(first["cells"][0], (Json{{"at", "2026-05-04T09:12:00+02:00"},
                                       {"tick", false},
                                       {"fault", false},
                                       {"providers", Json::array()},
                                       {"signals", Json::array()}}));
    EXPECT_EQ(first["cells"][1]["at"], "2026-05-04T09:11:00+02:00");
    EXPECT_EQ(first["from"], "2026-05-04T08:13:00+02:00");
    EXPECT_EQ(grid["rows"][23]["from"], "2026-05-03T09:13:00+02:00");  // 1439 minutes before the newest
}

TEST_F(UptimeGrid, EntriesOfOneMinuteShareACell) {
    const std::vector<Json> log{
        Json{{"time", "2026-05-04T09:10:05.120331+02:00"},
             {"fault_count", 0},
             {"fault_providers", Json::array()},
             {"signals", Json::array({"a"})}},
        Json{{"time", "2026-05-04T09:10:59+02:00"},
             {"fault_count", 2},
             {"fault_providers", {"openai", "anthropic", "openai"}},
             {"signals", Json::array({"b"})}},
        Json{{"time", "2026-05-04T07:40:00Z"}, {"fault_count", 0}},  // 09:40 in our zone: in the future
        Json{{"time", "not a time"}, {"fault_count", 5}},
        Json{{"time", "2026-05-04T08:05:00+01:00"}, {"fault_count", 0}},  // 09:05 ours, but another offset: never shown
        Json{{"time", "2026-05-04 09:00:30"}, {"fault_count", 0}},        // no zone: ours
        Json{{"time", "2026-05-03T09:12:59+02:00"}, {"fault_count", 0}},  // a minute before the oldest cell
    };
    const Json grid = uptime_grid(log, at);
    const Json& cell = grid["rows"][0]["cells"][2];
    EXPECT_EQ(cell["at"], "2026-05-04T09:10:00+02:00");
    EXPECT_EQ(cell["tick"], true);
    EXPECT_EQ(cell["fault"], true);
    EXPECT_EQ(cell["providers"], (Json{"anthropic", "openai"}));
    EXPECT_EQ(cell["signals"], (Json{"a", "b"}));
    EXPECT_EQ(grid["rows"][0]["cells"][12]["tick"], true);  // 09:00, written without a zone
    int ticks = 0;
    for (const Json& row : grid["rows"]) {
        for (const Json& c : row["cells"]) {
            ticks += c["tick"].get<bool>() ? 1 : 0;
        }
    }
    EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace orvanta::web
