#include "mind/screen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "mind/clock.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "mind/perception.hpp"
#include "runtime/bus.hpp"
#include "runtime/worker.hpp"
#include "support/run_coro.hpp"

namespace orvanta::abilities {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr const char* kNoView =
    "no view yet \u2014 take a screenshot before acting so you can see what you're addressing";
constexpr const char* kUnseen =
    "you haven't seen your last screenshot yet \u2014 act only after your eye has reported on it; if it couldn't, "
    "take a fresh screenshot first";

// A desktop that answers from a script and records everything asked of it.
struct FakeDesktop {
    os::Rect monitor{.left = 0, .top = 0, .width = 1920, .height = 1080};
    imaging::Size retina{.width = 1500, .height = 843};  // what capping any capture yields
    std::deque<desktop::Point> cursor;                   // successive readings; the last one repeats
    std::string perform_failure;                         // when set, every verb fails with it

    std::vector<os::Rect> captured;
    std::vector<std::string> paths;
    std::vector<int> max_edges;
    std::vector<std::pair<std::string, Json>> performed;
};

asio::awaitable<os::Rect> fake_monitor(std::shared_ptr<FakeDesktop> fake) { co_return fake->monitor; }

asio::awaitable<void> fake_screenshot(std::shared_ptr<FakeDesktop> fake, os::Rect region, std::string path) {
    fake->captured.push_back(region);
    fake->paths.push_back(path);
    co_return;
}

asio::awaitable<imaging::Size> fake_cap(std::shared_ptr<FakeDesktop> fake, int max_edge) {
    fake->max_edges.push_back(max_edge);
    co_return fake->retina;
}

Desktop desktop_of(const std::shared_ptr<FakeDesktop>& fake) {
    return Desktop{
        .default_monitor = [fake] { return fake_monitor(fake); },
        .screenshot = [fake](os::Rect region, std::string path) { return fake_screenshot(fake, region, path); },
        .cap_long_edge = [fake](std::string, int max_edge) { return fake_cap(fake, max_edge); },
        .locate_cursor =
            [fake] {
                const desktop::Point at = fake->cursor.front();
                if (fake->cursor.size() > 1) {
                    fake->cursor.pop_front();
                }
                return at;
            },
        .perform =
            [fake](std::string_view verb, const Json& args) {
                if (!fake->perform_failure.empty()) {
                    throw std::invalid_argument(fake->perform_failure);
                }
                fake->performed.emplace_back(std::string(verb), args);
                return std::string("done");
            },
    };
}

Json view_json(os::Rect landscape, imaging::Size retina, const std::string& capture) {
    return Json{
        {"landscape", {{"x", landscape.left}, {"y", landscape.top}, {"w", landscape.width}, {"h", landscape.height}}},
        {"retina", {{"w", retina.width}, {"h", retina.height}}},
        {"capture", capture}};
}

using AbilityOn = asio::awaitable<Answer> (*)(Desktop, Context, tools::Arguments);

class ScreenTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m"}});
    }

    Context context() {
        return Context{.persona = persona, .view = view, .messages = [this] { return remembered; }};
    }

    MessagePtr run(AbilityOn ability, const char* name, Json arguments) {
        tools::Arguments args(name, std::move(arguments), registry().find(name)->params);
        return std::get<MessagePtr>(
            orvanta::testing::run_coro(io, ability(desktop_of(fake), context(), std::move(args))));
    }

    std::string failure(AbilityOn ability, const char* name, Json arguments) {
        try {
            run(ability, name, std::move(arguments));
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << name << " succeeded";
        return "";
    }

    // Sets the view as a capture of `landscape` shown at `retina` would.
    void seen(os::Rect landscape, imaging::Size retina) {
        *view = view_json(landscape, retina, (paths::screenshots(persona->id) / "20260501090000.png").string());
    }

    static void expect_request(const MessagePtr& request, const std::string& path, std::string_view question) {
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->content, "");
        EXPECT_FALSE(request->prompt);
        ASSERT_TRUE(request->media);
        EXPECT_EQ(request->media->source, path);
        EXPECT_EQ(request->media->caption, "");
        EXPECT_EQ(request->media->question, question);
        EXPECT_FALSE(request->profound);  // screenshots are never filed in the gallery
    }

    boost::asio::io_context io;
    std::shared_ptr<Persona> persona;
    std::shared_ptr<Json> view = std::make_shared<Json>(Json::object());
    std::vector<MessagePtr> remembered;
    std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>();
};

