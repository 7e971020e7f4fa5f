#pragma once
// The adapter of xAI's OpenAI-compatible API: streamed conversations, JSON replies (always the JSON-object response
// format: forcing a function call on this service spoils its content stream), the key test, images, and speech
// through xAI's own text-to-speech endpoint.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "models/adapter.hpp"

namespace orvanta::models::xai {

namespace asio = boost::asio;

// Speech of `request.text` in `request.voice` ("eve" when empty) from base URL + "/v1/tts". The service picks its
// own speech model and takes no instructions: the request's model and instructions are not sent. `language` is
// "auto" or a BCP-47 tag.
asio::awaitable<std::string> speech(SpeechRequest request, std::string language = "auto",
                                    std::string response_format = "mp3");

// `request.n` images from base URL + "/v1/images/generations", reported like a conversation call.
asio::awaitable<std::vector<std::string>> image(ImageRequest request);

// The model gateway's adapter for xAI.
std::shared_ptr<ProviderAdapter> make_adapter();

}  // namespace orvanta::models::xai
