#pragma once
// Key names as the persona writes them, resolved to Linux input event codes, and the ASCII map used to type text
// key by key.

#include <map>
#include <string_view>

namespace orvanta::desktop {

// The key code of one key name: a named key ("enter", "ctrl", "page_up", "f1" … "f24"; any case) or a single
// character, which names its key in the ASCII map without shift. Fails with std::invalid_argument
// "unknown key: '{key}'".
int resolve(std::string_view key);

struct Stroke {
    int code = 0;
    bool shift = false;
    bool operator==(const Stroke&) const = default;
};

// Character → key and whether shift is held, for every character that can be typed key by key.
const std::map<char, Stroke>& ascii_keymap();

}  // namespace orvanta::desktop
