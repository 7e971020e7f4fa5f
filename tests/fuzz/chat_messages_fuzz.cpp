// The readers of what the chat services send: a Telegram getUpdates result, a Discord gateway frame and a page of a
// Discord channel's history, all taken from the same bytes. They answer "none" for what they cannot use and never fail;
// what they read back is sane.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/chat_messages.hpp"
#include "agents/connection.hpp"

namespace {

void check(bool sane) {
    if (!sane) {
        __builtin_trap();
    }
}

void telegram(const orvanta::Json& value) {
    using namespace orvanta::agents;
    const orvanta::Json& updates = value.is_object() && value.contains("result") ? value["result"] : value;
    next_offset(updates);
    const auto each = [](const orvanta::Json& update) {
        for (std::string_view name : {"", "Ada"}) {
            if (const auto message = read_update(update, name)) {
                check(!message->chat.empty());
                check(!message->file_id || safe_name(*message->file_id));
            }
        }
    };
    if (updates.is_array()) {
        for (const orvanta::Json& update : updates) {
            each(update);
        }
    } else {
        each(updates);
    }
}

void discord(std::string_view text) {
    using namespace orvanta::agents::discord;
    const auto frame = read_frame(text);
    if (!frame) {
        return;
    }
    check(frame->op >= 0);
    for (std::string_view bot : {"", "1"}) {
        if (const auto message = read_message(frame->data, bot, "Ada")) {
            check(!message->id.empty() && !message->channel.empty());
            check(!message->attachment || (orvanta::agents::safe_name(message->attachment->id) &&
                                           orvanta::agents::safe_name(message->attachment->extension)));
        }
    }
}

void discord_history(const orvanta::Json& value) {
    using namespace orvanta::agents::discord;
    const auto page = read_history(value);
    if (!page) {
        return;
    }
    check(page->messages.size() <= page->entries && page->messages.empty() == page->newest.empty());
    for (std::size_t i = 0; i < page->messages.size(); ++i) {
        const std::string& id = page->messages[i]["id"].get_ref<const std::string&>();
        check(snowflake(id) && !later(id, page->newest));
        check(i == 0 || !later(page->messages[i - 1]["id"].get_ref<const std::string&>(), id));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto value = orvanta::parse_foreign_json(text)) {
        telegram(*value);
        discord_history(*value);
    }
    discord(text);
    return 0;
}
