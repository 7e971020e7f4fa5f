#pragma once
// Mouse and keyboard input at absolute desktop positions (compositor coordinates), for the screen ability. On Linux
// the input goes through two virtual uinput devices below the display server, so X11 and Wayland sessions are
// served alike. The verbs are synchronous and are called one at a time from the event loop.

#include <string>
#include <string_view>

#include "runtime/json_text.hpp"

namespace orvanta::desktop {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// The eleven input verbs, in the order the screen ability lists them.
inline constexpr std::string_view kVerbs[] = {
    "mouse_move",    "mouse_click",  "mouse_drag",     "mouse_press",      "mouse_release",   "mouse_scroll",
    "keyboard_type", "keyboard_tap", "keyboard_press", "keyboard_release", "keyboard_submit",
};

// Performs the verb `verb` with the named arguments `args` (a JSON object of the verb's parameters; positions are
// already in compositor coordinates) and answers the verb's own result text ("left click x1 at (10, 20)"). An
// unknown verb, an argument the verb does not take, a missing or mistyped one, a button or key name outside the
// tables fail with std::invalid_argument (or std::runtime_error when the system refuses) in the words the persona
// reads; a failing verb sends nothing.
std::string perform(std::string_view verb, const Json& args);

// The pointer's position, read afresh. Fails with std::runtime_error when the system cannot tell.
Point locate_cursor();

// Whether input can be delivered right now (Linux: /dev/uinput writable and a display in the environment).
bool available();

}  // namespace orvanta::desktop
