// The input verbs on Windows through SendInput, with SetCursorPos as the absolute cursor setter. Not built or
// exercised on Linux.

#if defined(_WIN32)

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_system.hpp"
#include "platform/os_common.hpp"  // <windows.h>, lean and without min/max macros
#include "runtime/text.hpp"

namespace orvanta::desktop::system {

namespace {

constexpr std::pair<std::string_view, WORD> kNamedKeys[] = {
    {"return", VK_RETURN}, {"enter", VK_RETURN},    {"esc", VK_ESCAPE},        {"escape", VK_ESCAPE},
    {"tab", VK_TAB},       {"space", VK_SPACE},     {"backspace", VK_BACK},    {"delete", VK_DELETE},
    {"del", VK_DELETE},    {"up", VK_UP},           {"down", VK_DOWN},         {"left", VK_LEFT},
    {"right", VK_RIGHT},   {"home", VK_HOME},       {"end", VK_END},           {"pageup", VK_PRIOR},
    {"page_up", VK_PRIOR}, {"pagedown", VK_NEXT},   {"page_down", VK_NEXT},    {"insert", VK_INSERT},
    {"ctrl", VK_CONTROL},  {"control", VK_CONTROL}, {"shift", VK_SHIFT},       {"alt", VK_MENU},
    {"option", VK_MENU},   {"cmd", VK_LWIN},        {"command", VK_LWIN},      {"meta", VK_LWIN},
    {"super", VK_LWIN},    {"win", VK_LWIN},        {"caps_lock", VK_CAPITAL}, {"capslock", VK_CAPITAL},
};

WORD resolve_key(std::string_view name) {
    const std::string lowered = lower(name);
    for (const auto& [known, code] : kNamedKeys) {
        if (lowered == known) {
            return code;
        }
    }
    if (lowered.size() >= 2 && lowered.size() <= 3 && lowered[0] == 'f' && lowered[1] != '0') {
        const int number = std::atoi(lowered.c_str() + 1);
        if (number >= 1 && number <= 24 && std::to_string(number) == lowered.substr(1)) {
            return static_cast<WORD>(VK_F1 + number - 1);
        }
    }
    if (name.size() == 1) {
        const SHORT scan = ::VkKeyScanW(static_cast<WCHAR>(static_cast<unsigned char>(name.front())));
        if (scan != -1) {
            return static_cast<WORD>(LOBYTE(scan));
        }
    }
    throw std::invalid_argument(fmt::format("unknown key: '{}'", name));
}

void send(std::vector<INPUT> inputs) {
    const UINT sent = ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent != inputs.size()) {
        throw std::runtime_error("the system refused the input (SendInput was blocked)");
    }
}

INPUT key_input(WORD code, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = code;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    return input;
}

INPUT mouse_input(DWORD flags, DWORD data = 0) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    input.mi.mouseData = data;
    return input;
}

DWORD button_flag(Button button, bool down) {
    switch (button) {
        case Button::right:
            return down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
        case Button::middle:
            return down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
        case Button::left:
            break;
    }
    return down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
}

}  // namespace

void move(Point to) {
    if (!::SetCursorPos(to.x, to.y)) {
        throw std::runtime_error("the system refused to move the pointer");
    }
}

void click(Point at, Button button, int count) {
    move(at);
    std::vector<INPUT> inputs;
    for (int i = 0; i < count; ++i) {
        inputs.push_back(mouse_input(button_flag(button, true)));
        inputs.push_back(mouse_input(button_flag(button, false)));
    }
    send(std::move(inputs));
}

void drag(Point from, Point to, Button button) {
    move(from);
    send({mouse_input(button_flag(button, true))});
    move(to);
    send({mouse_input(button_flag(button, false))});
}

void press(Point at, Button button) {
    move(at);
    send({mouse_input(button_flag(button, true))});
}

void release(Point at, Button button) {
    move(at);
    send({mouse_input(button_flag(button, false))});
}

void scroll(Point at, int dx, int dy) {
    move(at);
    std::vector<INPUT> inputs;
    if (dy != 0) {
        inputs.push_back(mouse_input(MOUSEEVENTF_WHEEL, static_cast<DWORD>(dy * WHEEL_DELTA)));
    }
    if (dx != 0) {
        inputs.push_back(mouse_input(MOUSEEVENTF_HWHEEL, static_cast<DWORD>(dx * WHEEL_DELTA)));
    }
    if (!inputs.empty()) {
        send(std::move(inputs));
    }
}

void type(std::string_view text) {
    std::vector<INPUT> inputs;
    for (const wchar_t unit : os::internal::widen(text)) {
        for (const bool down : {true, false}) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = unit;
            input.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
            inputs.push_back(input);
        }
    }
    if (!inputs.empty()) {
        send(std::move(inputs));
    }
}

void tap(const std::vector<std::string>& keys) {
    std::vector<WORD> codes;
    for (const auto& key : keys) {
        codes.push_back(resolve_key(key));
    }
    std::vector<INPUT> inputs;
    for (const WORD code : codes) {
        inputs.push_back(key_input(code, true));
    }
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
        inputs.push_back(key_input(*code, false));
    }
    send(std::move(inputs));
}

void key_down(std::string_view key) { send({key_input(resolve_key(key), true)}); }

void key_up(std::string_view key) { send({key_input(resolve_key(key), false)}); }

Point cursor() {
    POINT point{};
    if (!::GetCursorPos(&point)) {
        throw std::runtime_error("cannot read the pointer position");
    }
    return {static_cast<int>(point.x), static_cast<int>(point.y)};
}

bool can_deliver() {
    POINT point{};
    return ::GetCursorPos(&point) != 0;
}

}  // namespace orvanta::desktop::system

#endif
