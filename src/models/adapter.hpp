#pragma once
// The provider adapters behind the model gateway: one per provider API, each
// streaming a conversation's reply chunk by chunk. The gateway picks one by
// the model's provider and maps the adapters' errors onto its own.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/provider.hpp"
#include "runtime/json_text.hpp"
#include "runtime/records.hpp"

namespace orvanta::models {

namespace asio = boost::asio;

// The service answered, but with an HTTP error, a stream error event, a
// refusal or block, a truncation before any content or an unusable payload.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No HTTP exchange could be completed; the message is the HTTP client's own text.
class TransportError : public ServiceError {
public:
    using ServiceError::ServiceError;
};

// The local engine answered with an HTTP error, a stream chunk carried an
// error, or a conversation stream ended abnormally before any content.
class OllamaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The adapter serving `model` in conversations: the local engine when it has no
// provider; "anthropic", "xai" and "gemini" their own; every other name (as
// stored, lower case) the OpenAI-compatible adapter at the model's own URL.
AdapterKind adapter_kind(const Model& model);

// One conversation call as an adapter receives it.
struct ChatRequest {
    std::string base_url;
    std::string api_key;  // the empty text when absent; unused by the local engine
    std::string model;
    Json messages;                    // prepared for this adapter
    std::optional<Json> tools;        // chat_json of Anthropic, OpenAI and Gemini only
    std::optional<Json> tool_choice;  // idem
};

// One image generation call: `n` images for `prompt`.
struct ImageRequest {
    std::string base_url;
    std::string api_key;
    std::string model;
    std::string prompt;
    int n = 1;
};

// One speech synthesis call. `instructions` steer the voice where the provider takes them (OpenAI in its own
// field, Gemini in front of the spoken text); xAI takes only the voice.
struct SpeechRequest {
    std::string base_url;
    std::string api_key;
    std::string model;
    std::string text;
    std::string voice;
    std::optional<std::string> instructions;
};

// Receives each non-empty text chunk of a reply, in order.
using ChunkSink = std::function<void(std::string chunk)>;

class ProviderAdapter {
public:
    virtual ~ProviderAdapter() = default;

    // A free-text reply; an empty stream is a normal end. Fails with
    // ServiceError, TransportError or OllamaError.
    virtual asio::awaitable<void> chat(ChatRequest request, ChunkSink on_chunk) = 0;
    // The chunks of one JSON reply, forced by `tools` where given, else by the
    // provider's JSON mode.
    virtual asio::awaitable<void> chat_json(ChatRequest request, ChunkSink on_chunk) = 0;
    // Succeeds when the provider accepts the key.
    virtual asio::awaitable<void> verify_key(std::string base_url, std::string api_key) = 0;
    // The images generated, each as the file bytes the provider sent. Providers that do not draw fail with
    // ServiceError.
    virtual asio::awaitable<std::vector<std::string>> image(ImageRequest request);
    // The audio file's bytes (MP3, or WAV from Gemini). Providers that do not speak fail with ServiceError.
    virtual asio::awaitable<std::string> speech(SpeechRequest request);
};

// The adapter in use for `kind`: the one installed, else this build's own.
std::shared_ptr<ProviderAdapter> adapter_for(AdapterKind kind);

// Installs `adapter` for `kind` (null restores this build's own) and returns the
// one it replaces. For wiring at start-up and for tests; call it on the loop's
// thread while no conversation is running.
std::shared_ptr<ProviderAdapter> install_adapter(AdapterKind kind, std::shared_ptr<ProviderAdapter> adapter);

}  // namespace orvanta::models
