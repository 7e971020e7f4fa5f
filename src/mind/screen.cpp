#include "mind/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "home/paths.hpp"
#include "mind/perception.hpp"
#include "platform/blocking.hpp"
#include "runtime/text.hpp"
#include "runtime/time.hpp"

namespace orvanta::abilities {

const std::string_view SCAN =
    "Describe what is on this screen using this checklist:\n\n"
    "- **Apps & windows**: which app or window is visible in the foreground?\n"
    "- **Attention pulls**: what is highlighted, selected, or visually emphasized right now?\n"
    "- **Modals & dialogs**: is any popup, modal, or alert showing? Describe its content.\n"
    "- **Interactive elements**: what visible buttons, links, fields, or controls are available?\n"
    "- **Risk surface**: any destructive or irreversible controls visible?\n"
    "- **Motion**: is anything mid-transition, loading, animating, or in progress?\n\n"
    "Do not claim keyboard focus from this image \u2014 focus is reported separately by the OS in the screenshot's "
    "tool-result.";

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoView =
    "no view yet \u2014 take a screenshot before acting so you can see what you're addressing";
constexpr std::string_view kUnseen =
    "you haven't seen your last screenshot yet \u2014 act only after your eye has reported on it; if it couldn't, "
    "take a fresh screenshot first";

// ---- The view -------------------------------------------------------------------------------------------------------

// What `screen` needs of the last capture: where on the desktop it was taken, the size of the image she saw, and
// that image's path.
struct View {
    os::Rect landscape;
    imaging::Size retina;
    std::string capture;
};

Json& view_of(const Context& self) {
    if (!self.view) {
        throw std::logic_error("the screen abilities need the Living's view");
    }
    return *self.view;
}

void remember_view(const Context& self, const os::Rect& landscape, const imaging::Size& retina,
                   const std::string& capture) {
    view_of(self) = Json{
        {"landscape", {{"x", landscape.left}, {"y", landscape.top}, {"w", landscape.width}, {"h", landscape.height}}},
        {"retina", {{"w", retina.width}, {"h", retina.height}}},
        {"capture", capture}};
}

// The view as the last capture left it; none before any capture, or when a size in it is not positive (nothing
// could be addressed through it).
std::optional<View> read_view(const Json& view) {
    const auto landscape = view.find("landscape");
    const auto retina = view.find("retina");
    if (landscape == view.end() || retina == view.end()) {
        return std::nullopt;
    }
    try {
        View read{.landscape = {.left = landscape->at("x").get<int>(),
                                .top = landscape->at("y").get<int>(),
                                .width = landscape->at("w").get<int>(),
                                .height = landscape->at("h").get<int>()},
                  .retina = {.width = retina->at("w").get<int>(), .height = retina->at("h").get<int>()},
                  .capture = view.value("capture", "")};
        if (read.landscape.width <= 0 || read.landscape.height <= 0 || read.retina.width <= 0 ||
            read.retina.height <= 0) {
            return std::nullopt;
        }
        return read;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Whether the eye has yet to report on the capture at `source`: the last entry in memory about it is her request,
// not yet perceived, or a report that the eye could not look. A capture memory no longer holds (forgotten at night)
// is behind her.
bool unseen(const std::vector<MessagePtr>& messages, const std::string& source) {
    bool waiting = false;
    for (const MessagePtr& message : messages) {
        if (!message->media || message->media->source != source) {
            continue;
        }
        const auto* report = dynamic_cast<const ToolResult*>(message.get());
        waiting = report == nullptr || report->status != "ok";
    }
    return waiting;
}

// ---- Capturing ------------------------------------------------------------------------------------------------------

// Takes `region` into media/screenshots/{stamp}{suffix}.png, caps it, and makes it the view. Answers the capture's
// path.
asio::awaitable<std::string> capture(Desktop desk, Context self, os::Rect region, std::string suffix) {
    const fs::path directory = paths::screenshots(self.persona->id);
    fs::create_directories(directory);
    std::string path = (directory / (stamp(now()) + suffix + ".png")).string();
    co_await desk.screenshot(region, path);
    const imaging::Size retina = co_await desk.cap_long_edge(path, MAX_RETINA_EDGE);
    remember_view(self, region, retina, path);
    co_return path;
}

// The monitor she may see. One without a size cannot be captured; asked for as a region, it would mean the whole
// desktop.
asio::awaitable<os::Rect> monitor_of(Desktop desk) {
    const os::Rect monitor = co_await desk.default_monitor();
    if (monitor.width <= 0 || monitor.height <= 0) {
        throw AbilityError(
            fmt::format("the default monitor reports no size ({}x{}) \u2014 there is no screen to capture",
                        monitor.width, monitor.height));
    }
    co_return monitor;
}

// A capture is for her eyes only: never filed in the gallery.
MessagePtr look_request(const std::string& path, std::string_view question) {
    return perception_request(path, question.empty() ? std::string(SCAN) : std::string(question), false);
}

// Keeps arithmetic on the persona's numbers far from overflow; anything this large lies off every screen anyway.
std::int64_t bounded(std::int64_t value) {
    constexpr std::int64_t kFar = std::int64_t{1} << 40;
    return std::clamp(value, -kFar, kFar);
}

// The part of `monitor` covered by the region at (x, y) local to it, of size (dx, dy); none when they do not meet.
// She may only see her own monitor, so a region reaching beyond it is cut at its edges.
std::optional<os::Rect> region_on(const os::Rect& monitor, std::int64_t x, std::int64_t y, std::int64_t dx,
                                  std::int64_t dy) {
    const std::int64_t left = std::max<std::int64_t>(bounded(x), 0);
    const std::int64_t top = std::max<std::int64_t>(bounded(y), 0);
    const std::int64_t right = std::min<std::int64_t>(bounded(x) + bounded(dx), monitor.width);
    const std::int64_t bottom = std::min<std::int64_t>(bounded(y) + bounded(dy), monitor.height);
    if (left >= right || top >= bottom) {
        return std::nullopt;
    }
    return os::Rect{.left = monitor.left + static_cast<int>(left),
                    .top = monitor.top + static_cast<int>(top),
                    .width = static_cast<int>(right - left),
                    .height = static_cast<int>(bottom - top)};
}

// ---- Translating her coordinates ------------------------------------------------------------------------------------

// The number an argument holds: a JSON number, or text that is one number and nothing else; none otherwise.
std::optional<double> number_in(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    std::string_view text = trim(value.get_ref<const std::string&>());
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    double number = 0;
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (code != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

std::string as_written(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// One axis of the landscape and how many desktop units one image pixel spans on it.
struct Axis {
    std::string_view name;  // "x" or "y"
    int origin;
    int span;
    double scale;
};

// The verb's arguments with every coordinate moved from the image she saw to the desktop. Fails, naming the first
// offender, when a coordinate lands outside the landscape.
Json translated(const Json& arguments, const View& view) {
    const Axis x{"x", view.landscape.left, view.landscape.width,
                 static_cast<double>(view.landscape.width) / view.retina.width};
    const Axis y{"y", view.landscape.top, view.landscape.height,
                 static_cast<double>(view.landscape.height) / view.retina.height};
    Json out = Json::object();
    for (const auto& [name, value] : arguments.items()) {
        const Axis* axis = name.starts_with('x') ? &x : name.starts_with('y') ? &y : nullptr;
        const std::optional<double> number = axis != nullptr ? number_in(value) : std::nullopt;
        if (!number) {
            // Not a coordinate, or not a number: the verb judges it.
            out[name] = value;
            continue;
        }
        const double at = axis->origin + std::trunc(*number * axis->scale);
        // Written so that a NaN fails too.
        if (!(at >= axis->origin && at < axis->origin + axis->span)) {
            throw AbilityError(fmt::format(
                "{}={} maps outside your current view (landscape {} spans {}..{}). Take a fresh screenshot to "
                "refresh what you can address.",
                name, as_written(value), axis->name, axis->origin, axis->origin + axis->span));
        }
        out[name] = static_cast<std::int64_t>(at);
    }
    return out;
}

// The verb named by `action`, without a leading "desktop."; fails for anything but an input verb.
std::string verb_of(const std::string& action) {
    constexpr std::string_view kPrefix = "desktop.";
    const std::string verb = action.starts_with(kPrefix) ? action.substr(kPrefix.size()) : action;
    if (std::find(std::begin(desktop::kVerbs), std::end(desktop::kVerbs), verb) == std::end(desktop::kVerbs)) {
        throw AbilityError("unknown action: " + verb);
    }
    return verb;
}

// ---- The machine's own desktop --------------------------------------------------------------------------------------

asio::awaitable<void> system_screenshot(os::Rect region, std::string path) {
    co_await os::screenshot(region, std::move(path));
}

// Decoding and resampling a large capture takes long enough to stall the loop, so it runs on the pool.
asio::awaitable<imaging::Size> system_cap(std::string path, int max_edge) {
    co_return co_await run_blocking([path, max_edge] { return imaging::cap_long_edge(path, max_edge); });
}

}  // namespace

Desktop Desktop::system() {
    return Desktop{.default_monitor = os::default_monitor,
                   .screenshot = system_screenshot,
                   .cap_long_edge = system_cap,
                   .locate_cursor = desktop::locate_cursor,
                   .perform = desktop::perform};
}

// ---- watch ----------------------------------------------------------------------------------------------------------

asio::awaitable<Answer> watch(Context self, tools::Arguments args) {
    co_return co_await watch_on(Desktop::system(), std::move(self), std::move(args));
}

asio::awaitable<Answer> watch_on(Desktop desk, Context self, tools::Arguments args) {
    trace(self, "watch", args);
    const std::int64_t x = integer_or(args, "watch", "x", 0);
    const std::int64_t y = integer_or(args, "watch", "y", 0);
    const std::int64_t dx = integer_or(args, "watch", "dx", 0);
    const std::int64_t dy = integer_or(args, "watch", "dy", 0);
    const std::string question = args.text_or("question", "");

    const os::Rect monitor = co_await monitor_of(desk);
    os::Rect region = monitor;
    if (dx > 0 && dy > 0) {
        const std::optional<os::Rect> part = region_on(monitor, x, y, dx, dy);
        if (!part) {
            throw AbilityError(fmt::format(
                "the region x={}, y={}, dx={}, dy={} lies outside your screen ({}x{}) \u2014 pick a region inside it, "
                "or leave out x, y, dx and dy to see the whole screen",
                x, y, dx, dy, monitor.width, monitor.height));
        }
        region = *part;
    }
    const std::string taken = co_await capture(desk, self, region, "");
    co_return look_request(taken, question);
}

// ---- locate ---------------------------------------------------------------------------------------------------------

asio::awaitable<Answer> locate(Context self, tools::Arguments args) {
    co_return co_await locate_on(Desktop::system(), std::move(self), std::move(args));
}

asio::awaitable<Answer> locate_on(Desktop desk, Context self, tools::Arguments args) {
    trace(self, "locate", args);
    const std::string target = args.text_or("target", "");
    if (target.empty()) {
        throw AbilityError("target is required");
    }
    const os::Rect monitor = co_await monitor_of(desk);
    desktop::Point cursor = co_await run_blocking([desk] { return desk.locate_cursor(); });
    const bool inside = monitor.left <= cursor.x && cursor.x < monitor.left + monitor.width &&
                        monitor.top <= cursor.y && cursor.y < monitor.top + monitor.height;
    if (!inside) {
        // The cursor must be on the image for her to measure from it.
        const Json centre{{"x", monitor.left + monitor.width / 2}, {"y", monitor.top + monitor.height / 2}};
        cursor = co_await run_blocking([desk, centre] {
            desk.perform("mouse_move", centre);
            return desk.locate_cursor();
        });
    }
    const std::string taken = co_await capture(desk, self, monitor, "-locate");
    const int longer = std::max(monitor.width, monitor.height);
    const double factor = longer > MAX_RETINA_EDGE ? static_cast<double>(MAX_RETINA_EDGE) / longer : 1.0;
    const auto cx = static_cast<std::int64_t>(std::trunc((cursor.x - monitor.left) * factor));
    const auto cy = static_cast<std::int64_t>(std::trunc((cursor.y - monitor.top) * factor));
    const std::string question = fmt::format(
        "The cursor is at ({}, {}) on this screen. Where is '{}'? Return its center coordinates as `x=<N> y=<N>` and "
        "the distance from the cursor as `dx=<N> dy=<N>`. If you can't find it, say so plainly.",
        cx, cy, target);
    co_return look_request(taken, question);
}

// ---- screen ---------------------------------------------------------------------------------------------------------

asio::awaitable<Answer> screen(Context self, tools::Arguments args) {
    co_return co_await screen_on(Desktop::system(), std::move(self), std::move(args));
}

asio::awaitable<Answer> screen_on(Desktop desk, Context self, tools::Arguments args) {
    trace(self, "screen", args);
    const std::string action = args.text_or("action", "");
    const std::string watch_for = args.text_or("watch_for", "");
    if (action.empty()) {
        throw AbilityError("action is required");
    }
    if (watch_for.empty()) {
        throw AbilityError("watch_for is required \u2014 name what your vision should check for after the action");
    }
    const std::optional<View> view = read_view(view_of(self));
    if (!view) {
        throw AbilityError(std::string(kNoView));
    }
    // One action, then one observation: no input while she has not seen what the last one did.
    if (self.messages && !view->capture.empty() && unseen(self.messages(), view->capture)) {
        throw AbilityError(std::string(kUnseen));
    }
    const std::string verb = verb_of(action);
    Json further = args.values();
    further.erase("action");
    further.erase("watch_for");
    // The verbs block: the pointer device is made on first use and typing may go through the clipboard programs.
    const Json arguments = translated(further, *view);
    co_await run_blocking([desk, verb, arguments] { return desk.perform(verb, arguments); });

    const os::Rect monitor = co_await monitor_of(desk);
    const std::string taken = co_await capture(desk, self, monitor, "");
    co_return look_request(taken, watch_for);
}

}  // namespace orvanta::abilities
