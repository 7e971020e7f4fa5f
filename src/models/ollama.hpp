#pragma once
// The client of the local Ollama engine's HTTP API: plain JSON requests, the engine's line-by-line JSON streams, and
// the two conversation streams behind local models in the model gateway.
//
// Every request opens its own transfer with a 10-second connect timeout and no limit on reading. Errors: OllamaError
// when the engine answered with an HTTP error, an error chunk or an unusable body; TransportError when no exchange
// could be completed. Cancelling the awaiting coroutine ends the transfer and closes its connection
// (operation_aborted), like every other operation on the loop.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "models/adapter.hpp"
#include "platform/http_client.hpp"
#include "runtime/json_text.hpp"

namespace orvanta::models::ollama {

namespace asio = boost::asio;

// Whether the engine at OLLAMA_BASE_URL answers "/" with status 200; false on any other status or when it cannot be
// reached.
asio::awaitable<bool> is_serving();
// The same for the engine at `base_url`.
asio::awaitable<bool> is_serving(std::string base_url);

// The parsed JSON body of GET base URL + path.
asio::awaitable<Json> get(std::string base_url, std::string path);
// The parsed JSON body of POST base URL + path with `data` as JSON body; an empty object for an empty body.
asio::awaitable<Json> post(std::string base_url, std::string path, Json data);
// As `post`, with the method DELETE.
asio::awaitable<Json> del(std::string base_url, std::string path, Json data);

// A streamed answer of the engine: one JSON object per line.
class Stream {
public:
    explicit Stream(http::Response response) : response_(std::move(response)) {}

    // The next chunk, or none at the end of the answer. Blank lines are skipped; a line that is not a JSON object
    // fails with OllamaError "malformed stream line: …" (and a warning in the log), and so does a chunk with a
    // non-empty "error" member, carrying that member as text. A broken transfer, a silent engine (the read timeout
    // setting) and a line longer than the answer limit setting fail with TransportError carrying the client's
    // message.
    asio::awaitable<std::optional<Json>> next();

private:
    http::Response response_;
};

// POSTs `data` as JSON to base URL + path and returns once the answer's head is in. A status of 400 or more fails
// with OllamaError "HTTP {status}: {body}".
asio::awaitable<Stream> stream(std::string base_url, std::string path, Json data);
// The same with the JSON text already written.
asio::awaitable<Stream> stream_text(std::string base_url, std::string path, std::string json_text);

// Streams the reply of `model` to `messages` from "/api/chat". Announces the request as the Plan "Sending Ollama
// Request"; sends the Message "Ollama stream chunk received" for each non-empty chunk and waits for its handlers
// before handing the chunk to `on_chunk`; reports the end as "Model Response" (and "Local Model Usage" when text was
// handed on). An empty reply is a normal end unless the engine stopped for another reason than "stop".
asio::awaitable<void> chat(std::string base_url, std::string model, Json messages, ChunkSink on_chunk);
// The same with the engine's JSON output mode (format "json").
asio::awaitable<void> chat_json(std::string base_url, std::string model, Json messages, ChunkSink on_chunk);

// The model gateway's adapter for local models.
std::shared_ptr<ProviderAdapter> make_adapter();

}  // namespace orvanta::models::ollama
