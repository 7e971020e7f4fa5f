#pragma once
// The abilities that give the persona her desktop: `watch` captures her screen (or a region of it) for the eye,
// `locate` captures it and asks where a named element is, and `screen` performs one input step and captures the
// result with her own verification question. Each answers with a perception request that realize completes on the
// next pass: one action, then one observation.
//
// She only ever sees the default monitor, through images at most MAX_RETINA_EDGE on the long edge. Three coordinate
// spaces meet here: the compositor's (the whole desktop, the unit of the cursor and of the input verbs), the
// landscape (the desktop rectangle she last captured) and the retina (the size of the image she saw). The Living's
// view keeps the last landscape and retina, so that `screen` can translate her image coordinates back to the desktop
// and refuse anything outside what she saw.

#include <functional>
#include <string>
#include <string_view>

#include "mind/abilities.hpp"
#include "platform/desktop_input.hpp"
#include "platform/imaging.hpp"
#include "platform/screen_capture.hpp"

namespace orvanta::abilities {

inline constexpr int MAX_RETINA_EDGE = 1500;

// The checklist `watch` asks the eye when she gives no question of her own.
extern const std::string_view SCAN;

// Everything the screen abilities ask of the desktop. `system()` is the machine's own; a test hands in one that
// records what was asked.
struct Desktop {
    // The geometry of the one monitor she may see.
    std::function<asio::awaitable<os::Rect>()> default_monitor;
    // Captures a rectangle of the desktop to a PNG at `path`.
    std::function<asio::awaitable<void>(os::Rect region, std::string path)> screenshot;
    // Shrinks the image at `path` to at most `max_edge` on its longer edge; answers the resulting size.
    std::function<asio::awaitable<imaging::Size>(std::string path, int max_edge)> cap_long_edge;
    // The pointer's position; called off the event loop, like `perform`.
    std::function<desktop::Point()> locate_cursor;
    // One input verb with its arguments in compositor coordinates; answers the verb's own text. Blocking: the
    // abilities call it on the blocking pool.
    std::function<std::string(std::string_view verb, const Json& args)> perform;

    static Desktop system();
};

// x, y, dx, dy: a region local to the monitor (both sizes positive), else the whole monitor; question: what to
// answer (empty: SCAN).
asio::awaitable<Answer> watch(Context self, tools::Arguments args);
asio::awaitable<Answer> watch_on(Desktop desk, Context self, tools::Arguments args);

// target: what to find.
asio::awaitable<Answer> locate(Context self, tools::Arguments args);
asio::awaitable<Answer> locate_on(Desktop desk, Context self, tools::Arguments args);

// action: one input verb (a leading "desktop." is dropped); watch_for: the question for the capture after it; every
// further argument goes to the verb, coordinates translated from her last image to the desktop.
asio::awaitable<Answer> screen(Context self, tools::Arguments args);
asio::awaitable<Answer> screen_on(Desktop desk, Context self, tools::Arguments args);

}  // namespace orvanta::abilities
