// Desktop input: key names, argument checks, the events each verb sends, clipboard typing, the desktop size and
// the pointer position. The event tests read the events back from the kernel's evdev nodes when /dev/uinput is
// writable (the nodes are grabbed, so nothing reaches the real desktop); elsewhere a device double records them.

#include "platform/desktop_input.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_keys.hpp"
#include "platform/uinput_device.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/xvfb.hpp"
#include "x_pointer.hpp"

namespace orvanta::desktop {

// Failures name positions and sizes by their values.
void PrintTo(const Point& point, std::ostream* out) { *out << "(" << point.x << ", " << point.y << ")"; }

namespace uinput {
void PrintTo(const Size& size, std::ostream* out) { *out << size.width << " x " << size.height; }
}  // namespace uinput

namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

using Events = std::vector<std::string>;

// Events as "NAME value" (a synchronisation report as "SYN"), named for the codes the verbs use.
std::string event_text(const input_event& event) {
    static const std::map<std::pair<int, int>, std::string_view> names{
        {{EV_ABS, ABS_X}, "ABS_X"},
        {{EV_ABS, ABS_Y}, "ABS_Y"},
        {{EV_REL, REL_WHEEL}, "REL_WHEEL"},
        {{EV_REL, REL_HWHEEL}, "REL_HWHEEL"},
        {{EV_KEY, BTN_LEFT}, "BTN_LEFT"},
        {{EV_KEY, BTN_RIGHT}, "BTN_RIGHT"},
        {{EV_KEY, BTN_MIDDLE}, "BTN_MIDDLE"},
        {{EV_KEY, KEY_LEFTCTRL}, "KEY_LEFTCTRL"},
        {{EV_KEY, KEY_LEFTSHIFT}, "KEY_LEFTSHIFT"},
        {{EV_KEY, KEY_ENTER}, "KEY_ENTER"},
        {{EV_KEY, KEY_A}, "KEY_A"},
        {{EV_KEY, KEY_H}, "KEY_H"},
        {{EV_KEY, KEY_I}, "KEY_I"},
        {{EV_KEY, KEY_K}, "KEY_K"},
        {{EV_KEY, KEY_O}, "KEY_O"},
        {{EV_KEY, KEY_T}, "KEY_T"},
        {{EV_KEY, KEY_V}, "KEY_V"},
        {{EV_KEY, KEY_1}, "KEY_1"},
    };
    if (event.type == EV_SYN && event.code == SYN_REPORT) {
        return "SYN";
    }
    const auto found = names.find({event.type, event.code});
    const std::string name =
        found != names.end() ? std::string(found->second) : fmt::format("type{}:code{}", event.type, event.code);
    return fmt::format("{} {}", name, event.value);
}

// ---------------------------------------------------------------------------
// The device double: records the set-up calls and the events of every device made through it.

struct DeviceLog {
    std::string name;
    Events setup;
    std::vector<input_event> events;
    std::size_t taken = 0;
};

class RecordingHandle final : public uinput::Handle {
public:
    explicit RecordingHandle(std::shared_ptr<DeviceLog> log) : log_(std::move(log)) {}
    void enable(unsigned long request, int code) override {
        static const std::map<unsigned long, std::string_view> requests{
            {UI_SET_EVBIT, "UI_SET_EVBIT"},   {UI_SET_KEYBIT, "UI_SET_KEYBIT"},   {UI_SET_ABSBIT, "UI_SET_ABSBIT"},
            {UI_SET_RELBIT, "UI_SET_RELBIT"}, {UI_SET_PROPBIT, "UI_SET_PROPBIT"},
        };
        log_->setup.push_back(fmt::format("{} {}", requests.at(request), code));
    }
    void setup_axis(const uinput_abs_setup& axis) override {
        log_->setup.push_back(fmt::format("UI_ABS_SETUP {} {}..{} value {} fuzz {} flat {} resolution {}", axis.code,
                                          axis.absinfo.minimum, axis.absinfo.maximum, axis.absinfo.value,
                                          axis.absinfo.fuzz, axis.absinfo.flat, axis.absinfo.resolution));
    }
    void setup(const uinput_setup& device) override {
        log_->name = device.name;
        log_->setup.push_back(fmt::format("UI_DEV_SETUP {}", device.name));
    }
    void create() override { log_->setup.push_back("UI_DEV_CREATE"); }
    void write(std::span<const input_event> events) override {
        log_->events.insert(log_->events.end(), events.begin(), events.end());
    }

private:
    std::shared_ptr<DeviceLog> log_;
};

// Where the tests read the devices' events back from.
class EventSource {
public:
    virtual ~EventSource() = default;
    // The events the device sent since the last call.
    virtual Events take(std::string_view device) = 0;
    // What `sent` looks like when read back through this source.
    virtual Events as_read(std::string_view device, const Events& sent) = 0;
};

class Recorder final : public EventSource {
public:
    uinput::Opener opener() {
        return [this] {
            logs_.push_back(std::make_shared<DeviceLog>());
            return std::make_unique<RecordingHandle>(logs_.back());
        };
    }
    const DeviceLog* device(std::string_view name) const {
        for (const auto& log : logs_) {
            if (log->name == name) {
                return log.get();
            }
        }
        return nullptr;
    }
    Events take(std::string_view name) override {
        Events taken;
        for (const auto& log : logs_) {
            if (log->name == name) {
                for (; log->taken < log->events.size(); ++log->taken) {
                    taken.push_back(event_text(log->events[log->taken]));
                }
            }
        }
        return taken;
    }
    Events as_read(std::string_view, const Events& sent) override { return sent; }

private:
    std::vector<std::shared_ptr<DeviceLog>> logs_;
};

// The kernel's evdev node of each device, grabbed so that the events reach this test alone.
class KernelReader final : public EventSource {
public:
    KernelReader() {
        for (const std::string_view name : {uinput::kPointerName, uinput::kKeyboardName}) {
            nodes_[std::string(name)] = open_node(name);
        }
    }
    ~KernelReader() override {
        for (const auto& [name, fd] : nodes_) {
            ::close(fd);
        }
    }
    Events take(std::string_view name) override {
        const int fd = nodes_.at(std::string(name));
        Events taken;
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, 100) > 0) {
            input_event event{};
            while (::read(fd, &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event))) {
                taken.push_back(event_text(event));
            }
        }
        return taken;
    }
    // The input core drops values that did not change and reports with nothing in them.
    Events as_read(std::string_view device, const Events& sent) override {
        auto& state = state_[std::string(device)];
        Events read;
        bool pending = false;
        for (const auto& event : sent) {
            if (event == "SYN") {
                if (pending) {
                    read.push_back(event);
                }
                pending = false;
                continue;
            }
            const auto space = event.find(' ');
            const std::string name = event.substr(0, space);
            const int value = std::stoi(event.substr(space + 1));
            const bool relative = name.starts_with("REL_");
            if (!relative && state[name] == value) {
                continue;
            }
            state[name] = value;
            read.push_back(event);
            pending = true;
        }
        return read;
    }

