#pragma once
// The single road to a language model. `chat` answers free text, `tool` one
// JSON object shaped by an Action. Every provider failure ends as
// EngineConnectionError (the service cannot be used) or ModelError (the
// service answered, but the answer is unusable); nothing is retried here.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_text.hpp"
#include "runtime/records.hpp"

namespace orvanta::models {

namespace asio = boost::asio;

// Decides from the text received so far whether a JSON reply is complete.
using Done = std::function<bool(std::string_view text)>;

// The reply with reasoning sections removed, trimmed. An empty reply fails
// with ModelError unless `allow_empty`.
asio::awaitable<std::string> chat(Model model, std::vector<Prompt> prompts, std::string question,
                                  bool allow_empty = false);

// The JSON object the model answered for `action`, or none for an empty
// object. Without `done` the reply is complete once it begins with a whole
// JSON object.
asio::awaitable<std::optional<Json>> tool(Model model, std::vector<Prompt> prompts, std::string question, Action action,
                                          Done done = {});

// The first JSON object in `text`, with JSON that was written as a string
// decoded in place at any depth. Fails with ModelError carrying `text`.
Json extract_json(std::string_view text);

// Whether `model` runs in the local engine (it has no provider).
bool is_local(const Model& model);

// Succeeds when the provider accepts the model's key (a local model at once);
// fails with ModelError.
asio::awaitable<void> verify_key(Model model);

}  // namespace orvanta::models
