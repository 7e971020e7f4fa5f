// Screen capture and monitor geometry, with each platform's way side by side. On Linux the capture comes from the
// desktop portal (screenshot_portal.cpp) and the geometry from xrandr or KDE's kscreen-doctor, whose answers
// screen_geometry.cpp reads.
#include "platform/screen_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "platform/blocking.hpp"
#include "platform/os.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"

#if defined(__linux__) || defined(__APPLE__)
#include <stdlib.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include "platform/screenshot_portal.hpp"
#elif defined(__APPLE__)
#include <CoreGraphics/CoreGraphics.h>
#elif defined(_WIN32)
#include "platform/os_common.hpp"
#endif

namespace orvanta::os {
namespace {

using namespace std::chrono_literals;

bool is_requested(Rect region) { return region != Rect{}; }

#if defined(__linux__) || defined(__APPLE__)
// A new empty file for a capture that names none; the capture replaces it.
std::filesystem::path new_temporary_png() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-screenshot-XXXXXX.png").string();
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) {
        throw std::runtime_error(fmt::format("cannot create a temporary file for the screenshot in {}",
                                             std::filesystem::temp_directory_path().string()));
    }
    ::close(fd);
    return pattern;
}
#endif

#if defined(__linux__)
constexpr auto kProbeLimit = 2s;

// Captured pixels out, `region` cut from them when one is asked for, saved as PNG to `target`.
void crop_and_save(const imaging::Image& image, Rect region, const std::filesystem::path& target) {
    if (!is_requested(region)) {
        image.save_png(target);
        return;
    }
    const imaging::Size desktop = image.size();
    const std::int64_t right = std::int64_t{region.left} + region.width;
    const std::int64_t bottom = std::int64_t{region.top} + region.height;
    if (right > desktop.width || bottom > desktop.height) {
        throw std::runtime_error(fmt::format("the region {},{} {}x{} reaches outside the {}x{} desktop", region.left,
                                             region.top, region.width, region.height, desktop.width, desktop.height));
    }
    image.cropped({region.left, region.top, region.width, region.height}).save_png(target);
}

// The standard output of a geometry program; fails when it cannot start, exits non-zero or takes too long.
asio::awaitable<std::string> probe(std::vector<std::string> argv) {
    using namespace asio::experimental::awaitable_operators;
    const std::string program = argv.front();
    asio::steady_timer timer(co_await asio::this_coro::executor, kProbeLimit);
    auto ended = co_await (run_program(std::move(argv)) || timer.async_wait(asio::use_awaitable));
    if (ended.index() == 1) {
        throw std::runtime_error(fmt::format("{} gave no answer within 2 seconds", program));
    }
    ProgramResult result = std::get<0>(std::move(ended));
    if (result.exit_code != 0) {
        throw std::runtime_error(fmt::format("{} exited with {}: {}", program, result.exit_code, trim(result.err)));
    }
    co_return std::move(result.out);
}

// The outputs one program reports; empty, with the failure logged, when it fails.
asio::awaitable<std::vector<LinuxOutput>> outputs_from(std::vector<std::string> argv,
                                                       std::vector<LinuxOutput> (*parse)(std::string_view),
                                                       std::string failed_title) {
    std::exception_ptr failure;
    try {
        const std::string text = co_await probe(std::move(argv));
        co_return parse(text);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    logger::debug(std::move(failed_title), {{"error", failure_text(failure)}});
    co_return std::vector<LinuxOutput>{};
}

asio::awaitable<std::string> capture(Rect region, std::filesystem::path target) {
    const std::string uri =
        co_await portal::screenshot_uri(std::chrono::seconds(std::max(1, settings().screenshot_portal_timeout)));
    const std::optional<std::filesystem::path> source = detail::file_uri_path(uri);
    if (!source) {
        throw std::runtime_error(fmt::format("xdg-desktop-portal answered {}, which is not a local file", uri));
    }
    const std::optional<imaging::Size> logical = detail::desktop_size(co_await linux_outputs());
    co_await run_blocking([source = *source, logical, region, target] {
        std::optional<imaging::Image> image;
        try {
            image.emplace(imaging::Image::open(source));
        } catch (const std::runtime_error& failure) {
            throw std::runtime_error(
                fmt::format("xdg-desktop-portal gave a file that is not a usable image: {}", failure.what()));
        }
        // A high-density display captures device pixels; the saved image is always at logical resolution.
        if (logical && *logical != image->size()) {
            image.emplace(image->resized(*logical));
        }
        crop_and_save(*image, region, target);
        // The portal kept its capture among the person's pictures for us alone: once copied it goes, so a persona
        // watching the screen all day does not fill that folder.
        if (source != target) {
            std::error_code ignored;
            std::filesystem::remove(source, ignored);
        }
    });
    co_return fmt::format("Screenshot saved to {}", target.string());
}
#elif defined(__APPLE__)
asio::awaitable<std::string> capture(Rect region, std::filesystem::path target) {
    std::vector<std::string> argv{"screencapture", "-x"};
    if (is_requested(region)) {
        argv.push_back("-R");
        argv.push_back(fmt::format("{},{},{},{}", region.left, region.top, region.width, region.height));
    }
    argv.push_back(target.string());
    const ProgramResult result = co_await run_program(std::move(argv));
    if (result.exit_code != 0) {
        throw std::runtime_error(fmt::format(
            "screencapture failed \xE2\x80\x94 usually means Screen Recording permission is missing or not honored "
            "for this binary (System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 Screen Recording): {}",
            trim(result.err)));
    }
    if (is_requested(region)) {
        co_await run_blocking([region, target] {
            const imaging::Image image = imaging::Image::open(target);
            const imaging::Size wanted{region.width, region.height};
            if (image.size() != wanted) {
                image.resized(wanted).save_png(target);
            }
        });
    }
    co_return fmt::format("Screenshot saved to {}", target.string());
}
#endif

}  // namespace

