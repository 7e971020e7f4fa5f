#pragma once
// Reads the conversation exports of other AI assistants into plain conversations: lists of messages with a role
// ("user" or "assistant") and a text. Two formats are known: Claude's export (source "claude"), an array of
// conversations holding `chat_messages`, and ChatGPT's (any other source), an array of conversations whose `mapping`
// holds the message nodes.
//
// Exports run to hundreds of megabytes, so the text is never parsed whole: the reader walks the top-level array one
// conversation at a time and builds a JSON tree of that conversation only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::models {

struct HistoryMessage {
    std::string role;  // "user" or "assistant"
    std::string content;

    bool operator==(const HistoryMessage&) const = default;
};

// Never empty: conversations that yield no message are left out.
using HistoryConversation = std::vector<HistoryMessage>;

// The message every unreadable export fails with (as ModelError).
inline constexpr std::string_view kUnreadableHistory = "Could not parse external data";

// Walks an export conversation by conversation. The text must outlive the reader.
class HistoryReader {
public:
    HistoryReader(std::string_view data, std::string_view source);

    // The next conversation that has messages, or none after the last. Throws ModelError (kUnreadableHistory) where
    // the text stops being an export of the reader's format; the conversations handed out before stay valid.
    std::optional<HistoryConversation> next();

private:
    // The text of the next top-level element, or none at the closing bracket.
    std::optional<std::string_view> next_element();
    void skip_space();

    std::string_view data_;
    bool claude_;
    std::size_t at_ = 0;
    bool opened_ = false;
    bool closed_ = false;
};

// Reads the whole export, checking all of it before returning anything. Throws ModelError (kUnreadableHistory).
std::vector<HistoryConversation> read_external_history(std::string_view data, std::string_view source);

// Checks the whole export without keeping its conversations; the number of conversations that have messages.
// Throws ModelError (kUnreadableHistory).
std::size_t check_external_history(std::string_view data, std::string_view source);

}  // namespace orvanta::models
