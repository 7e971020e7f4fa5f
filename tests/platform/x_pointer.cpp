#include "x_pointer.hpp"

#include <X11/Xlib.h>

#include <memory>
#include <stdexcept>

namespace orvanta::testing {

void warp_pointer(const std::string& display, int x, int y) {
    const std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(display.c_str()), XCloseDisplay);
    if (!connection) {
        throw std::runtime_error("cannot open X display " + display);
    }
    XWarpPointer(connection.get(), 0, DefaultRootWindow(connection.get()), 0, 0, 0, 0, x, y);
    XSync(connection.get(), False);
}

}  // namespace orvanta::testing
