#pragma once
// Read-only views of what a persona keeps on disk, whether or not she is served.
#include <memory>
#include <vector>

#include "runtime/records.hpp"

namespace orvanta::views {

struct ConversationData {
    std::vector<Json> messages;  // the conversation log's entries, in file order, as stored
};

// Today's conversation log. Fails as a whole, with the error's text, when a line is not a JSON object.
Outcome<ConversationData> conversation(const std::shared_ptr<Persona>& persona);

}  // namespace orvanta::views
