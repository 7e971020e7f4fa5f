#include "models/anthropic.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/cloud.hpp"
#include "models/report.hpp"
#include "runtime/logger.hpp"

namespace orvanta::models::anthropic {
namespace {

constexpr const char* kLabel = "Anthropic";
constexpr const char* kProvider = "anthropic";
constexpr std::string_view kMessagesPath = "/v1/messages";
constexpr std::string_view kModelsPath = "/v1/models";
constexpr const char* kApiKeyHeader = "x-api-key";
constexpr const char* kVersion = "2023-06-01";
constexpr const char* kCacheBeta = "extended-cache-ttl-2025-04-11";
constexpr int kMaxTokens = 128000;

enum class Purpose { chat, json };

// Adds `type` to `types` unless it repeats the last one added, so a stream reads as the sequence of its phases.
void note_type(Json& types, const Json& type) {
    if (type.is_string() && (types.empty() || types.back() != type)) {
        types.push_back(type);
    }
}

// The cache marker for a message's `cache_control` value ("ephemeral" from the gateway), kept for an hour.
Json cache_marker(const Json& cache_control) { return Json{{"type", cache_control}, {"ttl", "1h"}}; }

// Puts `marker` on a user or assistant message's content: text becomes one marked text block, a block list has its
// last block marked (on a copy). Returns whether a marker was placed.
bool mark(Json& content, const Json& marker) {
    if (content.is_string()) {
        content = Json::array({Json{{"type", "text"}, {"text", content}, {"cache_control", marker}}});
        return true;
    }
    if (content.is_array() && !content.empty() && content.back().is_object()) {
        content.back()["cache_control"] = marker;
        return true;
    }
    return false;
}

struct Prepared {
    Json body;
    bool cached = false;  // a cache marker was placed
};

Prepared prepare(const ChatRequest& request, Purpose purpose) {
    Json system = Json::array();
    Json messages = Json::array();
    bool cached = false;
    for (const Json& message : request.messages) {
        if (!message.is_object()) {
            continue;
        }
        const Json& role = cloud::member(message, "role");
        Json content = cloud::member(message, "content");
        std::optional<Json> marker;
        if (const auto found = message.find("cache_control"); found != message.end()) {
            marker = cache_marker(*found);
        }
        if (role == "system") {
            Json block{{"type", "text"}, {"text", cloud::text_of(content)}};
            if (marker) {
                block["cache_control"] = *marker;
                cached = true;
            }
            system.push_back(std::move(block));
            continue;
        }
        if (marker) {
            cached = mark(content, *marker) || cached;
        }
        messages.push_back(Json{{"role", role}, {"content", std::move(content)}});
    }

    Json body{
        {"model", request.model}, {"messages", std::move(messages)}, {"max_tokens", kMaxTokens}, {"stream", true}};
    if (purpose == Purpose::json && request.tools) {
        body["tools"] = *request.tools;
        if (request.tool_choice) {
            body["tool_choice"] = *request.tool_choice;
        }
    }
    if (!system.empty()) {
        body["system"] = std::move(system);
    }
    return {.body = std::move(body), .cached = cached};
}

cloud::Call conversation_call(const ChatRequest& request, Prepared prepared) {
    cloud::Call call;
    call.url = cloud::join(request.base_url, kMessagesPath);
    call.headers = {
        {"Content-Type", "application/json"}, {kApiKeyHeader, request.api_key}, {"anthropic-version", kVersion}};
    if (prepared.cached) {
        call.headers.emplace_back("anthropic-beta", kCacheBeta);
    }
    call.secret = {kApiKeyHeader};
    call.body = std::move(prepared.body);
    return call;
}

// Reads the Messages API's stream events.
class Events final : public cloud::EventReader {
public:
    Events(Purpose purpose, std::string model) : purpose_(purpose), model_(std::move(model)) {}

    bool read(const Json& event, StreamReport& report, std::vector<std::string>& chunks) override {
        const Json& type = cloud::member(event, "type");
        note_type(event_types_, type);
        if (type == "error") {
            const Json& error = cloud::member(event, "error");
            throw report.stream_error(error.is_null() ? Json::object() : error);
        }
        if (type == "message_start") {
            merge_usage(cloud::member(cloud::member(event, "message"), "usage"));
        } else if (type == "message_delta") {
            merge_usage(cloud::member(event, "usage"));
            const Json& delta = cloud::member(event, "delta");
            if (std::optional<std::string> reason = cloud::text_member(delta, "stop_reason")) {
                stop_reason_ = std::move(reason);
            }
            if (const Json& details = cloud::member(delta, "stop_details"); !details.is_null() && !details.empty()) {
                stop_details_ = details;
            }
        } else if (type == "content_block_start") {
            const Json& block = cloud::member(event, "content_block");
            const Json& block_type = cloud::member(block, "type");
            note_type(content_block_types_, block_type);
            if (purpose_ == Purpose::json && block_type == "tool_use" && !tool_use_seen_) {
                tool_use_seen_ = true;
                tool_input_ = cloud::member(block, "input");
            }
        } else if (type == "content_block_delta") {
            const Json& delta = cloud::member(event, "delta");
            note_type(delta_types_, cloud::member(delta, "type"));
            std::optional<std::string> chunk;
            if (purpose_ == Purpose::json) {
                chunk = cloud::text_member(delta, "partial_json");
            }
            if (!chunk) {
                chunk = cloud::text_member(delta, "text");
            }
            if (chunk) {
                chunks.push_back(std::move(*chunk));
            }
        } else if (type == "message_stop") {
            return false;
        }
        return true;
    }

