#pragma once
// The persona's cognitive cycle. `run` is the tick of her worker: it walks the mind of the current phase, executes the
// capability calls the steps decide on, and starts pass after pass while she acts, until a pass executes nothing.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/json_text.hpp"

namespace orvanta {
class Living;
}

namespace orvanta::clock {

namespace asio = boost::asio;

// What the persona reads when a parse fault is fed back to her; {hint} is the parser's hint.
inline constexpr const char* kParseNote =
    "SYSTEM NOTE\nYour previous output couldn't be parsed: {hint}\nRe-emit a single JSON object matching the schema. "
    "This is system feedback about your output shape, not a tool result.";

// A pass whose output did not parse is retried after these pauses, one after another; the next parse fault of the
// same run ends it, so a model that keeps answering garbage costs a few calls, not a loop (the health check then sees
// the faults). A nudge cuts a pause short: the new run starts afresh.
inline constexpr std::array<std::chrono::milliseconds, 2> kParseRetryPauses{std::chrono::seconds(1),
                                                                            std::chrono::seconds(2)};

// One run of the cycle, for the worker's tick.
asio::awaitable<void> run(std::shared_ptr<Living> living);

// Runs one capability call ({"tools.{name}": {arguments}}), remembers the call and its result, and announces it.
// Returns the status, or nothing when the item was malformed and skipped. Never fails on what a capability does.
asio::awaitable<std::optional<std::string>> execute(std::shared_ptr<Living> living, Json item);

}  // namespace orvanta::clock
