#pragma once
// Read-only views of what a persona keeps on disk, whether or not she is served.
#include <memory>
#include <vector>

#include "runtime/records.hpp"

namespace orvanta::views {

struct ConversationData {
    std::vector<Json> messages;  // the conversation log's entries, in file order, as stored
};

struct KnowledgeData {
    Json memory;       // long-term file key -> its Markdown text; files empty after trimming are left out
    Json instruction;  // [{"intention", "body", "source": "builtin" | "custom"}]: built-in first, then her own
};

struct DiagnoseData {
    std::string status;
    Json mind;                 // the stored mind state (messages, archive, context), channel credentials masked
    std::vector<Json> health;  // the health log's entries, oldest first
};

// Today's conversation log. Fails as a whole, with the error's text, when a line is not a JSON object.
Outcome<ConversationData> conversation(const std::shared_ptr<Persona>& persona);

// Her long-term files and the procedures she knows. Fails with "Could not read knowledge." when a file cannot be
// read.
Outcome<KnowledgeData> knowledge(const std::shared_ptr<Persona>& persona);

// Status, stored mind state and health log. A damaged memory file or health log degrades to an empty mind or an
// empty list, with a warning in the log; it never fails the view.
Outcome<DiagnoseData> diagnose(const std::shared_ptr<Persona>& persona);

}  // namespace orvanta::views