private:
    static int open_node(std::string_view name) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            for (const auto& entry : fs::directory_iterator("/dev/input")) {
                if (!entry.path().filename().string().starts_with("event")) {
                    continue;
                }
                const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                char found[256] = {};
                if (fd >= 0 && ::ioctl(fd, EVIOCGNAME(sizeof(found) - 1), found) >= 0 && name == found &&
                    ::ioctl(fd, EVIOCGRAB, 1) == 0) {
                    return fd;
                }
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error(fmt::format("no evdev node named {}", name));
    }

    std::map<std::string, int> nodes_;
    std::map<std::string, std::map<std::string, int>> state_;
};

bool uinput_writable() { return ::access(uinput::kDevicePath, W_OK) == 0; }

// A directory of stand-in programs, first and alone on the search path.
class FakePrograms {
public:
    FakePrograms() : env_("PATH", scratch_.path().string()) {}
    const fs::path& dir() const { return scratch_.path(); }
    void add(const std::string& name, std::string_view script) {
        const fs::path path = scratch_.path() / name;
        orvanta::testing::spit(path, fmt::format("#!/bin/sh\n{}\n", script));
        fs::permissions(path, fs::perms::owner_all);
    }
    // Every call of a program made by `logging`, one line each: its arguments and its input.
    static std::string logging(std::string_view output) {
        return fmt::format(
            "in=$(/bin/cat)\nprintf '%s %s [%s]\\n' \"$(/usr/bin/basename \"$0\")\" \"$*\" \"$in\" >> \"$(/usr/bin/"
            "dirname \"$0\")/calls\"\nprintf '{}'",
            output);
    }
    Events calls() const {
        Events lines;
        std::string text = orvanta::testing::slurp(scratch_.path() / "calls");
        for (std::size_t begin = 0; begin < text.size();) {
            const std::size_t end = text.find('\n', begin);
            lines.push_back(text.substr(begin, end - begin));
            begin = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

private:
    ScratchDir scratch_{"orvanta-desktop"};
    ScopedEnv env_;
};

// Every event test starts with fresh devices on a 2560 x 1440 desktop.
class DesktopInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        programs_.add("xrandr", "echo 'Screen 0: minimum 8 x 8, current 2560 x 1440, maximum 32767 x 32767'");
        env_.set("XDG_SESSION_TYPE", "x11");
        static bool told = false;
        if (uinput_writable()) {
            uinput::use_opener({});
            make_devices();
            source_ = std::make_unique<KernelReader>();
        } else {
            auto recorder = std::make_unique<Recorder>();
            uinput::use_opener(recorder->opener());
            make_devices();
            recorder_ = recorder.get();
            source_ = std::move(recorder);
        }
        if (!told) {
            told = true;
            std::cout << (recorder_ ? "[ uinput   ] /dev/uinput is not writable: events recorded by the device double\n"
                                    : "[ uinput   ] events read back from the kernel's evdev nodes\n");
        }
    }
    void TearDown() override {
        source_.reset();
        uinput::use_opener({});
    }

