// The pointer's position on Linux through X11 (XWayland in a Wayland session). Kept in a file of its own: Xlib's
// macros (None, Status, Bool …) clash with names elsewhere.

#if defined(__linux__)

#include <X11/Xlib.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/desktop_system.hpp"

namespace orvanta::desktop::system {

Point cursor() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        throw std::runtime_error("cannot read the pointer position: no X display (DISPLAY is not set)");
    }
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(name), XCloseDisplay);
    if (!display) {
        throw std::runtime_error(fmt::format("cannot read the pointer position: cannot open the X display '{}'", name));
    }
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int buttons = 0;
    // The root coordinates are valid even when the pointer is on another screen of the display.
    XQueryPointer(display.get(), DefaultRootWindow(display.get()), &root, &child, &root_x, &root_y, &window_x,
                  &window_y, &buttons);
    return {root_x, root_y};
}

}  // namespace orvanta::desktop::system

#endif
