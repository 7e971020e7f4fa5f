// The readers of what the geometry programs print: any bytes, read as xrandr's text and as kscreen-doctor's JSON.
// kscreen-doctor's reader may refuse text that is no JSON with std::runtime_error, never crash; every output either
// yields has a positive size, and the desktop those outputs make up, when it has a size, holds each of them.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/screen_capture.hpp"

namespace {

void check(const std::vector<orvanta::os::LinuxOutput>& outputs) {
    for (const orvanta::os::LinuxOutput& output : outputs) {
        if (output.width < 1 || output.height < 1 || !(output.scale > 0.0)) {
            __builtin_trap();
        }
    }
    const auto desktop = orvanta::os::detail::desktop_size(outputs);
    if (desktop) {
        for (const orvanta::os::LinuxOutput& output : outputs) {
            if (std::int64_t{output.left} + output.width > desktop->width ||
                std::int64_t{output.top} + output.height > desktop->height) {
                __builtin_trap();
            }
        }
    }
    const auto monitor = orvanta::os::detail::default_monitor_of(outputs);
    if (monitor.has_value() == outputs.empty()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<orvanta::os::LinuxOutput> from_xrandr = orvanta::os::detail::parse_xrandr(text);
    for (const orvanta::os::LinuxOutput& output : from_xrandr) {
        if (output.scale != 1.0 || output.priority.has_value()) {
            __builtin_trap();
        }
    }
    check(from_xrandr);
    try {
        check(orvanta::os::detail::parse_kscreen(text));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