    static void make_devices() {
        uinput::pointer();
        uinput::keyboard();
    }

    // Both devices' events since the last look, as this source reads them back.
    void expect_events(const Events& pointer, const Events& keyboard) {
        EXPECT_EQ(source_->take(uinput::kPointerName), source_->as_read(uinput::kPointerName, pointer));
        EXPECT_EQ(source_->take(uinput::kKeyboardName), source_->as_read(uinput::kKeyboardName, keyboard));
    }

    FakePrograms programs_;
    ScopedEnv env_;
    std::unique_ptr<EventSource> source_;
    Recorder* recorder_ = nullptr;
};

// Parametrised cases print as their names.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// ---------------------------------------------------------------------------
// Key names and the ASCII map

struct KeyCase {
    const char* name;
    const char* key;
    int code;
};

class KnownKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KnownKey, ResolvesToItsLinuxCode) { EXPECT_EQ(resolve(GetParam().key), GetParam().code); }

INSTANTIATE_TEST_SUITE_P(
    Keys, KnownKey,
    ::testing::Values(KeyCase{"EnterAnyCase", "ENTER", KEY_ENTER}, KeyCase{"Return", "return", KEY_ENTER},
                      KeyCase{"Escape", "Esc", KEY_ESC}, KeyCase{"Delete", "del", KEY_DELETE},
                      KeyCase{"PageUpUnderscore", "page_up", KEY_PAGEUP}, KeyCase{"PageDown", "PageDown", KEY_PAGEDOWN},
                      KeyCase{"Option", "option", KEY_LEFTALT}, KeyCase{"Super", "super", KEY_LEFTMETA},
                      KeyCase{"CapsLock", "caps_lock", KEY_CAPSLOCK}, KeyCase{"F1", "f1", KEY_F1},
                      KeyCase{"F12", "F12", KEY_F12}, KeyCase{"F13", "F13", KEY_F13}, KeyCase{"F24", "f24", KEY_F24},
                      KeyCase{"UpperLetterWithoutShift", "A", KEY_A}, KeyCase{"ShiftedDigitCharacter", "!", KEY_1},
                      KeyCase{"Semicolon", ";", KEY_SEMICOLON}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnknownKey, IsRefusedWithItsName) {
    for (const std::string key : {"f25", "f0", "f01", "\xC3\xA9", "ctrl+c", "hyper"}) {
        try {
            resolve(key);
            ADD_FAILURE() << "resolved " << key;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), fmt::format("unknown key: '{}'", key));
        }
    }
}

TEST(AsciiKeymap, MapsEveryTypableCharacterToItsOwnKeyAndShift) {
    const auto& map = ascii_keymap();
    EXPECT_EQ(map.at('a'), (Stroke{KEY_A, false}));
    EXPECT_EQ(map.at('Z'), (Stroke{KEY_Z, true}));
    EXPECT_EQ(map.at(')'), (Stroke{KEY_0, true}));
    EXPECT_EQ(map.at('"'), (Stroke{KEY_APOSTROPHE, true}));
    EXPECT_EQ(map.at('~'), (Stroke{KEY_GRAVE, true}));
    EXPECT_EQ(map.at('\n'), (Stroke{KEY_ENTER, false}));
    EXPECT_EQ(map.at('\t'), (Stroke{KEY_TAB, false}));
    // 52 letters, 10 digits, 10 shifted digits, space, line feed, tab, 11 keys of punctuation with and without shift.
    EXPECT_EQ(map.size(), 97u);
    std::map<std::pair<int, bool>, char> seen;
    for (const auto& [character, stroke] : map) {
        EXPECT_TRUE(seen.emplace(std::pair(stroke.code, stroke.shift), character).second)
            << "'" << character << "' and '" << seen[{stroke.code, stroke.shift}] << "' share a key";
    }
    EXPECT_FALSE(map.contains('\r'));
}

// ---------------------------------------------------------------------------
// The verbs' events and answers

