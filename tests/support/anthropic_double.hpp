#pragma once
// Answers of Anthropic's Messages API for the HTTP double (support/http_double.hpp): server-sent event streams built
// event by event as the service sends them, its JSON error bodies and rate-limit answers, and the model list.
//
//     server.route("POST", "/v1/messages",
//                  anthropic::EventStream().start().text("Hello there", 3).finish("end_turn").answer());
//     server.route("POST", "/v1/messages", anthropic::error(401, "authentication_error", "invalid x-api-key"));

#include <cstddef>
#include <string>

#include "support/http_double.hpp"
#include "support/sse_answer.hpp"

namespace orvanta::testing::anthropic {

class EventStream {
public:
    // "message_start" with the prompt's usage (the first output token counted, as the service does).
    EventStream& start(int input_tokens = 25, int cache_read_tokens = 0, int cache_write_tokens = 0);
    // A text block: its start, `text` in `pieces` "text_delta" events split between characters, its stop.
    EventStream& text(const std::string& text, std::size_t pieces = 1);
    // A tool call whose input arrives as `pieces` "input_json_delta" events of `input_json`.
    EventStream& tool_use(const std::string& name, const std::string& input_json, std::size_t pieces = 1);
    // A tool call whose whole input comes in the block's start, with no deltas.
    EventStream& tool_use_whole(const std::string& name, const std::string& input_json);
    EventStream& ping();
    // An "error" event; `message` none leaves the member out.
    EventStream& error(const std::string& type, const char* message);
    // "message_delta" with the stop reason, the output token count and, when given, the stop details' JSON;
    // then "message_stop".
    EventStream& finish(const std::string& stop_reason, int output_tokens = 15, const std::string& stop_details = "");
    // A line as it is, then a line break.
    EventStream& line(const std::string& raw);
    // An event named `name` carrying `data_json`.
    EventStream& event(const std::string& name, const std::string& data_json);

    const std::string& bytes() const { return bytes_; }
    // The stream as a 200 answer sent in small pieces; with `cut_at`, cut off after that many bytes.
    Answer answer(std::size_t cut_at = std::string::npos) const { return sse_answer(bytes_, kSsePiece, cut_at); }

private:
    std::string bytes_;
    int block_ = 0;  // index of the next content block
};

// The service's error answer: {"type": "error", "error": {"type", "message"}, "request_id"}.
Answer error(int status, const std::string& type, const std::string& message);
// 429 rate_limit_error with a retry-after header.
Answer rate_limited(int retry_after_seconds);
// The answer to GET /v1/models.
Answer models();

}  // namespace orvanta::testing::anthropic
