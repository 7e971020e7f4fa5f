#pragma once
// The adapter for Anthropic's Messages API: streamed conversations over server-sent events (free text, or one JSON
// object through a forced tool call), prompt-cache markers with a one-hour lifetime, and the key test.
//
// Conversations POST to base URL + "/v1/messages"; the key travels only in the "x-api-key" header. An empty reply
// whose stop reason is "max_tokens", "refusal" or "model_context_window_exceeded" fails with ServiceError; any other
// empty reply is a normal end.

#include <memory>

#include "models/adapter.hpp"

namespace orvanta::models::anthropic {

std::shared_ptr<ProviderAdapter> make_adapter();

}  // namespace orvanta::models::anthropic
