#pragma once
// What a cloud adapter reports about one streamed conversation call: the
// request as a Plan, each chunk as a Message sent before the chunk is handed
// on, the end of reading as "Model Response" (and "Cloud Model Usage"), and
// warnings for failures. Also the reading of server-sent event lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/adapter.hpp"
#include "runtime/bus.hpp"
#include "runtime/json_text.hpp"
#include "runtime/value.hpp"

namespace orvanta::models {

// Token counts as the provider reported them.
struct Usage {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
};

// What is known when reading ends.
struct StreamEnd {
    std::optional<std::string> stop_reason;
    std::optional<Json> stop_details;
    Details extra;               // provider-specific members of "Model Response"
    std::optional<Usage> usage;  // "Cloud Model Usage" is dispatched only with one
};

class StreamReport {
public:
    // `label` begins the texts ("Anthropic"), `provider` names it in reports ("anthropic").
    StreamReport(std::string label, std::string provider, std::string model, std::string api_key);

    // Dispatches the Plan "Sending {label} Request"; credential headers are masked.
    void request(const std::string& url, const Json& headers, Value body) const;

    // Remembers the status for the end-of-reading report.
    void set_http_status(int status) { http_status_ = status; }

    // Status of 400 or more: warning and "Model Response" with outcome "http_error".
    // Returns the error to raise.
    ServiceError http_error(int status, const std::string& body);

    // A stream event carrying `error`: warning; the outcome becomes "stream_error".
    // Returns the error to raise.
    ServiceError stream_error(const Json& error);

    // Counts a chunk about to be handed on and returns the "{label} stream
    // chunk received" message, which the adapter sends (and awaits) first.
    SignalPtr chunk(const std::string& text);

    // The end of reading, normally or by failure.
    void finished(const StreamEnd& end) const;

    // A transport failure: warning and "Model Response" with outcome
    // "transport_error". Returns the error to raise.
    TransportError transport_error(const std::string& message) const;

    std::size_t chunks() const { return chunks_; }

private:
    std::string label_;
    std::string provider_;
    std::string model_;
    std::string api_key_;
    std::optional<int> http_status_;
    std::size_t chunks_ = 0;
    std::size_t chars_ = 0;
    bool stream_failed_ = false;
};

// `headers` with the credential headers replaced: "x-api-key" and
// "x-goog-api-key" by "***", "Authorization" by "Bearer ***".
Json masked_headers(const Json& headers);

// One line of a server-sent event stream.
struct SseLine {
    enum class Kind { skip, event, done };
    Kind kind = Kind::skip;
    Json payload;  // the decoded event
};

// A "data: " line's JSON payload; the payload "[DONE]" ends an OpenAI-style
// stream; every other line, and a payload that is not JSON (or nests too deep
// to handle safely), is skipped.
SseLine read_sse_line(std::string_view line);

}  // namespace orvanta::models
