#include "platform/screen_capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"
#include "support/file_text.hpp"
#include "support/portal_double.hpp"
#include "support/run_coro.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_images.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::LinuxOutput;
using os::Rect;
using testing::Quadrant;
using testing::run_coro;
using testing::shows;

// ---------------------------------------------------------------------------------------------------------------
// xrandr text

struct XrandrCase {
    std::string name;
    std::string text;
    std::vector<LinuxOutput> expected;
};

class XrandrText : public ::testing::TestWithParam<XrandrCase> {};

TEST_P(XrandrText, YieldsTheConnectedOutputsWithAMode) {
    EXPECT_EQ(os::detail::parse_xrandr(GetParam().text), GetParam().expected);
}

const char* const kTwoMonitors =
    "Screen 0: minimum 8 x 8, current 4480 x 1440, maximum 32767 x 32767\n"
    "eDP-1 connected 1920x1080+2560+360 (normal left inverted right x axis y axis) 309mm x 174mm\n"
    "   1920x1080     60.01*+  59.93\n"
    "DP-1 connected primary 2560x1440+0+0 (normal left inverted) 597mm x 336mm\n"
    "   2560x1440     59.95*+\n"
    "HDMI-1 disconnected (normal left inverted right x axis y axis)\n";

INSTANTIATE_TEST_SUITE_P(
    Outputs, XrandrText,
    ::testing::Values(
        XrandrCase{"primary_line",
                   "DP-1 connected primary 2560x1440+0+0 (normal left inverted) 597mm x 336mm\n",
                   {{.name = "DP-1", .primary = true, .width = 2560, .height = 1440}}},
        XrandrCase{"disconnected_line", "HDMI-1 disconnected (normal left inverted right x axis y axis)\n", {}},
        XrandrCase{"two_monitors_in_listed_order",
                   kTwoMonitors,
                   {{.name = "eDP-1", .width = 1920, .height = 1080, .left = 2560, .top = 360},
                    {.name = "DP-1", .primary = true, .width = 2560, .height = 1440}}},
        // Connected but switched off: no mode, no position.
        XrandrCase{"connected_without_mode", "DP-2 connected (normal left inverted right x axis y axis)\n", {}},
        XrandrCase{"no_connected_output",
                   "Screen 0: minimum 8 x 8, current 0 x 0, maximum 32767 x 32767\n"
                   "DP-1 disconnected (normal left inverted right x axis y axis)\n",
                   {}},
        XrandrCase{"carriage_returns_and_no_final_newline",
                   "screen connected 1280x800+0+0 0mm x 0mm\r\n   1280x800 0.00*\r",
                   {{.name = "screen", .width = 1280, .height = 800}}},
        XrandrCase{"size_past_any_integer", "DP-1 connected 99999999999x1080+0+0\n", {}},
        XrandrCase{"no_area", "DP-1 connected primary 25414x0+600+0\nDP-2 connected 0x1080+0+0\n", {}},
        XrandrCase{"empty_text", "", {}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------------
// kscreen-doctor -j

struct KscreenCase {
    std::string name;
    std::string json;
    std::vector<LinuxOutput> expected;
};

class KscreenJson : public ::testing::TestWithParam<KscreenCase> {};

TEST_P(KscreenJson, YieldsTheEnabledOutputsAtLogicalSize) {
    EXPECT_EQ(os::detail::parse_kscreen(GetParam().json), GetParam().expected);
}

// Recorded from a KDE Plasma 5 session (trimmed): a 4K panel at 150 % beside a 1080p monitor.
const char* const kPlasmaTwoOutputs = R"({"outputs": [
  {"id": 1, "name": "eDP-1", "enabled": true, "connected": true, "primary": true, "priority": 1, "scale": 1.5,
   "currentModeId": "2", "pos": {"x": 0, "y": 0},
   "modes": [{"id": "1", "name": "1920x1080@60", "size": {"width": 1920, "height": 1080}},
             {"id": "2", "name": "3840x2160@60", "size": {"width": 3840, "height": 2160}}],
   "size": {"width": 3840, "height": 2160}},
  {"id": 2, "name": "HDMI-A-1", "enabled": true, "connected": true, "primary": false, "priority": 2, "scale": 1,
   "currentModeId": "7", "pos": {"x": 2560, "y": 0},
   "modes": [{"id": "7", "name": "1920x1080@60", "size": {"width": 1920, "height": 1080}}]},
  {"id": 3, "name": "DP-1", "enabled": false, "connected": false, "currentModeId": "", "modes": []}
]})";

