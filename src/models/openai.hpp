#pragma once
// The adapter of the OpenAI chat-completions protocol, and with it of every compatible service a model reaches under
// another provider name (a local llama.cpp server, vLLM, LM Studio, a hosted gateway): streamed conversations, JSON
// replies forced by a function call or by JSON mode, the key test, speech and images.
//
// xAI speaks the same protocol with a few differences; its adapter drives the same stream reading through a Dialect
// of its own and shares the media exchange below.
//
// Every request carries the key only in "Authorization: Bearer {key}", private to the URL's origin.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/adapter.hpp"
#include "models/cloud.hpp"
#include "runtime/json_text.hpp"
#include "runtime/value.hpp"

namespace orvanta::models::openai {

namespace asio = boost::asio;

// What sets one chat-completions service apart in its stream.
struct Dialect {
    std::string label;     // begins every text: "OpenAI"
    std::string provider;  // names it in reports: "openai"
    // Whether `chat_json` forces a function call when given tools; otherwise it always asks for a JSON object.
    bool takes_tools = true;
    // Whether a reply's refusal text is collected, reported and raised.
    bool reads_refusals = true;
    // The error of a reply the content filter stopped before any chunk, given the completion tokens spent.
    std::string (*content_filtered)(std::int64_t completion_tokens) = nullptr;
};

// OpenAI's own dialect.
const Dialect& dialect();

// A JSON POST to `url` with the bearer key.
cloud::Call post(std::string url, const std::string& api_key, Json body);
// The same for a speech or image request, whose silent connection ends by the model read timeout setting as a
// conversation's does: a service that accepts and never answers cannot hold a persona's voice or drawing for good.
cloud::Call media_post(std::string url, const std::string& api_key, Json body);

// Streams the reply to `request` from base URL + "/v1/chat/completions" and reports it with the dialect's texts.
// `json` asks for one JSON text: the arguments of a forced function call when the dialect takes the request's tools,
// else JSON mode. Fails with ServiceError or TransportError.
asio::awaitable<void> complete(Dialect dialect, ChatRequest request, bool json, ChunkSink on_chunk);

// GET base URL + "/v1/models" with the key; ServiceError "{label} HTTP {status}: {body}" when refused.
asio::awaitable<void> verify_key(Dialect dialect, std::string base_url, std::string api_key);

// How a whole media exchange (speech or an image) names itself: `label` begins its errors ("OpenAI TTS HTTP 500:
// ...") and its transport warning, `status_warning` titles the warning of a refused request; the contexts are what
// those warnings name besides the status, body or error (the model, the voice).
struct MediaTexts {
    std::string label;
    std::string status_warning;
    Details status_context;
    Details transport_context;
};

// POSTs `call` and returns the whole reply. A broken exchange logs the warning "{label} transport error" and fails
// with TransportError carrying the client's message.
asio::awaitable<http::Reply> send_media(MediaTexts texts, cloud::Call call);

// The error for a refused media request (status of 400 or more), after its warning.
ServiceError media_refused(const MediaTexts& texts, const http::Reply& reply);

// The entries of an image answer's `data` list; ServiceError "{label} returned no data" when the answer has none
// (or is not JSON).
Json image_entries(const std::string& label, const http::Reply& reply);
// One entry's image, decoded from its "b64_json"; ServiceError "{label} entry missing b64_json" without one.
std::string decode_image(const std::string& label, const Json& entry);

// Speech in `response_format` for `request.text` from base URL + "/v1/audio/speech".
asio::awaitable<std::string> speech(SpeechRequest request, std::string response_format = "mp3");

// `request.n` images from base URL + "/v1/images/generations"; `size` and `quality` are sent only when given.
asio::awaitable<std::vector<std::string>> image(ImageRequest request, std::optional<std::string> size = std::nullopt,
                                                std::optional<std::string> quality = std::nullopt);

// The model gateway's adapter for OpenAI and every compatible service.
std::shared_ptr<ProviderAdapter> make_adapter();

}  // namespace orvanta::models::openai
