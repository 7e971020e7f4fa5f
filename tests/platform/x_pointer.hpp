#pragma once
// Moves the pointer of an X server, for tests that read it back. Xlib stays in x_pointer.cpp: its macros clash with
// GoogleTest's names.

#include <string>

namespace orvanta::testing {

// Warps the pointer of `display` to (x, y) on its root window and waits until the server has done it. Throws
// std::runtime_error when the display cannot be opened.
void warp_pointer(const std::string& display, int x, int y);

}  // namespace orvanta::testing