INSTANTIATE_TEST_SUITE_P(
    Outputs, KscreenJson,
    ::testing::Values(
        KscreenCase{"plasma_two_outputs_scaled_panel",
                    kPlasmaTwoOutputs,
                    {{.name = "eDP-1", .primary = true, .priority = 1, .width = 2560, .height = 1440, .scale = 1.5},
                     {.name = "HDMI-A-1", .priority = 2, .width = 1920, .height = 1080, .left = 2560}}},
        KscreenCase{"current_mode_size_wins_over_modes",
                    R"({"outputs": [{"name": "A", "enabled": true, "currentModeSize": {"width": 1600, "height": 900},
                        "currentModeId": "1", "modes": [{"id": "1", "size": {"width": 800, "height": 600}}]}]})",
                    {{.name = "A", .width = 1600, .height = 900}}},
        KscreenCase{"scale_zero_or_missing_counts_as_one",
                    R"({"outputs": [{"name": "A", "enabled": true, "scale": 0, "pos": {"x": 10, "y": 20},
                                     "currentModeSize": {"width": 1024, "height": 768}},
                                    {"name": "B", "enabled": true, "currentModeSize": {"width": 800, "height": 600}}]})",
                    {{.name = "A", .width = 1024, .height = 768, .left = 10, .top = 20},
                     {.name = "B", .width = 800, .height = 600}}},
        KscreenCase{"scaled_size_truncates",
                    R"({"outputs": [{"name": "A", "enabled": true, "scale": 1.25,
                                     "currentModeSize": {"width": 2561, "height": 1439}}]})",
                    {{.name = "A", .width = 2048, .height = 1151, .scale = 1.25}}},
        KscreenCase{"numeric_mode_ids_match_their_text",
                    R"({"outputs": [{"name": "A", "enabled": true, "currentModeId": 3,
                                     "modes": [{"id": "3", "size": {"width": 640, "height": 480}}]}]})",
                    {{.name = "A", .width = 640, .height = 480}}},
        KscreenCase{"output_without_a_size_is_skipped",
                    R"({"outputs": [{"name": "A", "enabled": true, "currentModeId": "9", "modes": []},
                                    {"name": "B", "enabled": true, "currentModeSize": {"width": 800}}]})",
                    {}},
        KscreenCase{"ill_typed_fields_are_skipped_not_trusted",
                    R"({"outputs": [7, "x", {"name": 5, "enabled": "yes", "currentModeSize": {"width": 1, "height": 1}},
                                    {"name": "A", "enabled": true, "primary": "yes", "priority": "high",
                                     "pos": {"x": 1e300, "y": "far"}, "scale": -2,
                                     "currentModeSize": {"width": 1e300, "height": 768}},
                                    {"name": "B", "enabled": true, "pos": {"x": 1e300, "y": "far"}, "scale": -2,
                                     "currentModeSize": {"width": 1024, "height": 768}}]})",
                    {{.name = "B", .width = 1024, .height = 768}}},
        KscreenCase{"no_outputs_member", R"({"screen": {}})", {}}, KscreenCase{"not_an_object", "[1, 2, 3]", {}}),
    [](const auto& info) { return info.param.name; });