    // A forced tool call may bring its whole input in the block's start and no deltas at all.
    std::vector<std::string> after_events(std::size_t handed_on) override {
        if (handed_on > 0 || !tool_use_seen_ || tool_input_.is_null()) {
            return {};
        }
        logger::debug("Anthropic tool input from content_block_start", {{"model", model_}, {"input", tool_input_}});
        return {to_line(tool_input_)};
    }

    StreamEnd end() const override {
        StreamEnd end{.stop_reason = stop_reason_, .stop_details = stop_details_};
        end.extra = {{"event_types", event_types_},
                     {"content_block_types", content_block_types_},
                     {"delta_types", delta_types_}};
        if (!usage_.empty()) {
            end.usage = Usage{.input_tokens = cloud::count_of(usage_, "input_tokens"),
                              .output_tokens = cloud::count_of(usage_, "output_tokens"),
                              .cache_read_tokens = cloud::count_of(usage_, "cache_read_input_tokens"),
                              .cache_write_tokens = cloud::count_of(usage_, "cache_creation_input_tokens")};
        }
        return end;
    }

    void check_empty() const override {
        if (stop_reason_ == "max_tokens") {
            throw ServiceError(
                fmt::format("Anthropic response truncated at max_tokens before any usable content (output_tokens={})",
                            cloud::count_of(usage_, "output_tokens")));
        }
        if (stop_reason_ == "refusal") {
            const Json details = stop_details_.value_or(Json::object());
            throw ServiceError(fmt::format("Anthropic refused the request ({}): {}",
                                           detail(details, "category", "unknown"),
                                           detail(details, "explanation", "no explanation provided")));
        }
        if (stop_reason_ == "model_context_window_exceeded") {
            throw ServiceError("Anthropic context window exhausted before any usable content could be generated");
        }
    }

private:
    void merge_usage(const Json& usage) {
        if (!usage.is_object()) {
            return;
        }
        for (const auto& [key, value] : usage.items()) {
            usage_[key] = value;
        }
    }

    // A member of the stop details as text, `fallback` when it is missing.
    static std::string detail(const Json& details, std::string_view key, std::string_view fallback) {
        const Json& value = cloud::member(details, key);
        if (value.is_null()) {
            return std::string(fallback);
        }
        return value.is_string() ? value.get<std::string>() : to_line(value);
    }

    Purpose purpose_;
    std::string model_;
    Json event_types_ = Json::array();
    Json content_block_types_ = Json::array();
    Json delta_types_ = Json::array();
    Json usage_ = Json::object();
    std::optional<std::string> stop_reason_;
    std::optional<Json> stop_details_;
    bool tool_use_seen_ = false;
    Json tool_input_;
};

asio::awaitable<void> converse(ChatRequest request, Purpose purpose, ChunkSink on_chunk) {
    const cloud::Call call = conversation_call(request, prepare(request, purpose));
    StreamReport report(kLabel, kProvider, request.model, request.api_key);
    Events events(purpose, request.model);
    co_await cloud::stream(report, call, events, std::move(on_chunk));
}

class AnthropicAdapter final : public ProviderAdapter {
public:
    asio::awaitable<void> chat(ChatRequest request, ChunkSink on_chunk) override {
        return converse(std::move(request), Purpose::chat, std::move(on_chunk));
    }
    asio::awaitable<void> chat_json(ChatRequest request, ChunkSink on_chunk) override {
        return converse(std::move(request), Purpose::json, std::move(on_chunk));
    }
    asio::awaitable<void> verify_key(std::string base_url, std::string api_key) override {
        cloud::Call call;
        call.url = cloud::join(base_url, kModelsPath);
        call.headers = {{kApiKeyHeader, std::move(api_key)}, {"anthropic-version", kVersion}};
        call.secret = {kApiKeyHeader};
        return cloud::verify(kLabel, std::move(call));
    }
};

}  // namespace

std::shared_ptr<ProviderAdapter> make_adapter() { return std::make_shared<AnthropicAdapter>(); }

}  // namespace orvanta::models::anthropic