std::string screenshot_pattern(const std::string& suffix) {
    return ".*/media/screenshots/[0-9]{14}" + suffix + "\\.png";
}

// ---------------------------------------------------------------- watch

struct WatchCase {
    const char* name;
    os::Rect monitor;
    Json arguments;
    os::Rect region;
    const char* question;  // empty: the scene scan

    friend void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }
};

class Watch : public ScreenTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(Watch, CapturesTheMonitorOrARegionOfItAndSetsTheView) {
    const WatchCase& c = GetParam();
    fake->monitor = c.monitor;
    fake->retina = {.width = 1500, .height = 937};
    const MessagePtr request = run(watch_on, "watch", c.arguments);

    EXPECT_THAT(fake->captured, ElementsAre(c.region));
    EXPECT_THAT(fake->max_edges, ElementsAre(1500));
    ASSERT_EQ(fake->paths.size(), 1u);
    const std::string path = fake->paths[0];
    EXPECT_THAT(path, MatchesRegex(screenshot_pattern("")));
    EXPECT_TRUE(fs::is_directory(paths::screenshots(persona->id)));
    expect_request(request, path, *c.question != '\0' ? std::string_view(c.question) : SCAN);
    EXPECT_EQ(*view, view_json(c.region, {.width = 1500, .height = 937}, path));
    EXPECT_THAT(fake->performed, IsEmpty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Watch,
    ::testing::Values(
        WatchCase{"whole_retina_monitor", {0, 0, 2880, 1800}, Json::object(), {0, 0, 2880, 1800}, ""},
        WatchCase{"region_local_to_a_second_monitor", {1920, 0, 1920, 1080},
                  {{"x", 100}, {"y", 50}, {"dx", 800}, {"dy", 600}, {"question", "Is the dialog gone?"}},
                  {2020, 50, 800, 600}, "Is the dialog gone?"},
        // Both sizes must be positive for a region.
        WatchCase{"one_size_zero_is_the_whole_monitor", {0, 0, 1920, 1080}, {{"dx", 400}, {"dy", 0}},
                  {0, 0, 1920, 1080}, ""},
        WatchCase{"null_arguments_take_their_defaults", {0, 0, 1920, 1080}, {{"x", nullptr}, {"question", nullptr}},
                  {0, 0, 1920, 1080}, ""},
        // She sees her own monitor only: a region reaching past it is cut at its edges.
        WatchCase{"region_cut_at_the_far_edges", {1920, 0, 1920, 1080}, {{"x", 1800}, {"y", 1000}, {"dx", 400}, {"dy", 400}},
                  {3720, 1000, 120, 80}, ""},
        WatchCase{"negative_corner_cut_at_the_near_edges", {1920, 0, 1920, 1080},
                  {{"x", -100}, {"y", -100}, {"dx", 300}, {"dy", 300}}, {1920, 0, 200, 200}, ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct RefusedCase {
    const char* name;
    Json arguments;
    const char* message;

    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class WatchRefusal : public ScreenTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(WatchRefusal, CapturesNothingAndKeepsTheView) {
    seen({0, 0, 1920, 1080}, {1500, 843});
    const Json before = *view;
    EXPECT_EQ(failure(watch_on, "watch", GetParam().arguments), GetParam().message);
    EXPECT_THAT(fake->captured, IsEmpty());
    EXPECT_EQ(*view, before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, WatchRefusal,
    ::testing::Values(
        RefusedCase{"region_beside_the_monitor", {{"x", 1920}, {"y", 0}, {"dx", 10}, {"dy", 10}},
                    "the region x=1920, y=0, dx=10, dy=10 lies outside your screen (1920x1080) \u2014 pick a region "
                    "inside it, or leave out x, y, dx and dy to see the whole screen"},
        RefusedCase{"region_above_the_monitor", {{"x", 0}, {"y", -50}, {"dx", 10}, {"dy", 50}},
                    "the region x=0, y=-50, dx=10, dy=50 lies outside your screen (1920x1080) \u2014 pick a region "
                    "inside it, or leave out x, y, dx and dy to see the whole screen"},
        RefusedCase{"sizes_beyond_any_integer", {{"x", 9223372036854775807LL}, {"y", 0}, {"dx", 9223372036854775807LL},
                                                 {"dy", 1}},
                    "the region x=9223372036854775807, y=0, dx=9223372036854775807, dy=1 lies outside your screen "
                    "(1920x1080) \u2014 pick a region inside it, or leave out x, y, dx and dy to see the whole screen"},
        RefusedCase{"number_as_text", {{"x", "100"}}, "watch() argument 'x' must be int, not str"},
        RefusedCase{"question_not_text", {{"question", 7}}, "watch() argument 'question' must be str, not int"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Captured as a region, a monitor without a size would be the whole desktop.
TEST_F(ScreenTest, AMonitorWithoutASizeIsNeverCaptured) {
    fake->monitor = {.left = 1920, .top = 0, .width = 0, .height = 0};
    fake->cursor = {{0, 0}};
    const std::string message = "the default monitor reports no size (0x0) \u2014 there is no screen to capture";
    EXPECT_EQ(failure(watch_on, "watch", Json::object()), message);
    EXPECT_EQ(failure(locate_on, "locate", {{"target", "the Save button"}}), message);
    EXPECT_THAT(fake->captured, IsEmpty());
    EXPECT_EQ(*view, Json::object());
}

// ---------------------------------------------------------------- locate

struct LocateCase {
    const char* name;
    os::Rect monitor;
    std::deque<desktop::Point> cursor;
    std::optional<Json> moved_to;  // the centre the cursor is brought to, when it strayed
    const char* cursor_in_image;

    friend void PrintTo(const LocateCase& c, std::ostream* os) { *os << c.name; }
};

class Locate : public ScreenTest, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(Locate, AsksWhereTheTargetIsMeasuredFromTheCursor) {
    const LocateCase& c = GetParam();
    fake->monitor = c.monitor;
    fake->cursor = c.cursor;
    fake->retina = {.width = 1500, .height = 937};
    const MessagePtr request = run(locate_on, "locate", {{"target", "the Save button"}});

    if (c.moved_to) {
        ASSERT_EQ(fake->performed.size(), 1u);
        EXPECT_EQ(fake->performed[0].first, "mouse_move");
        EXPECT_EQ(fake->performed[0].second, *c.moved_to);
    } else {
        EXPECT_THAT(fake->performed, IsEmpty());
    }
    EXPECT_THAT(fake->captured, ElementsAre(c.monitor));
    ASSERT_EQ(fake->paths.size(), 1u);
    EXPECT_THAT(fake->paths[0], MatchesRegex(screenshot_pattern("-locate")));
    expect_request(request, fake->paths[0],
                   "The cursor is at " + std::string(c.cursor_in_image) +
                       " on this screen. Where is 'the Save button'? Return its center coordinates as `x=<N> y=<N>` "
                       "and the distance from the cursor as `dx=<N> dy=<N>`. If you can't find it, say so plainly.");
    EXPECT_EQ(*view, view_json(c.monitor, {.width = 1500, .height = 937}, fake->paths[0]));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Locate,
    ::testing::Values(
        // Scaled by 1500 / 2880: (1440, 900) shows at (750, 468.75), cut to whole pixels.
        LocateCase{"cursor_on_a_retina_monitor", {0, 0, 2880, 1800}, {{1440, 900}}, std::nullopt, "(750, 468)"},
        LocateCase{"small_monitor_is_not_scaled", {0, 0, 1280, 800}, {{1279, 0}}, std::nullopt, "(1279, 0)"},
        LocateCase{"cursor_on_another_monitor_is_brought_to_the_centre", {1920, 0, 1920, 1080}, {{100, 100}, {2880, 540}},
                   Json{{"x", 2880}, {"y", 540}}, "(750, 421)"},
        LocateCase{"centre_of_an_odd_monitor_rounds_down", {0, 0, 1367, 769}, {{-1, 5}, {683, 384}},
                   Json{{"x", 683}, {"y", 384}}, "(683, 384)"},
        LocateCase{"right_edge_is_already_outside", {0, 0, 1920, 1080}, {{1920, 10}, {960, 540}},
                   Json{{"x", 960}, {"y", 540}}, "(750, 421)"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ScreenTest, LocateNeedsATargetBeforeTouchingAnything) {
    fake->cursor = {{5000, 5000}};
    EXPECT_EQ(failure(locate_on, "locate", Json::object()), "target is required");
    EXPECT_EQ(failure(locate_on, "locate", {{"target", ""}}), "target is required");
    EXPECT_THAT(fake->performed, IsEmpty());
    EXPECT_THAT(fake->captured, IsEmpty());
    EXPECT_EQ(*view, Json::object());
}

// ---------------------------------------------------------------- screen

struct StepCase {
    const char* name;
    os::Rect landscape;
    imaging::Size retina;
    Json arguments;  // besides watch_for
    const char* verb;
    Json performed;

    friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

class ScreenStep : public ScreenTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ScreenStep, PerformsTheVerbOnTheDesktopThenLooksAgain) {
    const StepCase& c = GetParam();
    seen(c.landscape, c.retina);
    fake->monitor = c.landscape;
    fake->retina = c.retina;
    Json arguments = c.arguments;
    arguments["watch_for"] = "Did the menu open?";
    const MessagePtr request = run(screen_on, "screen", arguments);

    ASSERT_EQ(fake->performed.size(), 1u);
    EXPECT_EQ(fake->performed[0].first, c.verb);
    EXPECT_EQ(fake->performed[0].second, c.performed);
    // The observation after the action: the whole monitor, her question, a refreshed view.
    EXPECT_THAT(fake->captured, ElementsAre(c.landscape));
    ASSERT_EQ(fake->paths.size(), 1u);
    expect_request(request, fake->paths[0], "Did the menu open?");
    EXPECT_EQ(*view, view_json(c.landscape, c.retina, fake->paths[0]));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenStep,
    ::testing::Values(
        // 2880 x 1800 seen at 1500 x 937.
        StepCase{"retina_click", {0, 0, 2880, 1800}, {1500, 937},
                 {{"action", "mouse_click"}, {"x", 750}, {"y", 468}},
                 "mouse_click", {{"x", 1440}, {"y", 899}}},
        StepCase{"second_monitor_origin", {1920, 0, 1920, 1080}, {1500, 843},
                 {{"action", "mouse_click"}, {"x", 0}, {"y", 0}, {"button", "right"}, {"count", 2}},
                 "mouse_click", {{"x", 1920}, {"y", 0}, {"button", "right"}, {"count", 2}}},
        StepCase{"chord_with_the_desktop_prefix", {0, 0, 2880, 1800}, {1500, 937},
                 {{"action", "desktop.keyboard_tap"}, {"key", "ctrl+s"}},
                 "keyboard_tap", {{"key", "ctrl+s"}}},
        StepCase{"drag_moves_every_coordinate", {0, 0, 2880, 1800}, {1500, 937},
                 {{"action", "mouse_drag"}, {"x_from", 0}, {"y_from", 0}, {"x_to", 1499}, {"y_to", 936}},
                 "mouse_drag", {{"x_from", 0}, {"y_from", 0}, {"x_to", 2878}, {"y_to", 1798}}},
        StepCase{"scroll_deltas_pass_unchanged", {0, 0, 2880, 1800}, {1500, 937},
                 {{"action", "mouse_scroll"}, {"x", 10}, {"y", 10}, {"dx", 400}, {"dy", -3}},
                 "mouse_scroll", {{"x", 19}, {"y", 19}, {"dx", 400}, {"dy", -3}}},
        StepCase{"numbers_as_text", {0, 0, 2880, 1800}, {1500, 937},
                 {{"action", "mouse_move"}, {"x", "750"}, {"y", " +468 "}},
                 "mouse_move", {{"x", 1440}, {"y", 899}}},
        StepCase{"fractions_are_cut", {0, 0, 2880, 1800}, {1500, 937},
                 {{"action", "mouse_move"}, {"x", 750.9}, {"y", 0.4}},
                 "mouse_move", {{"x", 1441}, {"y", 0}}},
        // Not a number: left for the verb to judge.
        StepCase{"non_numeric_x_reaches_the_verb_as_written", {0, 0, 2880, 1800}, {1500, 937},
                 {{"action", "mouse_move"}, {"x", "left"}, {"y", 10}},
                 "mouse_move", {{"x", "left"}, {"y", 19}}},
        StepCase{"typing_has_no_coordinates", {0, 0, 1920, 1080}, {1500, 843},
                 {{"action", "keyboard_submit"}, {"text", "x=5"}},
                 "keyboard_submit", {{"text", "x=5"}}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The views a refusal is tried against.
enum class Seen { nothing, second_monitor, retina_monitor };

struct ScreenRefusalCase {
    const char* name;
    Seen seen;
    Json arguments;
    const char* message;

    friend void PrintTo(const ScreenRefusalCase& c, std::ostream* os) { *os << c.name; }
};

class ScreenRefusal : public ScreenTest, public ::testing::WithParamInterface<ScreenRefusalCase> {};

TEST_P(ScreenRefusal, SendsNothingAndCapturesNothing) {
    const ScreenRefusalCase& c = GetParam();
    if (c.seen == Seen::second_monitor) {
        seen({1920, 0, 1920, 1080}, {1500, 843});
    } else if (c.seen == Seen::retina_monitor) {
        seen({0, 0, 2880, 1800}, {1500, 937});
    }
    EXPECT_EQ(failure(screen_on, "screen", c.arguments), c.message);
    EXPECT_THAT(fake->performed, IsEmpty());
    EXPECT_THAT(fake->captured, IsEmpty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenRefusal,
    ::testing::Values(
        ScreenRefusalCase{"no_action", Seen::second_monitor, {{"watch_for", "q"}}, "action is required"},
        ScreenRefusalCase{"action_not_text", Seen::second_monitor, {{"action", 3}, {"watch_for", "q"}},
                          "screen() argument 'action' must be str, not int"},
        // The question is asked for before the view is consulted.
        ScreenRefusalCase{"empty_watch_for_before_any_view", Seen::nothing, {{"action", "mouse_click"}, {"x", 1}, {"y", 1}},
                          "watch_for is required \u2014 name what your vision should check for after the action"},
        ScreenRefusalCase{"no_view_yet", Seen::nothing, {{"action", "mouse_click"}, {"x", 1}, {"y", 1}, {"watch_for", "q"}},
                          kNoView},
        ScreenRefusalCase{"unknown_action", Seen::second_monitor, {{"action", "click"}, {"x", 1}, {"y", 1}, {"watch_for", "q"}},
                          "unknown action: click"},
        ScreenRefusalCase{"action_folded_as_a_call", Seen::second_monitor, {{"action", "mouse_click(x=10, y=20)"}, {"watch_for", "q"}},
                          "unknown action: mouse_click(x=10, y=20)"},
        ScreenRefusalCase{"other_namespace", Seen::second_monitor, {{"action", "tools.mouse_click"}, {"watch_for", "q"}},
                          "unknown action: tools.mouse_click"},
        ScreenRefusalCase{"right_edge_of_the_second_monitor", Seen::second_monitor,
                          {{"action", "mouse_click"}, {"x", 1500}, {"y", 0}, {"watch_for", "q"}},
                          "x=1500 maps outside your current view (landscape x spans 1920..3840). Take a fresh "
                          "screenshot to refresh what you can address."},
        ScreenRefusalCase{"negative_x", Seen::second_monitor, {{"action", "mouse_move"}, {"x", -1}, {"y", 0}, {"watch_for", "q"}},
                          "x=-1 maps outside your current view (landscape x spans 1920..3840). Take a fresh "
                          "screenshot to refresh what you can address."},
        // The second coordinate is out although the first is in: still nothing moves.
        ScreenRefusalCase{"bottom_edge_after_a_good_x", Seen::retina_monitor,
                          {{"action", "mouse_click"}, {"x", 10}, {"y", 937}, {"watch_for", "q"}},
                          "y=937 maps outside your current view (landscape y spans 0..1800). Take a fresh "
                          "screenshot to refresh what you can address."},
        ScreenRefusalCase{"huge_number", Seen::second_monitor,
                          {{"action", "mouse_move"}, {"x", 0}, {"y", 1000000000000000000LL}, {"watch_for", "q"}},
                          "y=1000000000000000000 maps outside your current view (landscape y spans 0..1080). Take a "
                          "fresh screenshot to refresh what you can address."},
        ScreenRefusalCase{"huge_number_as_text", Seen::second_monitor,
                          {{"action", "mouse_move"}, {"x", "1e300"}, {"y", 0}, {"watch_for", "q"}},
                          "x=1e300 maps outside your current view (landscape x spans 1920..3840). Take a fresh "
                          "screenshot to refresh what you can address."},
        ScreenRefusalCase{"not_a_number_as_text", Seen::second_monitor,
                          {{"action", "mouse_move"}, {"x", "nan"}, {"y", 0}, {"watch_for", "q"}},
                          "x=nan maps outside your current view (landscape x spans 1920..3840). Take a fresh "
                          "screenshot to refresh what you can address."},
        ScreenRefusalCase{"drag_ending_off_view", Seen::second_monitor,
                          {{"action", "mouse_drag"}, {"x_from", 10}, {"y_from", 10}, {"x_to", 1600}, {"y_to", 10},
                           {"watch_for", "q"}},
                          "x_to=1600 maps outside your current view (landscape x spans 1920..3840). Take a fresh "
                          "screenshot to refresh what you can address."}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ScreenTest, AFailingVerbFailsTheStepInItsOwnWordsAndTakesNoCapture) {
    seen({0, 0, 1920, 1080}, {1500, 843});
    fake->perform_failure = "unknown mouse button: 'back'; expected left, right, or middle";
    EXPECT_EQ(failure(screen_on, "screen",
                      {{"action", "mouse_click"}, {"x", 1}, {"y", 1}, {"button", "back"}, {"watch_for", "q"}}),
              "unknown mouse button: 'back'; expected left, right, or middle");
    EXPECT_THAT(fake->captured, IsEmpty());
}

// ---------------------------------------------------------------- one action, one observation

// What memory holds about the last capture when she tries to act again.
enum class Eye { none, unanswered, reported, failed, looking_again };

struct PendingCase {
    const char* name;
    Eye eye;
    bool refused;

    friend void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }
};

class Pending : public ScreenTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(Pending, NoInputWhileTheLastCaptureIsUnseen) {
    const PendingCase& c = GetParam();
    const MessagePtr request = run(watch_on, "watch", Json::object());
    const Media media = *request->media;
    auto report = [&](const char* status) {
        return std::make_shared<ToolResult>("look_at", status, "A desktop.", MessageFields{.media = media});
    };
    remembered = {std::make_shared<Message>(MessageFields{.content = "hi"})};
    switch (c.eye) {
        case Eye::none:
            break;
        case Eye::unanswered:
            remembered.push_back(request);
            break;
        case Eye::reported:
            remembered.insert(remembered.end(), {request, report("ok")});
            break;
        case Eye::failed:
            remembered.insert(remembered.end(), {request, report("error")});
            break;
        case Eye::looking_again:
            // She asked to look at the same image once more; that look is not back yet.
            remembered.insert(remembered.end(), {request, report("ok"), perception_request(media.source, "")});
            break;
    }
    const Json click = {{"action", "mouse_click"}, {"x", 1}, {"y", 1}, {"watch_for", "q"}};
    if (c.refused) {
        EXPECT_EQ(failure(screen_on, "screen", click), kUnseen);
        EXPECT_THAT(fake->performed, IsEmpty());
    } else {
        run(screen_on, "screen", click);
        EXPECT_EQ(fake->performed.size(), 1u);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Pending,
    ::testing::Values(
        // Memory no longer holds it (forgotten at night): it is behind her.
        PendingCase{"request_not_in_memory", Eye::none, false},
        PendingCase{"request_not_yet_perceived", Eye::unanswered, true},
        PendingCase{"eye_reported", Eye::reported, false},
        PendingCase{"eye_could_not_look", Eye::failed, true},
        PendingCase{"looking_at_it_again", Eye::looking_again, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ScreenTest, TwoStepsInOneListActOnlyOnce) {
    seen({0, 0, 1920, 1080}, {1500, 843});
    const Json click = {{"action", "mouse_click"}, {"x", 1}, {"y", 1}, {"watch_for", "q"}};
    remembered.push_back(run(screen_on, "screen", click));  // what the executor keeps of the first step
    EXPECT_EQ(failure(screen_on, "screen", click), kUnseen);
    EXPECT_EQ(fake->performed.size(), 1u);
}

// ---------------------------------------------------------------- through the clock

class ScreenThroughTheClock : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        bus::clear();
        bus::set_loop(&io);
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m"}});
        worker = Worker::create(io.get_executor());
        memory = std::make_shared<Memory>(persona, Catalogue{}, Catalogue{});
        living = make_living(persona, worker, memory);
    }

    void TearDown() override {
        orvanta::testing::run_coro(io, worker->stop());
        bus::clear();
        HomeTest::TearDown();
    }

    // Runs one capability call as the executor does; the result memory kept for it.
    std::shared_ptr<ToolResult> execute(Json item) {
        orvanta::testing::run_coro(io, clock::execute(living, std::move(item)));
        return std::dynamic_pointer_cast<ToolResult>(memory->messages().back());
    }

    boost::asio::io_context io;
    std::shared_ptr<Persona> persona;
    std::shared_ptr<Worker> worker;
    std::shared_ptr<Memory> memory;
    std::shared_ptr<Living> living;
};

TEST_F(ScreenThroughTheClock, RefusalsAndCaptureFailuresAreErrorResultsSheReads) {
    const Json click = {{"action", "mouse_click"}, {"x", 1}, {"y", 1}, {"watch_for", "q"}};
    std::shared_ptr<ToolResult> result = execute({{"tools.screen", click}});
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->tool, "screen");
    EXPECT_EQ(result->status, "error");
    EXPECT_EQ(result->result, kNoView);

    // This machine has no desktop to capture: the failure is hers to read, in the capture service's words.
    result = execute({{"tools.watch", Json::object()}});
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->tool, "watch");
    EXPECT_EQ(result->status, "error");
    EXPECT_FALSE(result->result.empty());

    // A capture she has not seen yet, as a watch leaves it: the clock hands the step her memory.
    const std::string capture = (paths::screenshots(persona->id) / "20260501090000.png").string();
    *living->view = view_json({0, 0, 1920, 1080}, {1500, 843}, capture);
    memory->remember(perception_request(capture, std::string(SCAN), false));
    result = execute({{"tools.screen", click}});
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, "error");
    EXPECT_EQ(result->result, kUnseen);
}

}  // namespace
}  // namespace orvanta::abilities