struct VerbCase {
    const char* name;
    const char* verb;
    const char* args;
    const char* answer;
    Events pointer;
    Events keyboard;
};

class VerbEvents : public DesktopInputTest, public ::testing::WithParamInterface<VerbCase> {};

TEST_P(VerbEvents, SendsTheVerbsEventsAndAnswers) {
    const VerbCase& c = GetParam();
    EXPECT_EQ(perform(c.verb, Json::parse(c.args)), c.answer);
    expect_events(c.pointer, c.keyboard);
}

const Events kNone;

INSTANTIATE_TEST_SUITE_P(
    Verbs, VerbEvents,
    ::testing::Values(
        VerbCase{
            "Move", "mouse_move", R"({"x": 10, "y": 20})", "moved to (10, 20)", {"ABS_X 10", "ABS_Y 20", "SYN"}, kNone},
        VerbCase{"MoveAcceptsIntegralFloats",
                 "mouse_move",
                 R"({"x": 11.0, "y": 21})",
                 "moved to (11, 21)",
                 {"ABS_X 11", "ABS_Y 21", "SYN"},
                 kNone},
        VerbCase{"ClickRightEchoesTheButtonAsWritten",
                 "mouse_click",
                 R"({"x": 30, "y": 40, "button": "Right "})",
                 "Right  click x1 at (30, 40)",
                 {"ABS_X 30", "ABS_Y 40", "SYN", "BTN_RIGHT 1", "SYN", "BTN_RIGHT 0", "SYN"},
                 kNone},
        VerbCase{"DoubleClickLeftByDefault",
                 "mouse_click",
                 R"({"x": 5, "y": 6, "count": 2})",
                 "left click x2 at (5, 6)",
                 {"ABS_X 5", "ABS_Y 6", "SYN", "BTN_LEFT 1", "SYN", "BTN_LEFT 0", "SYN", "BTN_LEFT 1", "SYN",
                  "BTN_LEFT 0", "SYN"},
                 kNone},
        VerbCase{"EmptyButtonIsLeft",
                 "mouse_press",
                 R"({"x": 7, "y": 8, "button": ""})",
                 " button down at (7, 8)",
                 {"ABS_X 7", "ABS_Y 8", "SYN", "BTN_LEFT 1", "SYN"},
                 kNone},
        VerbCase{
            "Drag",
            "mouse_drag",
            R"({"x_from": 1, "y_from": 2, "x_to": 300, "y_to": 400})",
            "dragged (1, 2) \xE2\x86\x92 (300, 400) with left",
            {"ABS_X 1", "ABS_Y 2", "SYN", "BTN_LEFT 1", "SYN", "ABS_X 300", "ABS_Y 400", "SYN", "BTN_LEFT 0", "SYN"},
            kNone},
        VerbCase{"PressMiddle",
                 "mouse_press",
                 R"({"x": 50, "y": 60, "button": "MIDDLE"})",
                 "MIDDLE button down at (50, 60)",
                 {"ABS_X 50", "ABS_Y 60", "SYN", "BTN_MIDDLE 1", "SYN"},
                 kNone},
        VerbCase{"Release",
                 "mouse_release",
                 R"({"x": 51, "y": 61})",
                 "left button up at (51, 61)",
                 {"ABS_X 51", "ABS_Y 61", "SYN", "BTN_LEFT 0", "SYN"},
                 kNone},
        VerbCase{"ScrollBothWays",
                 "mouse_scroll",
                 R"({"x": 70, "y": 80, "dx": 2, "dy": -3})",
                 "scrolled (2, -3) at (70, 80)",
                 {"ABS_X 70", "ABS_Y 80", "SYN", "REL_WHEEL -3", "REL_HWHEEL 2", "SYN"},
                 kNone},
        VerbCase{"ScrollUpOnly",
                 "mouse_scroll",
                 R"({"x": 71, "y": 81, "dy": 1})",
                 "scrolled (0, 1) at (71, 81)",
                 {"ABS_X 71", "ABS_Y 81", "SYN", "REL_WHEEL 1", "SYN"},
                 kNone},
        VerbCase{"TapChordHoldsModifiersInOrder",
                 "keyboard_tap",
                 R"({"key": "ctrl+shift+t"})",
                 "tapped ctrl+shift+t",
                 kNone,
                 {"KEY_LEFTCTRL 1", "KEY_LEFTSHIFT 1", "KEY_T 1", "SYN", "KEY_T 0", "KEY_LEFTSHIFT 0", "KEY_LEFTCTRL 0",
                  "SYN"}},
        VerbCase{"TapUpperLetterWithoutShift",
                 "keyboard_tap",
                 R"({"key": "A"})",
                 "tapped A",
                 kNone,
                 {"KEY_A 1", "SYN", "KEY_A 0", "SYN"}},
        VerbCase{"TapTrimsPartsAndDropsEmptyOnes",
                 "keyboard_tap",
                 R"({"key": " Ctrl + + a "})",
                 "tapped  Ctrl + + a ",
                 kNone,
                 {"KEY_LEFTCTRL 1", "KEY_A 1", "SYN", "KEY_A 0", "KEY_LEFTCTRL 0", "SYN"}},
        VerbCase{"TypeUpperLetterHoldsShift",
                 "keyboard_type",
                 R"({"text": "A"})",
                 "typed 1 chars",
                 kNone,
                 {"KEY_LEFTSHIFT 1", "KEY_A 1", "SYN", "KEY_A 0", "KEY_LEFTSHIFT 0", "SYN"}},
        VerbCase{"TypeKeyByKey",
                 "keyboard_type",
                 R"({"text": "hi!"})",
                 "typed 3 chars",
                 kNone,
                 {"KEY_H 1", "SYN", "KEY_H 0", "SYN", "KEY_I 1", "SYN", "KEY_I 0", "SYN", "KEY_LEFTSHIFT 1", "KEY_1 1",
                  "SYN", "KEY_1 0", "KEY_LEFTSHIFT 0", "SYN"}},
        VerbCase{"TypeNothing", "keyboard_type", R"({"text": ""})", "typed 0 chars", kNone, kNone},
        VerbCase{"PressEchoesTheKeyAsWritten",
                 "keyboard_press",
                 R"({"key": " Shift "})",
                 " Shift  down",
                 kNone,
                 {"KEY_LEFTSHIFT 1", "SYN"}},
        VerbCase{"ReleaseAfterPress",
                 "keyboard_release",
                 R"({"key": "shift"})",
                 "shift up",
                 kNone,
                 {"KEY_LEFTSHIFT 0", "SYN"}},
        VerbCase{"SubmitTypesThenTapsEnter",
                 "keyboard_submit",
                 R"({"text": "ok"})",
                 "submitted 2 chars",
                 kNone,
                 {"KEY_O 1", "SYN", "KEY_O 0", "SYN", "KEY_K 1", "SYN", "KEY_K 0", "SYN", "KEY_ENTER 1", "SYN",
                  "KEY_ENTER 0", "SYN"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    const char* verb;
    const char* args;
    const char* message;
};

class VerbRefusals : public DesktopInputTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(VerbRefusals, FailBeforeAnythingIsSent) {
    const RefusalCase& c = GetParam();
    try {
        perform(c.verb, Json::parse(c.args));
        ADD_FAILURE() << c.verb << " succeeded";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
    expect_events(kNone, kNone);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, VerbRefusals,
    ::testing::Values(
        RefusalCase{"UnknownButton", "mouse_click", R"({"x": 1, "y": 2, "button": "back"})",
                    "unknown mouse button: 'back'; expected left, right, or middle"},
        RefusalCase{"UnknownButtonOnDrag", "mouse_drag",
                    R"({"x_from": 1, "y_from": 2, "x_to": 3, "y_to": 4, "button": " Back"})",
                    "unknown mouse button: ' Back'; expected left, right, or middle"},
        RefusalCase{"ZeroClicks", "mouse_click", R"({"x": 1, "y": 2, "count": 0})",
                    "mouse_click: count must be from 1 to 10"},
        RefusalCase{"ManyClicks", "mouse_click", R"({"x": 1, "y": 2, "count": 1000000})",
                    "mouse_click: count must be from 1 to 10"},
        RefusalCase{"EmptyChord", "keyboard_tap", R"({"key": " + "})", "empty key"},
        RefusalCase{"ChordWithUnknownKeyPressesNothing", "keyboard_tap", R"({"key": "ctrl+f25"})",
                    "unknown key: 'f25'"},
        RefusalCase{"EmptyPress", "keyboard_press", R"({"key": "  "})", "empty key"},
        RefusalCase{"PressTakesNoChord", "keyboard_press", R"({"key": "ctrl+c"})", "unknown key: 'ctrl+c'"},
        RefusalCase{"MissingArgument", "mouse_move", R"({"x": 1})", "mouse_move needs 'y'"},
        RefusalCase{"ForeignArgument", "mouse_move", R"({"x": 1, "y": 2, "z": 3})",
                    "mouse_move takes no argument 'z'; it takes x, y"},
        RefusalCase{"ButtonOnScroll", "mouse_scroll", R"({"x": 1, "y": 2, "button": "left"})",
                    "mouse_scroll takes no argument 'button'; it takes x, y, dx, dy"},
        RefusalCase{"PositionAsText", "mouse_move", R"({"x": "10", "y": 2})", "mouse_move: 'x' must be a whole number"},
        RefusalCase{"FractionalPosition", "mouse_click", R"({"x": 10.5, "y": 2})",
                    "mouse_click: 'x' must be a whole number"},
        RefusalCase{"HugePosition", "mouse_move", R"({"x": 1e12, "y": 2})", "mouse_move: 'x' must be a whole number"},
        RefusalCase{"BooleanCount", "mouse_click", R"({"x": 1, "y": 2, "count": true})",
                    "mouse_click: 'count' must be a whole number"},
        RefusalCase{"TextAsNumber", "keyboard_type", R"({"text": 5})", "keyboard_type: 'text' must be text"},
        RefusalCase{"ArgumentsNotAnObject", "mouse_move", R"([1, 2])", "mouse_move takes named arguments (x, y)"},
        RefusalCase{"UnknownVerb", "mouse_teleport", R"({})", "unknown input verb: mouse_teleport"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The devices

TEST_F(DesktopInputTest, DevicesAreMadeWithTheirCapabilitiesOnce) {
    if (!recorder_) {
        GTEST_SKIP() << "the set-up calls are recorded by the device double only";
    }
    const DeviceLog* pointer = recorder_->device(uinput::kPointerName);
    ASSERT_NE(pointer, nullptr);
    const Events pointer_setup{
        fmt::format("UI_SET_EVBIT {}", EV_KEY),
        fmt::format("UI_SET_KEYBIT {}", BTN_LEFT),
        fmt::format("UI_SET_KEYBIT {}", BTN_RIGHT),
        fmt::format("UI_SET_KEYBIT {}", BTN_MIDDLE),
        fmt::format("UI_SET_EVBIT {}", EV_ABS),
        fmt::format("UI_SET_ABSBIT {}", ABS_X),
        fmt::format("UI_SET_ABSBIT {}", ABS_Y),
        fmt::format("UI_ABS_SETUP {} 0..2560 value 0 fuzz 0 flat 0 resolution 0", ABS_X),
        fmt::format("UI_ABS_SETUP {} 0..1440 value 0 fuzz 0 flat 0 resolution 0", ABS_Y),
        fmt::format("UI_SET_EVBIT {}", EV_REL),
        fmt::format("UI_SET_RELBIT {}", REL_WHEEL),
        fmt::format("UI_SET_RELBIT {}", REL_HWHEEL),
        fmt::format("UI_SET_PROPBIT {}", INPUT_PROP_POINTER),
        "UI_DEV_SETUP orvanta-pointer",
        "UI_DEV_CREATE",
    };
    EXPECT_EQ(pointer->setup, pointer_setup);

    const DeviceLog* keyboard = recorder_->device(uinput::kKeyboardName);
    ASSERT_NE(keyboard, nullptr);
    Events keyboard_setup{fmt::format("UI_SET_EVBIT {}", EV_KEY)};
    for (int code = 1; code < KEY_MAX; ++code) {
        keyboard_setup.push_back(fmt::format("UI_SET_KEYBIT {}", code));
    }
    keyboard_setup.push_back("UI_DEV_SETUP orvanta-keyboard");
    keyboard_setup.push_back("UI_DEV_CREATE");
    EXPECT_EQ(keyboard->setup, keyboard_setup);

    // Later verbs reuse the devices.
    perform("mouse_move", Json{{"x", 1}, {"y", 1}});
    perform("keyboard_tap", Json{{"key", "a"}});
    EXPECT_EQ(recorder_->device(uinput::kPointerName), pointer);
    EXPECT_EQ(recorder_->device(uinput::kKeyboardName), keyboard);
}

TEST(UinputKernel, RefusalCarriesTheAdviceAboutPermissions) {
    if (uinput_writable()) {
        GTEST_SKIP() << "/dev/uinput is writable here";
    }
    try {
        uinput::open_kernel();
        ADD_FAILURE() << "opened /dev/uinput";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("/dev/uinput"), std::string::npos) << message;
        EXPECT_NE(message.find("input group"), std::string::npos) << message;
        EXPECT_NE(message.find("udev rule"), std::string::npos) << message;
    }
}

// ---------------------------------------------------------------------------
// Typing other characters through the clipboard

struct ClipboardCase {
    const char* name;
    const char* session;
    std::vector<std::pair<std::string, std::string>> programs;  // name → script
    Events calls;
};

class ClipboardTyping : public DesktopInputTest, public ::testing::WithParamInterface<ClipboardCase> {};

TEST_P(ClipboardTyping, PastesWithCtrlVAndPutsTheClipboardBack) {
    const ClipboardCase& c = GetParam();
    env_.set("XDG_SESSION_TYPE", c.session);
    for (const auto& [name, script] : c.programs) {
        programs_.add(name, script);
    }
    EXPECT_EQ(perform("keyboard_type", Json{{"text", "h\xC3\xA9llo"}}), "typed 5 chars");
    EXPECT_EQ(programs_.calls(), c.calls);
    expect_events(kNone, {"KEY_LEFTCTRL 1", "KEY_V 1", "SYN", "KEY_V 0", "KEY_LEFTCTRL 0", "SYN"});
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ClipboardTyping,
    ::testing::Values(
        ClipboardCase{
            "X11",
            "x11",
            // Like the real xclip, the copy leaves a process behind that holds its output streams.
            {{"xclip", "case \"$*\" in *-out*) ;; *) /bin/sleep 3 & ;; esac\n" + FakePrograms::logging("before")}},
            {"xclip -selection clipboard -out []", "xclip -selection clipboard [h\xC3\xA9llo]",
             "xclip -selection clipboard [before]"}},
        ClipboardCase{"WaylandAnyCase",
                      "Wayland",
                      {{"wl-copy", FakePrograms::logging("")}, {"wl-paste", FakePrograms::logging("before")}},
                      {"wl-paste --no-newline []", "wl-copy  [h\xC3\xA9llo]", "wl-copy  [before]"}},
        ClipboardCase{"NothingToRestoreWhenTheClipboardCannotBeRead",
                      "x11",
                      {{"xclip", "case \"$*\" in *-out*) exit 1;; esac\n" + FakePrograms::logging("")}},
                      {"xclip -selection clipboard [h\xC3\xA9llo]"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopInputTest, ClipboardTypingFailsWithTheInstallHintWhenTheProgramIsMissing) {
    struct Case {
        const char* session;
        const char* message;
    };
    for (const Case& c :
         {Case{"x11",
               "keyboard_type received text with non-ASCII characters but `xclip` is not installed. Install xclip to "
               "enable unicode typing via clipboard."},
          Case{"wayland",
               "keyboard_type received text with non-ASCII characters but `wl-copy` is not installed. Install "
               "wl-clipboard to enable unicode typing via clipboard."}}) {
        env_.set("XDG_SESSION_TYPE", c.session);
        try {
            perform("keyboard_type", Json{{"text", "h\xC3\xA9llo"}});
            ADD_FAILURE() << "typed without a clipboard program";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    expect_events(kNone, kNone);
}

TEST_F(DesktopInputTest, ClipboardTypingFailsWithoutPastingWhenTheCopyFails) {
    programs_.add("xclip", "case \"$*\" in *-out*) printf before;; *) exit 1;; esac");
    EXPECT_THROW(perform("keyboard_submit", Json{{"text", "\xE2\x82\xAC"}}), std::runtime_error);
    expect_events(kNone, kNone);
}

// ---------------------------------------------------------------------------
// The desktop size

struct KscreenCase {
    const char* name;
    const char* json;
    std::optional<uinput::Size> size;
};

class KscreenSize : public ::testing::TestWithParam<KscreenCase> {};

TEST_P(KscreenSize, SpansTheEnabledOutputsInLogicalPixels) {
    EXPECT_EQ(uinput::detail::kscreen_size(GetParam().json), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, KscreenSize,
    ::testing::Values(KscreenCase{"ScaledBesideUnscaled",
                                  R"({"outputs": [
                        {"enabled": true, "currentModeId": "2", "pos": {"x": 0, "y": 0}, "scale": 1.5,
                         "modes": [{"id": "1", "size": {"width": 800, "height": 600}},
                                   {"id": "2", "size": {"width": 2880, "height": 1801}}]},
                        {"enabled": true, "currentModeId": 7, "pos": {"x": 1920, "y": 100},
                         "modes": [{"id": 7, "size": {"width": 1280, "height": 1024}}]}]})",
                                  uinput::Size{3200, 1200}},
                      KscreenCase{"DisabledOutputIgnored",
                                  R"({"outputs": [
                        {"enabled": false, "currentModeId": "1", "pos": {"x": 5000, "y": 0},
                         "modes": [{"id": "1", "size": {"width": 1920, "height": 1080}}]},
                        {"enabled": true, "currentModeId": "1", "pos": {"x": 0, "y": 0},
                         "modes": [{"id": "1", "size": {"width": 1024, "height": 768}}]}]})",
                                  uinput::Size{1024, 768}},
                      KscreenCase{"NoCurrentMode",
                                  R"({"outputs": [{"enabled": true, "currentModeId": "9", "pos": {"x": 0, "y": 0},
                         "modes": [{"id": "1", "size": {"width": 1024, "height": 768}}]}]})",
                                  std::nullopt},
                      KscreenCase{"FieldOfTheWrongType",
                                  R"({"outputs": [{"enabled": "yes", "currentModeId": "1", "pos": {"x": 0, "y": 0},
                         "modes": [{"id": "1", "size": {"width": 1024, "height": 768}}]}]})",
                                  std::nullopt},
                      KscreenCase{"NotJson", "kscreen-doctor: not running", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XrandrSize, ReadsTheCurrentScreenSize) {
    EXPECT_EQ(uinput::detail::xrandr_size("Screen 0: minimum 320 x 200, current 3840 x 1080, maximum 16384 x 16384\n"
                                          "HDMI-1 connected primary 1920x1080+0+0"),
              (uinput::Size{3840, 1080}));
    EXPECT_EQ(uinput::detail::xrandr_size("Can't open display"), std::nullopt);
    EXPECT_EQ(uinput::detail::xrandr_size("current 99999999999 x 2"), std::nullopt);
}

