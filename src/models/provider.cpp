#include "models/provider.hpp"

#include <array>
#include <utility>

namespace orvanta::models {
namespace {

constexpr std::array<std::pair<std::string_view, AdapterKind>, 5> kNames{{
    {"ollama", AdapterKind::ollama},
    {"anthropic", AdapterKind::anthropic},
    {"openai", AdapterKind::openai},
    {"gemini", AdapterKind::gemini},
    {"xai", AdapterKind::xai},
}};

}  // namespace

std::optional<AdapterKind> provider_kind(std::string_view provider) {
    for (const auto& [name, kind] : kNames) {
        if (kind != AdapterKind::ollama && name == provider) {
            return kind;
        }
    }
    return std::nullopt;
}

std::string_view adapter_name(AdapterKind kind) {
    for (const auto& [name, known] : kNames) {
        if (known == kind) {
            return name;
        }
    }
    return "openai";
}

}  // namespace orvanta::models
