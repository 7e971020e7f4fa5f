#pragma once
// The model providers the system speaks to, by the names a model's record stores for them.

#include <optional>
#include <string_view>

namespace orvanta::models {

enum class AdapterKind { ollama, anthropic, openai, gemini, xai };

// The provider a model record's provider name (lower case, as stored) names: "anthropic", "openai", "gemini" or
// "xai"; none for any other name, which callers treat as their own case (an OpenAI-compatible service, an unknown
// provider). The local engine has no name: a model without a provider is its.
std::optional<AdapterKind> provider_kind(std::string_view provider);

// The lower-case name of the adapter, as in its reports ("ollama", "anthropic", ...).
std::string_view adapter_name(AdapterKind kind);

}  // namespace orvanta::models