TEST(KscreenJsonGarbage, TextThatIsNoJsonIsAFailure) {
    for (const char* text : {"", "kscreen-doctor: could not connect", "{\"outputs\": [", "\xff\xfe{}"}) {
        EXPECT_THROW(os::detail::parse_kscreen(text), std::runtime_error) << text;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Default monitor and desktop size

struct MonitorCase {
    std::string name;
    std::vector<LinuxOutput> outputs;
    std::optional<Rect> expected;
};

class DefaultMonitor : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(DefaultMonitor, PicksPrimaryThenPriorityThenListedOrder) {
    EXPECT_EQ(os::detail::default_monitor_of(GetParam().outputs), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DefaultMonitor,
    ::testing::Values(MonitorCase{"no_outputs", {}, std::nullopt},
                      MonitorCase{"lower_priority_number_first",
                                  {{.name = "A", .priority = 2, .width = 100, .height = 100},
                                   {.name = "B", .priority = 1, .width = 200, .height = 150, .left = 100}},
                                  Rect{100, 0, 200, 150}},
                      MonitorCase{
                          "primary_beats_priority",
                          {{.name = "A", .priority = 1, .width = 100, .height = 100},
                           {.name = "B", .primary = true, .priority = 5, .width = 300, .height = 200, .top = 40}},
                          Rect{0, 40, 300, 200}},
                      MonitorCase{"absent_priority_counts_as_999",
                                  {{.name = "A", .width = 100, .height = 100},
                                   {.name = "B", .priority = 998, .width = 50, .height = 50, .left = 100}},
                                  Rect{100, 0, 50, 50}},
                      MonitorCase{"listed_order_among_equals",
                                  {{.name = "A", .width = 100, .height = 100, .left = 7},
                                   {.name = "B", .width = 50, .height = 50, .left = 100}},
                                  Rect{7, 0, 100, 100}}),
    [](const auto& info) { return info.param.name; });

TEST(DesktopSize, IsTheFarthestRightAndBottomEdge) {
    EXPECT_EQ(os::detail::desktop_size({}), std::nullopt);
    EXPECT_EQ(os::detail::desktop_size(os::detail::parse_xrandr(kTwoMonitors)), (imaging::Size{4480, 1440}));
    const std::vector<LinuxOutput> far{{.name = "A", .width = INT_MAX, .height = 10, .left = INT_MAX}};
    EXPECT_EQ(os::detail::desktop_size(far), std::nullopt);
}

// ---------------------------------------------------------------------------------------------------------------
// Portal request path, file URIs and regions

TEST(PortalRequestPath, IsMadeFromTheUniqueNameAndToken) {
    EXPECT_EQ(os::detail::portal_request_path(":1.42", "0123abcd"),
              "/org/freedesktop/portal/desktop/request/1_42/0123abcd");
    EXPECT_EQ(os::detail::portal_request_path(":1.2.3", "t"), "/org/freedesktop/portal/desktop/request/1_2_3/t");
}

struct UriCase {
    std::string name;
    std::string uri;
    std::optional<std::string> path;
};

class FileUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(FileUri, DecodesLocalFilesOnly) {
    const std::optional<fs::path> got = os::detail::file_uri_path(GetParam().uri);
    if (GetParam().path) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->string(), *GetParam().path);
    } else {
        EXPECT_FALSE(got.has_value()) << got->string();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Uris, FileUri,
    ::testing::Values(UriCase{"plain", "file:///home/ann/Pictures/Screenshot.png", "/home/ann/Pictures/Screenshot.png"},
                      UriCase{"escaped_space_and_utf8", "file:///tmp/Screen%20shot%20%C3%A9t%C3%A9.png",
                              "/tmp/Screen shot \xC3\xA9t\xC3\xA9.png"},
                      UriCase{"localhost_authority", "file://localhost/tmp/a.png", "/tmp/a.png"},
                      UriCase{"scheme_in_capitals", "FILE:///tmp/a.png", "/tmp/a.png"},
                      UriCase{"query_dropped", "file:///tmp/a.png?x=1", "/tmp/a.png"},
                      UriCase{"remote_host", "file://server/share/a.png", std::nullopt},
                      UriCase{"web_address", "https://example.com/a.png", std::nullopt},
                      UriCase{"no_scheme", "/tmp/a.png", std::nullopt},
                      UriCase{"encoded_nul", "file:///tmp/a.png%00.txt", std::nullopt},
                      UriCase{"broken_escape", "file:///tmp/a%2", std::nullopt},
                      UriCase{"non_hex_escape", "file:///tmp/a%zz.png", std::nullopt},
                      UriCase{"empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct RegionCase {
    std::string name;
    Rect region;
    bool fine;
};

class Region : public ::testing::TestWithParam<RegionCase> {};

TEST_P(Region, IsCheckedBeforeAnyCapture) {
    EXPECT_EQ(!os::detail::region_problem(GetParam().region).has_value(), GetParam().fine);
}

INSTANTIATE_TEST_SUITE_P(Regions, Region,
                         ::testing::Values(RegionCase{"whole_desktop", {0, 0, 0, 0}, true},
                                           RegionCase{"ordinary", {100, 50, 800, 600}, true},
                                           RegionCase{"position_only", {10, 10, 0, 0}, false},
                                           RegionCase{"negative_width", {0, 0, -800, 600}, false},
                                           RegionCase{"negative_left", {-1, 0, 10, 10}, false},
                                           RegionCase{"past_any_integer", {10, 0, INT_MAX, 10}, false},
                                           RegionCase{"huge_but_representable", {0, 0, INT_MAX, INT_MAX}, true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------------
// The geometry programs, run for real: stand-ins on PATH, and xrandr against a real X server

// A directory of stand-in programs put in front of (or instead of) the search path.
class FakePrograms {
public:
    void add(const std::string& name, const std::string& script) {
        const fs::path path = dir_.path() / name;
        testing::spit(path, "#!/bin/sh\n" + script);
        fs::permissions(path, fs::perms::owner_all);
    }
    // PATH holding only the stand-ins, so the real programs are out of sight.
    std::string alone() const { return dir_.path().string(); }
    // PATH with the stand-ins first.
    std::string first() const {
        const char* path = std::getenv("PATH");
        return dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
    }

private:
    testing::ScratchDir dir_{"fake-programs"};
};

// A script body printing `text` with the shell's own printf, so it runs with nothing else on the search path.
std::string print(const std::string& text) { return "printf '%s\\n' '" + text + "'\n"; }

class GeometryPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        logger::default_media([this](const logger::LogMessage& message) {
            if (message.level == logger::Level::debug) {
                logged.push_back(message.title);
            }
        });
    }
    void TearDown() override { logger::default_media({}); }

    std::vector<std::string> logged;  // titles of the debug lines
    boost::asio::io_context io;
    FakePrograms programs;
    std::vector<LinuxOutput> outputs() { return run_coro(io, os::linux_outputs()); }
    Rect monitor() { return run_coro(io, os::default_monitor()); }
};

TEST_F(GeometryPrograms, XrandrAnswersFirst) {
    programs.add("xrandr", print(kTwoMonitors));
    programs.add("kscreen-doctor", print(kPlasmaTwoOutputs));
    const testing::ScopedEnv path("PATH", programs.alone());
    EXPECT_EQ(outputs(), os::detail::parse_xrandr(kTwoMonitors));
    EXPECT_EQ(monitor(), (Rect{0, 0, 2560, 1440}));
}

TEST_F(GeometryPrograms, KscreenDoctorAnswersWhenXrandrGivesNothing) {
    const std::vector<std::pair<std::string, std::string>> xrandr_cases = {
        {"missing", ""},
        {"no connected output", print("DP-1 disconnected (normal left inverted right x axis y axis)")},
        {"failing", "echo \"Can't open display\" >&2\nexit 1\n"}};
    programs.add("kscreen-doctor", "[ \"$1\" = -j ] || exit 2\n" + print(kPlasmaTwoOutputs));
    for (const auto& [name, script] : xrandr_cases) {
        if (!script.empty()) {
            programs.add("xrandr", script);
        }
        const testing::ScopedEnv path("PATH", programs.alone());
        logged.clear();
        EXPECT_EQ(outputs(), os::detail::parse_kscreen(kPlasmaTwoOutputs)) << name;
        EXPECT_EQ(monitor(), (Rect{0, 0, 2560, 1440})) << name;
        // Only a program that fails is a failure worth a line; one with nothing to report is not.
        const std::vector<std::string> expected =
            name == "failing" ? std::vector<std::string>(2, "xrandr probe failed") : std::vector<std::string>{};
        EXPECT_EQ(logged, expected) << name;
    }
}

TEST_F(GeometryPrograms, AHungProgramIsAbandonedAfterTwoSeconds) {
    programs.add("xrandr", "exec sleep 30\n");
    programs.add("kscreen-doctor", print(kPlasmaTwoOutputs));
    const testing::ScopedEnv path("PATH", programs.first());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outputs().size(), 2U);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
}

TEST_F(GeometryPrograms, NoDisplayInformationFailsTheDefaultMonitor) {
    const std::vector<std::pair<std::string, std::string>> kscreen_cases = {
        {"garbage", print("this is not json")}, {"no outputs", print(R"({"outputs": []})")}, {"failing", "exit 3\n"}};
    programs.add("xrandr", "exit 1\n");
    for (const auto& [name, script] : kscreen_cases) {
        programs.add("kscreen-doctor", script);
        const testing::ScopedEnv path("PATH", programs.alone());
        logged.clear();
        EXPECT_TRUE(outputs().empty()) << name;
        const std::vector<std::string> expected =
            name == "no outputs" ? std::vector<std::string>{"xrandr probe failed"}
                                 : std::vector<std::string>{"xrandr probe failed", "kscreen-doctor probe failed"};
        EXPECT_EQ(logged, expected) << name;
        try {
            monitor();
            ADD_FAILURE() << name << ": a default monitor without display information";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "default_monitor: no display info from xrandr or kscreen-doctor") << name;
        }
    }
    const testing::ScopedEnv nothing("PATH", (fs::path(programs.alone()) / "empty").string());
    EXPECT_TRUE(outputs().empty());
}

TEST(XrandrOnXvfb, ReportsTheServersScreenAsTheDefaultMonitor) {
    if (!testing::on_path("Xvfb") || !testing::on_path("xrandr")) {
        GTEST_SKIP() << "Xvfb or xrandr is not installed (the set-up script installs xvfb and x11-xserver-utils)";
    }
    const testing::Xvfb server(1280, 800);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const testing::ScopedEnv display("DISPLAY", server.display());
    boost::asio::io_context io;
    const std::vector<LinuxOutput> outputs = run_coro(io, os::linux_outputs());
    ASSERT_EQ(outputs.size(), 1U);
    EXPECT_EQ(outputs[0].width, 1280);
    EXPECT_EQ(outputs[0].height, 800);
    EXPECT_EQ(outputs[0].scale, 1.0);
    EXPECT_EQ(run_coro(io, os::default_monitor()), (Rect{0, 0, 1280, 800}));
}

// ---------------------------------------------------------------------------------------------------------------
// Capture through the desktop portal

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

class PortalCapture : public ::testing::Test {
protected:
    void SetUp() override {
        portal.emplace();
        bus.set("DBUS_SESSION_BUS_ADDRESS", portal->address());
        // The desktop's geometry: one 1280x800 monitor, whatever this machine has.
        programs.add("xrandr", print("screen connected primary 1280x800+0+0 0mm x 0mm"));
        bus.set("PATH", programs.alone());
    }

    // The capture's message, or the failure's text prefixed with "failed: ".
    std::string capture(Rect region, const std::string& path) {
        try {
            return run_coro(io, os::screenshot(region, path));
        } catch (const std::runtime_error& failure) {
            return std::string("failed: ") + failure.what();
        }
    }

    boost::asio::io_context io;
    testing::ScratchDir dir{"capture"};
    FakePrograms programs;
    std::optional<testing::PortalDouble> portal;
    testing::ScopedEnv bus;
};

TEST_F(PortalCapture, WholeDesktopAtLogicalSizeWithTheHandshakeThePortalExpects) {
    const fs::path shot = dir.path() / "portal" / "Screenshot.png";
    fs::create_directories(shot.parent_path());
    testing::write_quadrants(shot, 1280, 800);
    portal->answer_file(shot);
    const fs::path out = dir.path() / "out.png";

    EXPECT_EQ(capture({}, out.string()), "Screenshot saved to " + out.string());
    EXPECT_EQ(imaging::size_of(out), (imaging::Size{1280, 800}));
    EXPECT_TRUE(shows(out, 100, 100, Quadrant::top_left));
    EXPECT_TRUE(shows(out, 1200, 700, Quadrant::bottom_right));
    EXPECT_FALSE(fs::exists(shot)) << "the portal's own file stays behind once copied";
    // The first capture set up the loop's own descriptors; a second must leave none behind.
    testing::write_quadrants(shot, 1280, 800);
    const std::size_t descriptors = open_descriptors();
    EXPECT_EQ(capture({}, out.string()), "Screenshot saved to " + out.string());
    EXPECT_EQ(open_descriptors(), descriptors) << "the bus connection was left open";

    const std::vector<testing::PortalCall> calls = portal->calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_NE(calls[0].handle_token, calls[1].handle_token);
    EXPECT_EQ(calls[0].parent_window, "");
    EXPECT_EQ(calls[0].interactive, false);
    ASSERT_TRUE(calls[0].handle_token.has_value());
    EXPECT_EQ(calls[0].handle_token->size(), 32U);
    EXPECT_EQ(calls[0].handle_token->find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
}

TEST_F(PortalCapture, HighDensityCaptureIsScaledToLogicalSizeBeforeTheRegionIsCut) {
    // Twice the logical size, as a 2x display captures; a name that needs escaping in the URI.
    const fs::path shot = dir.path() / "Screen shot 2x.png";
    testing::write_quadrants(shot, 2560, 1600);
    portal->answer_file(shot);
    const fs::path out = dir.path() / "region.png";

    EXPECT_EQ(capture({100, 50, 800, 600}, out.string()), "Screenshot saved to " + out.string());
    EXPECT_EQ(imaging::size_of(out), (imaging::Size{800, 600}));
    // The region spans the logical middle (640, 400): all four quadrants show. Cut before scaling, it would lie
    // wholly inside the top-left quadrant of the device pixels.
    EXPECT_TRUE(shows(out, 10, 10, Quadrant::top_left));
    EXPECT_TRUE(shows(out, 790, 10, Quadrant::top_right));
    EXPECT_TRUE(shows(out, 10, 590, Quadrant::bottom_left));
    EXPECT_TRUE(shows(out, 790, 590, Quadrant::bottom_right));
}

TEST_F(PortalCapture, WithoutAPathTheCaptureGoesToANewTemporaryPng) {
    const fs::path temporary = dir.path() / "tmp";
    fs::create_directories(temporary);
    const testing::ScopedEnv tmpdir("TMPDIR", temporary.string());
    const fs::path shot = dir.path() / "shot.png";
    testing::write_quadrants(shot, 1280, 800);
    portal->answer_file(shot);
    const std::string message = capture({0, 0, 640, 400}, "");
    const std::string prefix = "Screenshot saved to ";
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    const fs::path out = message.substr(prefix.size());
    EXPECT_EQ(out.parent_path(), temporary);
    EXPECT_EQ(out.extension(), ".png");
    EXPECT_TRUE(testing::is_png_file(out));
    EXPECT_EQ(imaging::size_of(out), (imaging::Size{640, 400}));
    EXPECT_TRUE(shows(out, 320, 200, Quadrant::top_left));
    fs::remove(out);

    // A failed capture leaves no temporary file behind.
    portal->refuse(1);
    EXPECT_EQ(capture({}, ""), "failed: xdg-desktop-portal denied or cancelled the screenshot (response=1)");
    EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(PortalCapture, PortalFailuresReachTheCallerInWords) {
    const fs::path not_png = dir.path() / "notes.png";
    testing::spit(not_png, "these are notes, not pixels\n");
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"refused", [&] { portal->refuse(1); }, "xdg-desktop-portal denied or cancelled the screenshot (response=1)"},
        {"cancelled", [&] { portal->refuse(2); }, "xdg-desktop-portal denied or cancelled the screenshot (response=2)"},
        {"web address", [&] { portal->answer_uri("https://example.com/shot.png"); },
         "xdg-desktop-portal answered https://example.com/shot.png, which is not a local file"},
        {"not an image", [&] { portal->answer_file(not_png); },
         "xdg-desktop-portal gave a file that is not a usable image: " + not_png.string() +
             " is not a PNG or JPEG image"},
        {"vanished file", [&] { portal->answer_file(dir.path() / "gone.png"); },
         "xdg-desktop-portal gave a file that is not a usable image: no image file at " +
             (dir.path() / "gone.png").string()},
    };
    const fs::path out = dir.path() / "out.png";
    std::optional<std::size_t> descriptors;
    for (const Case& c : cases) {
        c.script();
        EXPECT_EQ(capture({}, out.string()), "failed: " + c.expected) << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        // Counted from the end of the first case, once the loop has set up its own descriptors.
        if (!descriptors) {
            descriptors = open_descriptors();
        }
    }
    EXPECT_EQ(open_descriptors(), descriptors) << "a failed capture left its bus connection open";
}

TEST_F(PortalCapture, ABadRegionFailsClearly) {
    const fs::path shot = dir.path() / "shot.png";
    testing::write_quadrants(shot, 1280, 800);
    portal->answer_file(shot);
    const fs::path out = dir.path() / "out.png";
    // Refused before the portal is asked.
    EXPECT_EQ(capture({0, 0, -800, 600}, out.string()),
              "failed: a screenshot region needs a width and height of at least 1, not -800x600");
    EXPECT_EQ(capture({10, 10, INT_MAX, 10}, out.string()),
              "failed: the screenshot region 10,10 2147483647x10 is larger than any desktop");
    EXPECT_TRUE(portal->calls().empty());
    // Known to be too large only once the desktop's size is.
    EXPECT_EQ(capture({1000, 0, 400, 300}, out.string()),
              "failed: the region 1000,0 400x300 reaches outside the 1280x800 desktop");
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(PortalCapture, AnUnreachableBusFailsAtOnce) {
    const testing::ScopedEnv gone("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    const std::string message = capture({}, (dir.path() / "out.png").string());
    EXPECT_TRUE(message.starts_with("failed: xdg-desktop-portal screenshot: cannot connect to the session bus"))
        << message;
}

TEST_F(PortalCapture, CancellingTheWaitEndsItAndClosesTheBus) {
    const fs::path out = dir.path() / "out.png";
    portal->refuse(1);
    capture({}, out.string());  // sets up the loop's own descriptors
    const std::size_t descriptors = open_descriptors();

    portal->never_answer();
    boost::asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool ended = false;
    boost::asio::co_spawn(io, os::screenshot({}, out.string()),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string) {
                              failure = e;
                              ended = true;
                          }));
    boost::asio::steady_timer soon(io, 200ms);
    soon.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
    const auto started = std::chrono::steady_clock::now();
    io.restart();
    run_loop(io);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(is_cancellation(failure)) << failure_text(failure);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(open_descriptors(), descriptors) << "the cancelled capture left its bus connection open";
}

TEST_F(PortalCapture, APortalThatNeverAnswersTimesOut) {
    const testing::ScopedEnv timeout("SCREENSHOT_PORTAL_TIMEOUT", "1");
    if (settings().screenshot_portal_timeout != 1) {
        GTEST_SKIP() << "the settings were read before this test; run it in a process of its own (ctest does)";
    }
    portal->never_answer();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(capture({}, (dir.path() / "out.png").string()),
              "failed: xdg-desktop-portal did not answer the screenshot request within 1 seconds");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(portal->calls().size(), 1U);
}

}  // namespace
}  // namespace orvanta
