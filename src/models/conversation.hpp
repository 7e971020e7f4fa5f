#pragma once
// The conversation handed to a provider adapter: the caller's prompts and the
// final question as messages, then rewritten into the shape each provider
// accepts (cache markers, images, voice notes and documents).

#include <string>
#include <vector>

#include "models/adapter.hpp"
#include "runtime/json_text.hpp"
#include "runtime/records.hpp"

namespace orvanta::models {

// Free-text conversations and structured (JSON) ones prepare blocks differently.
enum class Purpose { chat, tool };

// One message per prompt with content, in order ({role, content} and
// "cache_point": true where set), then the user message `question`. The
// prompts' contents are moved into it.
Json build_conversation(std::vector<Prompt> prompts, std::string question);

// `messages` as the adapter of `kind` takes them for `purpose`.
Json prepare_conversation(Json messages, AdapterKind kind, Purpose purpose);

}  // namespace orvanta::models
