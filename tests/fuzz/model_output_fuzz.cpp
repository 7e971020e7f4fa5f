// The reader of model answers: the first JSON object in any text, with stringified JSON unwrapped at any depth, and
// how the persona's commands read its values. It may refuse with ModelError, never crash; what it returns is an
// object that writes out and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mind/thought.hpp"
#include "models/gateway.hpp"
#include "runtime/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orvanta::Json value;
    try {
        value = orvanta::models::extract_json(text);
    } catch (const orvanta::ModelError&) {
        return 0;
    }
    if (!value.is_object()) {
        __builtin_trap();
    }
    for (const auto& [selector, argument] : value.items()) {
        orvanta::thought::text_of(argument);
        orvanta::thought::item(selector, argument);
    }
    const std::string line = orvanta::to_line(value);
    if (!orvanta::parse_foreign_json(line)) {
        __builtin_trap();
    }
    orvanta::to_pretty(value);
    return 0;
}