TEST(DesktopSize, TriesKscreenThenXrandrThenTheFallback) {
    struct Case {
        const char* name;
        std::optional<std::string> kscreen;  // script of the stand-in, none for absent
        std::optional<std::string> xrandr;
        uinput::Size size;
    };
    const std::string kscreen_json =
        R"(echo '{"outputs": [{"enabled": true, "currentModeId": "1", "pos": {"x": 0, "y": 0}, )"
        R"("modes": [{"id": "1", "size": {"width": 1366, "height": 768}}]}]}')";
    const std::string xrandr_text = "echo 'Screen 0: minimum 8 x 8, current 1600 x 900, maximum 32767 x 32767'";
    for (const Case& c : {Case{"kscreen first", kscreen_json, xrandr_text, {1366, 768}},
                          Case{"kscreen failing", "exit 3", xrandr_text, {1600, 900}},
                          Case{"kscreen without outputs", "echo '{\"outputs\": []}'", xrandr_text, {1600, 900}},
                          Case{"xrandr without a screen", std::nullopt, "echo 'Can not open display'", {1920, 1080}},
                          Case{"neither", std::nullopt, std::nullopt, {1920, 1080}}}) {
        FakePrograms programs;
        if (c.kscreen) {
            programs.add("kscreen-doctor", *c.kscreen);
        }
        if (c.xrandr) {
            programs.add("xrandr", *c.xrandr);
        }
        EXPECT_EQ(uinput::desktop_size(), c.size) << c.name;
    }
}

