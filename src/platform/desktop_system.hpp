#pragma once
// The system's side of the input verbs: one implementation per operating system (uinput on Linux, Quartz on macOS,
// SendInput on Windows). Arguments arrive checked: a known button, a positive count, key names trimmed and
// non-empty. Each call resolves every key name before it sends anything.

#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_input.hpp"

namespace orvanta::desktop::system {

enum class Button { left, right, middle };

void move(Point to);
void click(Point at, Button button, int count);
void drag(Point from, Point to, Button button);
void press(Point at, Button button);
void release(Point at, Button button);
void scroll(Point at, int dx, int dy);
void type(std::string_view text);
// A single key or a chord: every key but the last is held while the last is tapped.
void tap(const std::vector<std::string>& keys);
void key_down(std::string_view key);
void key_up(std::string_view key);
Point cursor();
bool can_deliver();

}  // namespace orvanta::desktop::system
