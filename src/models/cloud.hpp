#pragma once
// What the cloud adapters (Anthropic, OpenAI and every compatible service, Gemini, xAI) share: where a request goes,
// how a streamed conversation call is driven and reported, and the plain exchanges behind key tests, images and
// speech. Each adapter only says how its request is built and how its events read.
//
// Credentials travel only in headers. Every request marks them private, so a redirect to another origin goes on
// without them, and the reports show them masked.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/adapter.hpp"
#include "models/report.hpp"
#include "platform/http_client.hpp"
#include "runtime/json_text.hpp"

namespace orvanta::models::cloud {

namespace asio = boost::asio;

// `base_url` joined with `path` ("/v1/chat/completions"). Trailing slashes of the base are dropped, and so is a last
// segment of the base that repeats the path's first one, so "https://api.openai.com", "https://api.openai.com/v1"
// and "https://api.openai.com/v1/" all reach "https://api.openai.com/v1/chat/completions".
std::string join(std::string_view base_url, std::string_view path);

// The first 80 characters of `text`, followed by "..." when it is longer; what a Plan shows of a prompt or a text
// to speak.
std::string preview(std::string_view text);

// `bytes` as UTF-8 text, every invalid sequence replaced by U+FFFD: how an error body is quoted.
std::string body_text(std::string_view bytes);

// A JSON request to a provider. `headers` are sent in order; those named in `secret` (the credential) are private to
// the URL's origin.
struct Call {
    std::string method = "POST";
    std::string url;
    http::Headers headers;
    std::vector<std::string> secret;
    std::optional<Json> body;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::optional<std::chrono::milliseconds> read_timeout;  // none: the model read timeout setting

    // The headers as a JSON object, credentials masked, for a Plan.
    Json shown_headers() const;
    http::Request request() const;
};

// How one provider's stream events read. The driver calls `read` for each JSON event in order, then, once the events
// ended normally, `after_events`; it reports `end()` whatever happened; when no chunk was handed on it finally calls
// `check_empty`, which throws the provider's error for an abnormal stop.
class EventReader {
public:
    virtual ~EventReader() = default;
    // Reads one event, appending the text chunks it carries to `chunks` (empty ones are dropped by the driver).
    // Returns false to stop reading. A stream error event throws `report.stream_error(...)`.
    virtual bool read(const Json& event, StreamReport& report, std::vector<std::string>& chunks) = 0;
    // Chunks to hand on after the last event, knowing how many were handed on already.
    virtual std::vector<std::string> after_events(std::size_t handed_on) { return {}; }
    virtual StreamEnd end() const = 0;
    virtual void check_empty() const {}
};

// Runs one streamed conversation call: announces `call` as the report's Plan (`shown_body` in place of the body when
// given), opens it, reads its server-sent events through `reader` until the stream ends or "[DONE]", sending each
// chunk's message and then handing the chunk to `sink`, and reports the end. Fails with the report's errors:
// ServiceError for a status of 400 or more, a stream error or an abnormal empty end; TransportError when the
// exchange breaks. A reply growing past the answer limit setting ends as a ServiceError.
asio::awaitable<void> stream(StreamReport& report, const Call& call, EventReader& reader, ChunkSink sink,
                             std::optional<Json> shown_body = std::nullopt);

// The whole answer to `call`. A broken exchange fails with TransportError carrying the client's message.
asio::awaitable<http::Reply> exchange(const Call& call);

// The key test every cloud adapter makes: GET `url` with `headers` (15 seconds for each read, 10 to connect);
// a status of 400 or more fails with ServiceError "{label} HTTP {status}: {body}".
asio::awaitable<void> verify(std::string_view label, Call call);

// `data` decoded from base64; ServiceError `error` when it is not base64.
std::string decode_base64(std::string_view data, const std::string& error);

// The text of a message's content: the text itself, or the "text" of a block list's text blocks joined with "\n".
std::string text_of(const Json& content);

// The member `key` of a provider's JSON `object`, or null (also when `object` is no object).
const Json& member(const Json& object, std::string_view key);
// The member `key` when it is a non-empty text.
std::optional<std::string> text_member(const Json& object, std::string_view key);

// A token count the provider reported under `key` of `object`; 0 when missing or not a whole number.
std::int64_t count_of(const Json& object, std::string_view key);

}  // namespace orvanta::models::cloud
