// The input verbs on Linux: events written to the two virtual uinput devices, below the display server, so that
// X11 and Wayland sessions are served alike. Text that cannot be typed key by key is pasted through the clipboard.

#if defined(__linux__)

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_keys.hpp"
#include "platform/desktop_system.hpp"
#include "platform/os.hpp"
#include "platform/uinput_device.hpp"
#include "runtime/text.hpp"

namespace orvanta::desktop::system {

namespace {

using namespace std::chrono_literals;

constexpr auto kClipboardLimit = 2s;
// Time for the focused application to take the pasted text before the earlier clipboard comes back.
constexpr auto kRestorePause = 50ms;

int code_of(Button button) {
    switch (button) {
        case Button::right:
            return BTN_RIGHT;
        case Button::middle:
            return BTN_MIDDLE;
        case Button::left:
            break;
    }
    return BTN_LEFT;
}

// The pointer at `at`, reported: the device's axes are compositor coordinates.
uinput::Device& pointer_at(Point at) {
    uinput::Device& pointer = uinput::pointer();
    pointer.emit(EV_ABS, ABS_X, at.x);
    pointer.emit(EV_ABS, ABS_Y, at.y);
    pointer.sync();
    return pointer;
}

void button_event(uinput::Device& pointer, Button button, bool down) {
    pointer.key(code_of(button), down);
    pointer.sync();
}

bool non_empty_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

struct ClipboardTools {
    std::vector<std::string> copy;
    std::vector<std::string> paste;
    std::string_view package;
};

ClipboardTools clipboard_tools() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session != nullptr && lower(session) == "wayland") {
        return {{"wl-copy"}, {"wl-paste", "--no-newline"}, "wl-clipboard"};
    }
    return {{"xclip", "-selection", "clipboard"}, {"xclip", "-selection", "clipboard", "-out"}, "xclip"};
}

// Pastes `text` with ctrl+V through the clipboard, putting back what the clipboard held before.
void paste(std::string_view text) {
    const ClipboardTools tools = clipboard_tools();
    if (!os::installed_now(tools.copy.front())) {
        throw std::runtime_error(fmt::format(
            "keyboard_type received text with non-ASCII characters but `{}` is not installed. Install {} to enable "
            "unicode typing via clipboard.",
            tools.copy.front(), tools.package));
    }
    uinput::Device& keyboard = uinput::keyboard();  // before the clipboard changes: making it may fail
    std::optional<std::string> previous;
    if (auto read = os::run_program_now(tools.paste, kClipboardLimit); read && read->exit_code == 0) {
        previous = std::move(read->out);
    }
    const auto copied = os::feed_program_now(tools.copy, std::string(text), kClipboardLimit);
    if (!copied || *copied != 0) {
        throw std::runtime_error(
            fmt::format("keyboard_type could not put the text on the clipboard with `{}`", tools.copy.front()));
    }
    keyboard.key(KEY_LEFTCTRL, true);
    keyboard.key(KEY_V, true);
    keyboard.sync();
    keyboard.key(KEY_V, false);
    keyboard.key(KEY_LEFTCTRL, false);
    keyboard.sync();
    if (previous) {
        std::this_thread::sleep_for(kRestorePause);
        os::feed_program_now(tools.copy, std::move(*previous), kClipboardLimit);  // best effort
    }
}

}  // namespace

void move(Point to) { pointer_at(to); }

void click(Point at, Button button, int count) {
    uinput::Device& pointer = pointer_at(at);
    for (int i = 0; i < count; ++i) {
        button_event(pointer, button, true);
        button_event(pointer, button, false);
    }
}

void drag(Point from, Point to, Button button) {
    button_event(pointer_at(from), button, true);
    button_event(pointer_at(to), button, false);
}

void press(Point at, Button button) { button_event(pointer_at(at), button, true); }

void release(Point at, Button button) { button_event(pointer_at(at), button, false); }

void scroll(Point at, int dx, int dy) {
    uinput::Device& pointer = pointer_at(at);
    if (dy != 0) {
        pointer.emit(EV_REL, REL_WHEEL, dy);  // positive scrolls up
    }
    if (dx != 0) {
        pointer.emit(EV_REL, REL_HWHEEL, dx);
    }
    pointer.sync();
}

void type(std::string_view text) {
    const auto& keymap = ascii_keymap();
    std::vector<Stroke> strokes;
    strokes.reserve(text.size());
    for (const char c : text) {
        const auto found = keymap.find(c);
        if (found == keymap.end()) {
            paste(text);
            return;
        }
        strokes.push_back(found->second);
    }
    if (strokes.empty()) {
        return;
    }
    uinput::Device& keyboard = uinput::keyboard();
    for (const Stroke& stroke : strokes) {
        if (stroke.shift) {
            keyboard.key(KEY_LEFTSHIFT, true);
        }
        keyboard.key(stroke.code, true);
        keyboard.sync();
        keyboard.key(stroke.code, false);
        if (stroke.shift) {
            keyboard.key(KEY_LEFTSHIFT, false);
        }
        keyboard.sync();
    }
}

void tap(const std::vector<std::string>& keys) {
    std::vector<int> codes;
    codes.reserve(keys.size());
    for (const auto& key : keys) {
        codes.push_back(resolve(key));
    }
    uinput::Device& keyboard = uinput::keyboard();
    for (const int code : codes) {
        keyboard.key(code, true);
    }
    keyboard.sync();
    keyboard.key(codes.back(), false);
    for (auto held = codes.rbegin() + 1; held != codes.rend(); ++held) {
        keyboard.key(*held, false);
    }
    keyboard.sync();
}

void key_down(std::string_view key) {
    const int code = resolve(key);
    uinput::Device& keyboard = uinput::keyboard();
    keyboard.key(code, true);
    keyboard.sync();
}

void key_up(std::string_view key) {
    const int code = resolve(key);
    uinput::Device& keyboard = uinput::keyboard();
    keyboard.key(code, false);
    keyboard.sync();
}

bool can_deliver() {
    return ::access(uinput::kDevicePath, W_OK) == 0 &&
           (non_empty_variable("DISPLAY") || non_empty_variable("WAYLAND_DISPLAY"));
}

}  // namespace orvanta::desktop::system

#endif
