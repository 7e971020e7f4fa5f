#pragma once
// What the screen abilities see of the desktop: a capture of a rectangle to a PNG at logical resolution, the
// geometry of the one monitor the persona is allowed to see, and the enabled displays on Linux. Every position is
// in compositor coordinates: logical desktop coordinates with (0, 0) at the top-left of the whole desktop.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::os {

namespace asio = boost::asio;

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// One enabled display as xrandr or kscreen-doctor reports it; sizes are logical.
struct LinuxOutput {
    std::string name;
    bool primary = false;
    std::optional<double> priority;
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    double scale = 1.0;
    bool operator==(const LinuxOutput&) const = default;
};

// Captures `region` (all zero: the whole desktop) to `path` (empty: a new temporary .png file) as a PNG at logical
// resolution and answers "Screenshot saved to {path}". Fails with std::runtime_error in the words the persona reads.
asio::awaitable<std::string> screenshot(Rect region, std::string path);

// The default monitor: primary first, then by priority (absent counts as 999), in listed order among equals.
asio::awaitable<Rect> default_monitor();

// The enabled displays, from xrandr, else kscreen-doctor; empty when neither answers.
asio::awaitable<std::vector<LinuxOutput>> linux_outputs();

}  // namespace orvanta::os
