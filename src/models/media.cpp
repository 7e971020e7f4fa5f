#include "models/media.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "models/adapter.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::models {
namespace {

// What the provider draws and speaks with, or none for a provider that does neither. Lower-cased first, so
// "OpenAI" is accepted as well.
std::optional<AdapterKind> media_provider(const Model& model) {
    if (!model.provider) {
        return std::nullopt;
    }
    const std::optional<AdapterKind> kind = provider_kind(lower(*model.provider));
    if (kind == AdapterKind::openai || kind == AdapterKind::xai || kind == AdapterKind::gemini) {
        return kind;
    }
    return std::nullopt;
}

// The provider as stored, quoted, or None for a local model: how a refusal names it.
std::string named(const Model& model) { return model.provider ? fmt::format("'{}'", *model.provider) : "None"; }

// A prompt's content as text: the text itself, or the text blocks of a list joined by line breaks.
std::string content_text(const Json& content) {
    if (content.is_string()) {
        return content.get<std::string>();
    }
    std::string text;
    if (content.is_array()) {
        for (const Json& block : content) {
            if (block.is_object() && block.value("type", "") == "text") {
                if (!text.empty()) {
                    text += '\n';
                }
                text += block.value("text", "");
            }
        }
    }
    return text;
}

// The trimmed text of every system prompt with content, in order.
std::vector<std::string> framing(const std::vector<Prompt>& identity) {
    std::vector<std::string> pieces;
    for (const Prompt& prompt : identity) {
        if (prompt.role != "system") {
            continue;
        }
        const std::string text(trim(content_text(prompt.content)));
        if (!text.empty()) {
            pieces.push_back(text);
        }
    }
    return pieces;
}

std::string blank_line_joined(const std::vector<std::string>& pieces) {
    return fmt::format("{}", fmt::join(pieces, "\n\n"));
}

const VoiceCharacter& character_named(std::string_view name) {
    for (const VoiceCharacter& character : kCharacters) {
        if (character.name == name) {
            return character;
        }
    }
    return kCharacters.front();
}

std::string_view voice_of(const VoiceCharacter& character, AdapterKind kind) {
    switch (kind) {
        case AdapterKind::xai:
            return character.xai;
        case AdapterKind::gemini:
            return character.gemini;
        default:
            return character.openai;
    }
}

}  // namespace

asio::awaitable<std::string> imagine(Model model, std::vector<Prompt> identity, std::string description) {
    const std::optional<AdapterKind> kind = media_provider(model);
    if (!kind) {
        throw EngineConnectionError("Image generation requires an OpenAI, xAI, or Gemini provider; got " + named(model),
                                    model);
    }
    std::vector<std::string> pieces = framing(identity);
    if (const std::string_view wanted = trim(description); !wanted.empty()) {
        pieces.emplace_back(wanted);
    }
    const std::string prompt = blank_line_joined(pieces);
    if (prompt.empty()) {
        throw EngineConnectionError("imagine requires a non-empty description", model);
    }
    logger::debug("models.imagine", {{"model", model.name},
                                     {"provider", model.provider ? Json(*model.provider) : Json(nullptr)},
                                     {"chars", code_point_count(prompt)}});
    std::vector<std::string> images;
    try {
        images = co_await adapter_for(*kind)->image(ImageRequest{.base_url = model.url.value_or(""),
                                                                 .api_key = model.api_key.value_or(""),
                                                                 .model = model.name,
                                                                 .prompt = prompt,
                                                                 .n = 1});
    } catch (const TransportError& e) {
        throw EngineConnectionError(fmt::format("Could not reach image service: {}", e.what()), model);
    } catch (const ServiceError& e) {
        throw EngineConnectionError(fmt::format("Image service returned an error: {}", e.what()), model);
    }
    if (images.empty()) {
        throw EngineConnectionError("Image service returned no images", model);
    }
    co_return std::move(images.front());
}

asio::awaitable<std::string> speech(Model model, std::vector<Prompt> identity, std::string character, std::string tone,
                                    std::string feeling, std::string content) {
    const std::optional<AdapterKind> kind = media_provider(model);
    if (!kind) {
        throw EngineConnectionError("Voice synthesis requires an OpenAI, xAI, or Gemini provider; got " + named(model),
                                    model);
    }
    const std::string voice(voice_of(character_named(character), *kind));
    std::vector<std::string> pieces = framing(identity);
    if (!tone.empty()) {
        pieces.push_back("Tone: " + tone);
    }
    if (!feeling.empty()) {
        pieces.push_back("Feeling: " + feeling);
    }
    std::optional<std::string> instructions;
    // xAI takes the voice alone.
    if (!pieces.empty() && *kind != AdapterKind::xai) {
        instructions = blank_line_joined(pieces);
    }
    logger::debug("models.speech", {{"model", model.name},
                                    {"provider", model.provider ? Json(*model.provider) : Json(nullptr)},
                                    {"character", character},
                                    {"voice", voice},
                                    {"tone", tone},
                                    {"feeling", feeling},
                                    {"chars", code_point_count(content)}});
    try {
        co_return co_await adapter_for(*kind)->speech(SpeechRequest{.base_url = model.url.value_or(""),
                                                                    .api_key = model.api_key.value_or(""),
                                                                    .model = model.name,
                                                                    .text = std::move(content),
                                                                    .voice = voice,
                                                                    .instructions = std::move(instructions)});
    } catch (const TransportError& e) {
        throw EngineConnectionError(fmt::format("Could not reach voice service: {}", e.what()), model);
    } catch (const ServiceError& e) {
        throw EngineConnectionError(fmt::format("Voice service returned an error: {}", e.what()), model);
    }
}

}  // namespace orvanta::models
