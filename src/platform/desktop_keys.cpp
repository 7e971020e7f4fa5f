#include "platform/desktop_keys.hpp"

#if defined(__linux__)

#include <fmt/format.h>
#include <linux/input-event-codes.h>

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "runtime/text.hpp"

namespace orvanta::desktop {

namespace {

constexpr std::pair<std::string_view, int> kNamedKeys[] = {
    {"return", KEY_ENTER},
    {"enter", KEY_ENTER},
    {"esc", KEY_ESC},
    {"escape", KEY_ESC},
    {"tab", KEY_TAB},
    {"space", KEY_SPACE},
    {"backspace", KEY_BACKSPACE},
    {"delete", KEY_DELETE},
    {"del", KEY_DELETE},
    {"up", KEY_UP},
    {"down", KEY_DOWN},
    {"left", KEY_LEFT},
    {"right", KEY_RIGHT},
    {"home", KEY_HOME},
    {"end", KEY_END},
    {"pageup", KEY_PAGEUP},
    {"page_up", KEY_PAGEUP},
    {"pagedown", KEY_PAGEDOWN},
    {"page_down", KEY_PAGEDOWN},
    {"insert", KEY_INSERT},
    {"ctrl", KEY_LEFTCTRL},
    {"control", KEY_LEFTCTRL},
    {"shift", KEY_LEFTSHIFT},
    {"alt", KEY_LEFTALT},
    {"option", KEY_LEFTALT},
    {"cmd", KEY_LEFTMETA},
    {"command", KEY_LEFTMETA},
    {"meta", KEY_LEFTMETA},
    {"super", KEY_LEFTMETA},
    {"win", KEY_LEFTMETA},
    {"caps_lock", KEY_CAPSLOCK},
    {"capslock", KEY_CAPSLOCK},
};

// The function keys' codes are not one run: F11 and F12 and F13 … F24 come later in the table.
constexpr std::array<int, 24> kFunctionKeys{
    KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,  KEY_F9,  KEY_F10, KEY_F11, KEY_F12,
    KEY_F13, KEY_F14, KEY_F15, KEY_F16, KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24,
};

// "f1" … "f24" (already lower-cased), written without leading zeros.
std::optional<int> function_key(std::string_view name) {
    if (name.size() < 2 || name.size() > 3 || name[0] != 'f' || name[1] == '0') {
        return std::nullopt;
    }
    int number = 0;
    const auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size() || number < 1 ||
        number > static_cast<int>(kFunctionKeys.size())) {
        return std::nullopt;
    }
    return kFunctionKeys[static_cast<std::size_t>(number - 1)];
}

std::map<char, Stroke> build_keymap() {
    std::map<char, Stroke> map;
    constexpr std::array<int, 26> letters{KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                          KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                          KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (std::size_t i = 0; i < letters.size(); ++i) {
        map[static_cast<char>('a' + i)] = {letters[i], false};
        map[static_cast<char>('A' + i)] = {letters[i], true};
    }
    constexpr std::array<int, 10> digits{KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    constexpr std::string_view shifted_digits = ")!@#$%^&*(";  // shift + 0 … 9
    for (std::size_t i = 0; i < digits.size(); ++i) {
        map[static_cast<char>('0' + i)] = {digits[i], false};
        map[shifted_digits[i]] = {digits[i], true};
    }
    map[' '] = {KEY_SPACE, false};
    map['\n'] = {KEY_ENTER, false};
    map['\t'] = {KEY_TAB, false};
    // Each punctuation key with its character without and with shift.
    constexpr std::array<std::tuple<char, char, int>, 11> punctuation{{
        {'-', '_', KEY_MINUS},
        {'=', '+', KEY_EQUAL},
        {'[', '{', KEY_LEFTBRACE},
        {']', '}', KEY_RIGHTBRACE},
        {';', ':', KEY_SEMICOLON},
        {'\'', '"', KEY_APOSTROPHE},
        {',', '<', KEY_COMMA},
        {'.', '>', KEY_DOT},
        {'/', '?', KEY_SLASH},
        {'\\', '|', KEY_BACKSLASH},
        {'`', '~', KEY_GRAVE},
    }};
    for (const auto& [plain, shifted, code] : punctuation) {
        map[plain] = {code, false};
        map[shifted] = {code, true};
    }
    return map;
}

}  // namespace

const std::map<char, Stroke>& ascii_keymap() {
    static const std::map<char, Stroke> map = build_keymap();
    return map;
}

int resolve(std::string_view key) {
    const std::string name = lower(key);
    for (const auto& [known, code] : kNamedKeys) {
        if (name == known) {
            return code;
        }
    }
    if (auto code = function_key(name)) {
        return *code;
    }
    if (key.size() == 1) {
        if (const auto found = ascii_keymap().find(key.front()); found != ascii_keymap().end()) {
            return found->second.code;
        }
    }
    throw std::invalid_argument(fmt::format("unknown key: '{}'", key));
}

}  // namespace orvanta::desktop

#endif
