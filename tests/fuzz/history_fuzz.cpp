// The reader of exported chat histories: any bytes, read as either format (chosen by the first byte). It may refuse
// with ModelError, never crash; what it reads is non-empty conversations of user and assistant lines, and checking
// the whole export counts exactly the conversations reading it yields.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "models/history.hpp"
#include "runtime/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view source = data[0] % 2 == 0 ? "claude" : "chatgpt";
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<orvanta::models::HistoryConversation> read;
    try {
        read = orvanta::models::read_external_history(text, source);
    } catch (const orvanta::ModelError&) {
        try {
            orvanta::models::check_external_history(text, source);
        } catch (const orvanta::ModelError&) {
            return 0;
        }
        __builtin_trap();  // refused by one pass and not the other
    }
    if (orvanta::models::check_external_history(text, source) != read.size()) {
        __builtin_trap();
    }
    for (const orvanta::models::HistoryConversation& conversation : read) {
        if (conversation.empty()) {
            __builtin_trap();
        }
        for (const orvanta::models::HistoryMessage& message : conversation) {
            if (message.role != "user" && message.role != "assistant") {
                __builtin_trap();
            }
        }
    }
    return 0;
}
