#pragma once
// What the chat services send, read without any transport: a Telegram update and a Discord gateway frame become
// the few facts a persona's gateway acts on. Everything here takes text from outside as it comes, so every reader
// answers "none" for what it cannot use and never fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/json_text.hpp"

namespace orvanta::agents {

// A member as text: a string as it is, any other value as one-line JSON, the empty text when absent, null, or when
// `object` is not an object.
std::string text_of(const Json& object, std::string_view key);
// A member that is an object; an empty object for anything else.
const Json& member(const Json& object, std::string_view key);

// The largest file a chat download takes: far more than a persona reads, far less than the services allow.
inline constexpr std::size_t kDownloadLimit = 64U << 20U;

// The command a message carries: its first bot_command entity's text (offsets in UTF-16 code units, as the Bot API
// counts them) without the "/" and cut at "@", or none.
std::optional<std::string> bot_command(const Json& message);

// Whether a message reaches a persona called `name`: every message of a private chat or a channel; in a group only
// one whose text (or caption) mentions the name, in any letter case.
bool direct_or_mentioned(const Json& message, std::string_view name);

// What one update asks of a bot: a message in a chat, with its words (text, or caption when the text is empty), the
// command it carries, and the file it brings with the extension that file takes when Telegram's path names none and
// the name its sender's file had (documents and audio files have one; it is shown, never used as a path).
struct TelegramMessage {
    std::string chat;
    std::string text;
    std::string command;
    std::optional<std::string> file_id;  // only ids made of letters, digits, '_' and '-'
    std::string default_extension;
    std::string file_name;
};

// The offset that confirms every update of a getUpdates result: one past the last update's id; none when the result
// names none usable.
std::optional<long long> next_offset(const Json& updates);

// The message an update of getUpdates carries for a persona called `persona_name` (empty: no group filter); none
// for anything else (edits, reactions, members joining, a group message not meant for her, malformed updates).
std::optional<TelegramMessage> read_update(const Json& update, std::string_view persona_name);

namespace discord {

// Whether a MESSAGE_CREATE reaches a persona called `name` whose bot is `bot_id`: every direct message; in a guild
// only one that mentions the bot or whose content names the persona, in any letter case.
bool direct_or_mentioned(const Json& message, std::string_view bot_id, std::string_view name);

// One gateway frame as the session acts on it: its op code, sequence number, event name and data ("d" as sent).
struct Frame {
    int op = -1;
    std::optional<long long> sequence;
    std::string event;
    Json data;
};

// A gateway text read as a frame; none when it is not a JSON object with a whole-number "op".
std::optional<Frame> read_frame(std::string_view text);

// A file a message brings, as it will be fetched: its id (letters, digits, '_' and '-' only), its http(s) link and
// the extension it is saved under.
struct Attachment {
    std::string id;
    std::string url;
    std::string extension;
    std::string name;  // the file's name as its sender gave it; shown, never used as a path
};

// A message a person wrote where the bot reads it, as the persona takes it in.
struct Message {
    std::string id;
    std::string channel;
    std::string text;
    std::optional<Attachment> attachment;  // the first file, when it can be fetched safely
};

// Whether `id` is a snowflake as Discord writes one: 1 to 20 decimal digits, no leading zero. Only such ids are put
// into a REST route or compared.
bool snowflake(std::string_view id);
// Whether snowflake `a` was made after snowflake `b`: ids grow with time.
bool later(std::string_view a, std::string_view b);

// The message of a MESSAGE_CREATE (or of a channel's history) for a persona called `name` whose bot is `bot_id`;
// none for bots (this one included), for a message whose id or channel is not a snowflake string, and for a guild
// message not meant for her.
std::optional<Message> read_message(const Json& data, std::string_view bot_id, std::string_view name);

// One page of a channel's history as GET /channels/{id}/messages answers it (newest first).
struct HistoryPage {
    std::vector<Json> messages;  // the entries that are objects with a snowflake "id", oldest first
    std::string newest;          // the newest of their ids; empty when there is none
    std::size_t entries = 0;     // entries in the answer, usable or not
};

// The page an answer of the history route holds; none when the answer is not a list.
std::optional<HistoryPage> read_history(Json answer);

}  // namespace discord

}  // namespace orvanta::agents
