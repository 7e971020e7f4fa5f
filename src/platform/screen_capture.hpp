#pragma once
// What the screen abilities see of the desktop: a capture of a rectangle to a PNG at logical resolution, the
// geometry of the one monitor the persona is allowed to see, and the enabled displays on Linux. Every position is
// in compositor coordinates: logical desktop coordinates with (0, 0) at the top-left of the whole desktop.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imaging.hpp"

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

// Pure pieces, exposed for tests.
namespace detail {
// The connected outputs of `xrandr --query` text that show a mode and position.
std::vector<LinuxOutput> parse_xrandr(std::string_view text);
// The enabled outputs with a size in `kscreen-doctor -j` text. Throws std::runtime_error when it is not JSON.
std::vector<LinuxOutput> parse_kscreen(std::string_view text);
// The default monitor's geometry among `outputs`: primary first, then by priority (absent counts as 999), in listed
// order among equals; none without outputs.
std::optional<Rect> default_monitor_of(std::vector<LinuxOutput> outputs);
// The logical size of the whole desktop: the largest right and bottom edges over `outputs`; none without outputs.
std::optional<imaging::Size> desktop_size(const std::vector<LinuxOutput>& outputs);
// The object path of the portal request a connection named `unique_name` makes with `token`.
std::string portal_request_path(std::string_view unique_name, std::string_view token);
// The local path a file URI names, percent-decoded; none for any other URI.
std::optional<std::filesystem::path> file_uri_path(std::string_view uri);
// What is wrong with `region` as a capture rectangle of a desktop, or none when it is fine (or all zero).
std::optional<std::string> region_problem(Rect region);
}  // namespace detail

}  // namespace orvanta::os
