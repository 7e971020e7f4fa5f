#include "models/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::models {
namespace {

constexpr std::string_view kDataPrefix = "data: ";

// Length in characters (code points) of UTF-8 text.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The message of a stream's error member: an object's "message", or the member itself as text.
std::string error_message(const Json& error) {
    if (error.is_object()) {
        const auto found = error.find("message");
        if (found == error.end() || found->is_null()) {
            return "unknown error";
        }
        return found->is_string() ? found->get<std::string>() : to_line(*found);
    }
    return error.is_string() ? error.get<std::string>() : to_line(error);
}

}  // namespace

StreamReport::StreamReport(std::string label, std::string provider, std::string model, std::string api_key)
    : label_(std::move(label)),
      provider_(std::move(provider)),
      model_(std::move(model)),
      api_key_(std::move(api_key)) {}

void StreamReport::request(const std::string& url, const Json& headers, Value body) const {
    Details shown{{"url", url}, {"headers", masked_headers(headers)}};
    shown.set("body", std::move(body));  // set, not listed: a list's entries would be copied, a conversation with them
    bus::propose(fmt::format("Sending {} Request", label_), std::move(shown));
}

ServiceError StreamReport::http_error(int status, const std::string& body) {
    http_status_ = status;
    logger::warning(fmt::format("{} API error", label_), {{"status", status}, {"model", model_}, {"body", body}});
    bus::share("Model Response", {{"provider", provider_},
                                  {"model", model_},
                                  {"outcome", "http_error"},
                                  {"http_status", status},
                                  {"error", body}});
    return ServiceError(fmt::format("{} HTTP {}: {}", label_, status, body));
}

ServiceError StreamReport::stream_error(const Json& error) {
    stream_failed_ = true;
    logger::warning(fmt::format("{} stream error event", label_), {{"model", model_}, {"error", error}});
    return ServiceError(fmt::format("{} stream error: {}", label_, error_message(error)));
}

SignalPtr StreamReport::chunk(const std::string& text) {
    ++chunks_;
    chars_ += characters(text);
    return make_signal(Kind::Message, fmt::format("{} stream chunk received", label_), {{"chunk", text}});
}

void StreamReport::finished(const StreamEnd& end) const {
    const char* outcome = stream_failed_ ? "stream_error" : chunks_ > 0 ? "ok" : "empty";
    Details details{{"provider", provider_}, {"model", model_}, {"outcome", outcome}};
    if (http_status_) {
        details.set("http_status", *http_status_);
    }
    details.set("chunks", chunks_);
    details.set("chars", chars_);
    if (end.stop_reason) {
        details.set("stop_reason", *end.stop_reason);
    }
    if (end.stop_details) {
        details.set("stop_details", *end.stop_details);
    }
    for (const auto& [key, value] : end.extra) {
        details.set(key, value);
    }
    bus::share("Model Response", std::move(details));
    if (end.usage) {
        bus::share("Cloud Model Usage", {{"provider", provider_},
                                         {"model", model_},
                                         {"api_key", mask_sensitive(api_key_)},
                                         {"input_tokens", end.usage->input_tokens},
                                         {"output_tokens", end.usage->output_tokens},
                                         {"cache_read_tokens", end.usage->cache_read_tokens},
                                         {"cache_write_tokens", end.usage->cache_write_tokens}});
    }
}

TransportError StreamReport::transport_error(const std::string& message) const {
    logger::warning(fmt::format("{} transport error", label_), {{"model", model_}, {"error", message}});
    bus::share("Model Response",
               {{"provider", provider_}, {"model", model_}, {"outcome", "transport_error"}, {"error", message}});
    return TransportError(message);
}

Json masked_headers(const Json& headers) {
    Json masked = headers;
    if (!masked.is_object()) {
        return masked;
    }
    for (auto& [name, value] : masked.items()) {
        const std::string key = lower(name);
        if (key == "x-api-key" || key == "x-goog-api-key") {
            value = "***";
        } else if (key == "authorization") {
            value = "Bearer ***";
        }
    }
    return masked;
}

SseLine read_sse_line(std::string_view line) {
    line = trim(line);
    if (!line.starts_with(kDataPrefix)) {
        return {};
    }
    const std::string_view payload = trim(line.substr(kDataPrefix.size()));
    if (payload == "[DONE]") {
        return {.kind = SseLine::Kind::done, .payload = nullptr};
    }
    std::optional<Json> event = parse_foreign_json(payload);
    if (!event) {
        return {};
    }
    return {.kind = SseLine::Kind::event, .payload = std::move(*event)};
}

}  // namespace orvanta::models
