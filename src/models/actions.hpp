#pragma once
// Turns an Action declaration into what a structured model call needs: a JSON
// Schema in the provider's own tool-call shape (for providers with native tool
// calls) and the plain-text output specification appended to the question.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/json_text.hpp"
#include "runtime/records.hpp"

namespace orvanta::models {

// The JSON Schema of `action`. Every provider but "gemini" gets closed objects
// ("additionalProperties"); "openai" lists every field of an object as required.
Json to_json_schema(const Action& action, std::string_view provider = "");

// What a request carries to force the structured reply: the one-element tool
// list and the tool choice, both absent for providers without native tool
// calls (xAI, the local engine, any other name).
struct ToolDeclaration {
    std::optional<Json> tools;
    std::optional<Json> tool_choice;
};

ToolDeclaration translation(std::string_view provider, const Action& action, std::string_view model_name = "");

// The output specification: the shape of the expected JSON and, for a choice,
// one line per variant with its description.
std::string output(const Action& action);

// The placeholder text of one value, e.g. {"text": "<text>", "rest": <bool>}.
std::string shape(const Action& action);

// The first own field of an object that is a choice, or an array of choices; null when there is none.
const Action* decision_field(const Action& action);

}  // namespace orvanta::models
