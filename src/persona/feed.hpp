#pragma once
// Feeding a persona the history of a person's conversations with another AI assistant. Each imported conversation is
// lived through by a past living: a sandboxed copy of her runtime whose memory holds only that conversation, never
// written to disk, on a pulse that feels nothing, whose one piece of work is a night's consolidation. It rewrites her
// long-term files from what she read; the context it carries comes to the live persona as a message from the person.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/records.hpp"

namespace orvanta {

class Living;

namespace persona {

namespace asio = boost::asio;

struct FeedData {
    std::shared_ptr<Persona> persona;
};
Json storage(const FeedData& data);
Json safe(const FeedData& data);

inline constexpr std::string_view kFeedUnreadableMessage =
    "Could not parse the external data. Please check the file format.";
inline constexpr std::string_view kFeedConnectionMessage =
    "Could not analyze the conversations. Please make sure the model is running.";
inline constexpr std::string_view kFedMessage = "Persona fed successfully";

// Feeds the served persona whose Living this is the export `data` (source "claude" for Claude's format, any other
// for ChatGPT's). The whole export is checked before the first conversation is consolidated, so an unreadable one
// changes nothing. Conversations are consolidated one after the other, in export order; a model that cannot be
// reached ends the feed, and what was consolidated before stays. Answers once the fed messages are on disk. The
// live worker is not nudged: she takes the messages in with her next cycle.
asio::awaitable<Outcome<FeedData>> feed(std::shared_ptr<Living> living, std::string data, std::string source);

}  // namespace persona
}  // namespace orvanta
