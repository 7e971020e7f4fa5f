// The input verbs on macOS through Quartz event posting. Not built or exercised on Linux; the process needs the
// Accessibility permission for the events to arrive.

#if defined(__APPLE__)

#include <ApplicationServices/ApplicationServices.h>
#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_system.hpp"
#include "runtime/text.hpp"

namespace orvanta::desktop::system {

namespace {

// Virtual key codes of the named keys (Carbon's kVK_* values). The Mac has no insert key, and function keys stop
// at F20.
constexpr std::pair<std::string_view, CGKeyCode> kNamedKeys[] = {
    {"return", 0x24},    {"enter", 0x24},   {"esc", 0x35},     {"escape", 0x35}, {"tab", 0x30},     {"space", 0x31},
    {"backspace", 0x33}, {"delete", 0x75},  {"del", 0x75},     {"up", 0x7E},     {"down", 0x7D},    {"left", 0x7B},
    {"right", 0x7C},     {"home", 0x73},    {"end", 0x77},     {"pageup", 0x74}, {"page_up", 0x74}, {"pagedown", 0x79},
    {"page_down", 0x79}, {"ctrl", 0x3B},    {"control", 0x3B}, {"shift", 0x38},  {"alt", 0x3A},     {"option", 0x3A},
    {"cmd", 0x37},       {"command", 0x37}, {"meta", 0x37},    {"super", 0x37},  {"win", 0x37},     {"caps_lock", 0x39},
    {"capslock", 0x39},  {"f1", 0x7A},      {"f2", 0x78},      {"f3", 0x63},     {"f4", 0x76},      {"f5", 0x60},
    {"f6", 0x61},        {"f7", 0x62},      {"f8", 0x64},      {"f9", 0x65},     {"f10", 0x6D},     {"f11", 0x67},
    {"f12", 0x6F},       {"f13", 0x69},     {"f14", 0x6B},     {"f15", 0x71},    {"f16", 0x6A},     {"f17", 0x40},
    {"f18", 0x4F},       {"f19", 0x50},     {"f20", 0x5A},
};

// A key: a virtual key code, or a character sent as itself.
struct Key {
    CGKeyCode code = 0;
    std::optional<UniChar> character;
    CGEventFlags flag = 0;  // the modifier flag a modifier key sets while held
};

Key resolve_key(std::string_view name) {
    const std::string lowered = lower(name);
    for (const auto& [known, code] : kNamedKeys) {
        if (lowered == known) {
            CGEventFlags flag = 0;
            if (code == 0x3B) flag = kCGEventFlagMaskControl;
            if (code == 0x38) flag = kCGEventFlagMaskShift;
            if (code == 0x3A) flag = kCGEventFlagMaskAlternate;
            if (code == 0x37) flag = kCGEventFlagMaskCommand;
            return {code, std::nullopt, flag};
        }
    }
    if (name.size() == 1) {
        return {0, static_cast<UniChar>(name.front()), 0};
    }
    throw std::invalid_argument(fmt::format("unknown key: '{}'", name));
}

void post(CGEventRef event) {
    if (event == nullptr) {
        throw std::runtime_error("the system refused to create an input event");
    }
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
}

void key_event(const Key& key, bool down, CGEventFlags held) {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, key.code, down);
    if (event != nullptr && key.character) {
        CGEventKeyboardSetUnicodeString(event, 1, &*key.character);
    }
    if (event != nullptr && held != 0) {
        CGEventSetFlags(event, held);
    }
    post(event);
}

CGMouseButton cg_button(Button button) {
    switch (button) {
        case Button::right:
            return kCGMouseButtonRight;
        case Button::middle:
            return kCGMouseButtonCenter;
        case Button::left:
            break;
    }
    return kCGMouseButtonLeft;
}

CGEventType button_type(Button button, bool down) {
    switch (button) {
        case Button::right:
            return down ? kCGEventRightMouseDown : kCGEventRightMouseUp;
        case Button::middle:
            return down ? kCGEventOtherMouseDown : kCGEventOtherMouseUp;
        case Button::left:
            break;
    }
    return down ? kCGEventLeftMouseDown : kCGEventLeftMouseUp;
}

void button_event(Point at, Button button, bool down, int click_state = 1) {
    CGEventRef event =
        CGEventCreateMouseEvent(nullptr, button_type(button, down), CGPointMake(at.x, at.y), cg_button(button));
    if (event != nullptr) {
        CGEventSetIntegerValueField(event, kCGMouseEventClickState, click_state);
    }
    post(event);
}

}  // namespace

void move(Point to) { CGWarpMouseCursorPosition(CGPointMake(to.x, to.y)); }

void click(Point at, Button button, int count) {
    move(at);
    for (int i = 1; i <= count; ++i) {
        button_event(at, button, true, i);  // the click state makes the second click a double click
        button_event(at, button, false, i);
    }
}

void drag(Point from, Point to, Button button) {
    move(from);
    button_event(from, button, true);
    move(to);
    button_event(to, button, false);
}

void press(Point at, Button button) {
    move(at);
    button_event(at, button, true);
}

void release(Point at, Button button) {
    move(at);
    button_event(at, button, false);
}

void scroll(Point at, int dx, int dy) {
    move(at);
    post(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 2, dy, dx));
}

void type(std::string_view text) {
    CFStringRef string = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    if (string == nullptr) {
        throw std::invalid_argument("keyboard_type received text that is not UTF-8");
    }
    std::vector<UniChar> units(static_cast<std::size_t>(CFStringGetLength(string)));
    CFStringGetCharacters(string, CFRangeMake(0, static_cast<CFIndex>(units.size())), units.data());
    CFRelease(string);
    for (const UniChar unit : units) {
        key_event({0, unit, 0}, true, 0);
        key_event({0, unit, 0}, false, 0);
    }
}

void tap(const std::vector<std::string>& keys) {
    std::vector<Key> resolved;
    for (const auto& key : keys) {
        resolved.push_back(resolve_key(key));
    }
    CGEventFlags held = 0;
    for (std::size_t i = 0; i + 1 < resolved.size(); ++i) {
        held |= resolved[i].flag;
        key_event(resolved[i], true, held);
    }
    key_event(resolved.back(), true, held);
    key_event(resolved.back(), false, held);
    for (std::size_t i = resolved.size() - 1; i-- > 0;) {
        held &= ~resolved[i].flag;
        key_event(resolved[i], false, held);
    }
}

void key_down(std::string_view key) {
    const Key resolved = resolve_key(key);
    key_event(resolved, true, resolved.flag);
}

void key_up(std::string_view key) { key_event(resolve_key(key), false, 0); }

// Quartz reports global coordinates with the origin at the top-left of the main display already.
Point cursor() {
    CGEventRef event = CGEventCreate(nullptr);
    if (event == nullptr) {
        throw std::runtime_error("cannot read the pointer position");
    }
    const CGPoint location = CGEventGetLocation(event);
    CFRelease(event);
    return {static_cast<int>(location.x), static_cast<int>(location.y)};
}

bool can_deliver() {
    try {
        cursor();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace orvanta::desktop::system

#endif
