#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

namespace orvanta {
namespace {

// Runs the test body in a fixed zone and restores the process's own.
class InZone : public ::testing::Test {
protected:
    void use_zone(const char* zone) {
        const char* old = std::getenv("TZ");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// 2026-05-04 07:12:44 UTC.
TimePoint at(long microseconds) {
    return TimePoint(std::chrono::seconds(1777878764)) + std::chrono::microseconds(microseconds);
}

TEST_F(InZone, IsoLeavesOutAZeroFraction) {
    use_zone("UTC-2");  // POSIX sign: two hours east of UTC
    EXPECT_EQ(iso_8601(at(0)), "2026-05-04T09:12:44+02:00");
    EXPECT_EQ(iso_8601(at(120331)), "2026-05-04T09:12:44.120331+02:00");
}

TEST_F(InZone, NegativeOffsetsAndStamps) {
    use_zone("America/St_Johns");  // UTC-02:30 in summer
    EXPECT_EQ(iso_8601(at(5)), "2026-05-04T04:42:44.000005-02:30");
    EXPECT_EQ(stamp(at(0)), "20260504044244");
    EXPECT_EQ(date_stamp(at(0)), "2026-05-04");
}

TEST(NewId, IsAVersionFourUuid) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_id();
        ASSERT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace orvanta
