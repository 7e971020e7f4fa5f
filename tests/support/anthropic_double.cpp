#include "support/anthropic_double.hpp"

#include <nlohmann/json.hpp>

namespace orvanta::testing::anthropic {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kRequestId = "req_011CSHoEeqs5C35K2UUqR7Fy";

std::string dump(const json& value) { return value.dump(); }

}  // namespace

EventStream& EventStream::event(const std::string& name, const std::string& data_json) {
    bytes_ += "event: " + name + "\n" + sse_data(data_json);
    return *this;
}

EventStream& EventStream::line(const std::string& raw) {
    bytes_ += raw + "\n";
    return *this;
}

EventStream& EventStream::start(int input_tokens, int cache_read_tokens, int cache_write_tokens) {
    const json usage{{"input_tokens", input_tokens},
                     {"cache_creation_input_tokens", cache_write_tokens},
                     {"cache_read_input_tokens", cache_read_tokens},
                     {"output_tokens", 1},
                     {"service_tier", "standard"}};
    const json message{{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "claude-sonnet-4-5"},
                       {"content", json::array()},
                       {"stop_reason", nullptr},
                       {"stop_sequence", nullptr},
                       {"usage", usage}};
    return event("message_start", dump(json{{"type", "message_start"}, {"message", message}}));
}

EventStream& EventStream::text(const std::string& text, std::size_t pieces) {
    const int index = block_++;
    event("content_block_start", dump(json{{"type", "content_block_start"},
                                           {"index", index},
                                           {"content_block", json{{"type", "text"}, {"text", ""}}}}));
    for (const std::string& piece : split_characters(text, pieces)) {
        event("content_block_delta", dump(json{{"type", "content_block_delta"},
                                               {"index", index},
                                               {"delta", json{{"type", "text_delta"}, {"text", piece}}}}));
    }
    return event("content_block_stop", dump(json{{"type", "content_block_stop"}, {"index", index}}));
}

EventStream& EventStream::tool_use(const std::string& name, const std::string& input_json, std::size_t pieces) {
    const int index = block_++;
    const json block{
        {"type", "tool_use"}, {"id", "toolu_01T1x1fJ34qAmk2tNTrN7Up6"}, {"name", name}, {"input", json::object()}};
    event("content_block_start",
          dump(json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}}));
    for (const std::string& piece : split_characters(input_json, pieces)) {
        event("content_block_delta",
              dump(json{{"type", "content_block_delta"},
                        {"index", index},
                        {"delta", json{{"type", "input_json_delta"}, {"partial_json", piece}}}}));
    }
    return event("content_block_stop", dump(json{{"type", "content_block_stop"}, {"index", index}}));
}

EventStream& EventStream::tool_use_whole(const std::string& name, const std::string& input_json) {
    const int index = block_++;
    const json block{{"type", "tool_use"},
                     {"id", "toolu_01T1x1fJ34qAmk2tNTrN7Up6"},
                     {"name", name},
                     {"input", json::parse(input_json)}};
    event("content_block_start",
          dump(json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}}));
    return event("content_block_stop", dump(json{{"type", "content_block_stop"}, {"index", index}}));
}

EventStream& EventStream::ping() { return event("ping", R"({"type": "ping"})"); }

EventStream& EventStream::error(const std::string& type, const char* message) {
    json error{{"type", type}};
    if (message != nullptr) {
        error["message"] = message;
    }
    return event("error", dump(json{{"type", "error"}, {"error", error}}));
}

EventStream& EventStream::finish(const std::string& stop_reason, int output_tokens, const std::string& stop_details) {
    json delta{{"stop_reason", stop_reason}, {"stop_sequence", nullptr}};
    if (!stop_details.empty()) {
        delta["stop_details"] = json::parse(stop_details);
    }
    event("message_delta",
          dump(json{{"type", "message_delta"}, {"delta", delta}, {"usage", json{{"output_tokens", output_tokens}}}}));
    return event("message_stop", R"({"type":"message_stop"})");
}

Answer error(int status, const std::string& type, const std::string& message) {
    const json body{
        {"type", "error"}, {"error", json{{"type", type}, {"message", message}}}, {"request_id", kRequestId}};
    Answer answer = Answer::json(status, dump(body));
    answer.header("request-id", kRequestId);
    return answer;
}

Answer rate_limited(int retry_after_seconds) {
    Answer answer = error(429, "rate_limit_error",
                          "This request would exceed the rate limit for your organization of 50 requests per minute.");
    answer.header("retry-after", std::to_string(retry_after_seconds));
    answer.header("anthropic-ratelimit-requests-remaining", "0");
    return answer;
}

Answer models() {
    const json model{{"type", "model"},
                     {"id", "claude-sonnet-4-5"},
                     {"display_name", "Claude Sonnet 4.5"},
                     {"created_at", "2025-09-29T00:00:00Z"}};
    return Answer::json(200, dump(json{{"data", json::array({model})},
                                       {"has_more", false},
                                       {"first_id", "claude-sonnet-4-5"},
                                       {"last_id", "claude-sonnet-4-5"}}));
}

}  // namespace orvanta::testing::anthropic