TEST(DesktopSize, GivesUpOnAProgramThatHangs) {
    FakePrograms programs;
    programs.add("kscreen-doctor", "exec /bin/sleep 30");
    programs.add("xrandr", "echo 'current 800 x 600'");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uinput::desktop_size(), (uinput::Size{800, 600}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---------------------------------------------------------------------------
// Whether input can be delivered

TEST(Available, NeedsADisplayAndAWritableDevice) {
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::optional<std::string> wayland;
        bool needs_device;
    };
    for (const Case& c :
         {Case{"no display", std::nullopt, std::nullopt, false}, Case{"empty display", "", std::nullopt, false},
          Case{"X11", ":0", std::nullopt, true}, Case{"Wayland", std::nullopt, "wayland-0", true}}) {
        ScopedEnv env("DISPLAY", c.display);
        env.set("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(available(), c.needs_device && uinput_writable()) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The pointer position, from a real X server

TEST(LocateCursor, ReadsThePointerOfTheXServerAfresh) {
    if (!testing::on_path("Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    const testing::Xvfb server(1280, 800);
    const ScopedEnv env("DISPLAY", server.display());
    for (const Point target : {Point{123, 456}, Point{1279, 0}}) {
        orvanta::testing::warp_pointer(server.display(), target.x, target.y);
        EXPECT_EQ(locate_cursor(), target);
    }

    // The real xrandr against the same server gives the size for the pointer's axes.
    FakePrograms programs;
    fs::create_symlink("/usr/bin/xrandr", programs.dir() / "xrandr");
    EXPECT_EQ(uinput::desktop_size(), (uinput::Size{1280, 800}));
}

TEST(LocateCursor, FailsClearlyWithoutADisplay) {
    struct Case {
        std::optional<std::string> display;
        const char* message;
    };
    for (const Case& c : {Case{std::nullopt, "cannot read the pointer position: no X display (DISPLAY is not set)"},
                          Case{":4242", "cannot read the pointer position: cannot open the X display ':4242'"}}) {
        const ScopedEnv env("DISPLAY", c.display);
        try {
            locate_cursor();
            ADD_FAILURE() << "located a cursor";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace orvanta::desktop