namespace detail {

std::string portal_request_path(std::string_view unique_name, std::string_view token) {
    if (unique_name.starts_with(':')) {
        unique_name.remove_prefix(1);
    }
    std::string sender(unique_name);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

std::optional<std::filesystem::path> file_uri_path(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() || lower(uri.substr(0, scheme.size())) != scheme) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(scheme.size());
    // Only this machine's files: an empty authority or "localhost".
    if (rest.starts_with("localhost/")) {
        rest.remove_prefix(9);
    }
    if (!rest.starts_with('/')) {
        return std::nullopt;
    }
    rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        unsigned value = 0;
        const char* digits = rest.data() + i + 1;
        if (i + 2 >= rest.size() || std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2) {
            return std::nullopt;
        }
        // A NUL would cut the path short wherever the system reads it.
        if (value == 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(value);
        i += 2;
    }
    return std::filesystem::path(decoded);
}

std::optional<std::string> region_problem(Rect region) {
    if (!is_requested(region)) {
        return std::nullopt;
    }
    if (region.width < 1 || region.height < 1) {
        return fmt::format("a screenshot region needs a width and height of at least 1, not {}x{}", region.width,
                           region.height);
    }
    if (region.left < 0 || region.top < 0) {
        return fmt::format("a screenshot region cannot start left of or above the desktop, at {},{}", region.left,
                           region.top);
    }
    if (std::int64_t{region.left} + region.width > INT_MAX || std::int64_t{region.top} + region.height > INT_MAX) {
        return fmt::format("the screenshot region {},{} {}x{} is larger than any desktop", region.left, region.top,
                           region.width, region.height);
    }
    return std::nullopt;
}

}  // namespace detail

asio::awaitable<std::string> screenshot(Rect region, std::string path) {
#if defined(__linux__) || defined(__APPLE__)
    if (const std::optional<std::string> problem = detail::region_problem(region)) {
        throw std::runtime_error(*problem);
    }
    const bool temporary = path.empty();
    const std::filesystem::path target = temporary ? new_temporary_png() : std::filesystem::path(path);
    std::exception_ptr failure;
    try {
        co_return co_await capture(region, target);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed capture leaves no empty file of ours behind.
    if (temporary) {
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
    }
    std::rethrow_exception(failure);
#elif defined(_WIN32)
    // The screen grab through GDI is not written yet; the abilities report this to the persona as any other failure.
    throw std::runtime_error("screenshot is not available on Windows in this version");
    co_return std::string();
#else
    throw std::runtime_error("screenshot not supported on this OS");
    co_return std::string();
#endif
}

asio::awaitable<Rect> default_monitor() {
#if defined(__linux__)
    const std::optional<Rect> monitor = detail::default_monitor_of(co_await linux_outputs());
    if (!monitor) {
        throw std::runtime_error("default_monitor: no display info from xrandr or kscreen-doctor");
    }
    co_return *monitor;
#elif defined(__APPLE__)
    const CGRect bounds = CGDisplayBounds(CGMainDisplayID());
    co_return Rect{static_cast<int>(bounds.origin.x), static_cast<int>(bounds.origin.y),
                   static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height)};
#elif defined(_WIN32)
    co_return Rect{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
#else
    throw std::runtime_error("default_monitor not supported on this OS");
    co_return Rect{};
#endif
}

asio::awaitable<std::vector<LinuxOutput>> linux_outputs() {
#if defined(__linux__)
    if (co_await is_installed("xrandr")) {
        std::vector<LinuxOutput> outputs =
            co_await outputs_from({"xrandr", "--query"}, detail::parse_xrandr, "xrandr probe failed");
        if (!outputs.empty()) {
            co_return outputs;
        }
    }
    if (co_await is_installed("kscreen-doctor")) {
        co_return co_await outputs_from({"kscreen-doctor", "-j"}, detail::parse_kscreen, "kscreen-doctor probe failed");
    }
#endif
    co_return std::vector<LinuxOutput>{};
}

}  // namespace orvanta::os
