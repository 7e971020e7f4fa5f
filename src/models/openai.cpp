#include "models/openai.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "models/report.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/settings.hpp"

namespace orvanta::models::openai {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kModelsPath = "/v1/models";
constexpr std::string_view kSpeechPath = "/v1/audio/speech";
constexpr std::string_view kImagesPath = "/v1/images/generations";

// Whether a member carries nothing: null, false, the empty text, an empty object or list.
bool is_blank(const Json& value) {
    if (value.is_null()) {
        return true;
    }
    if (value.is_boolean()) {
        return !value.get<bool>();
    }
    if (value.is_string()) {
        return value.get_ref<const std::string&>().empty();
    }
    return value.is_structured() && value.empty();
}

// A text member of an object; the empty text when it is missing, null or not text.
std::string text_of(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return "";
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// A token count of an object; 0 when it is missing, null or not a count.
std::int64_t count_of(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return 0;
    }
    const auto found = object.find(key);
    if (found == object.end()) {
        return 0;
    }
    if (found->is_number_unsigned()) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(found->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    }
    return found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// A member of an object, or null.
const Json& member(const Json& object, std::string_view key) {
    static const Json none;
    if (!object.is_object()) {
        return none;
    }
    const auto found = object.find(key);
    return found != object.end() ? *found : none;
}

std::string openai_content_filtered(std::int64_t /*completion_tokens*/) {
    return "OpenAI content filter blocked the response before any usable content";
}

// Reads the events of one chat-completions stream: text (or function arguments) chunks, the finish reason, refusal
// text and the usage record.
class CompletionReader final : public cloud::EventReader {
public:
    CompletionReader(const Dialect& dialect, bool function_arguments)
        : dialect_(dialect), function_arguments_(function_arguments) {}

    bool read(const Json& event, StreamReport& report, std::vector<std::string>& chunks) override {
        if (const Json& error = member(event, "error"); !is_blank(error)) {
            throw report.stream_error(error);
        }
        if (const Json& usage = member(event, "usage"); usage.is_object() && !usage.empty()) {
            usage_ = usage;
        }
        const Json& choices = member(event, "choices");
        if (!choices.is_array() || choices.empty()) {
            return true;
        }
        const Json& choice = choices.front();
        if (std::string finish = text_of(choice, "finish_reason"); !finish.empty()) {
            finish_reason_ = std::move(finish);
        }
        const Json& delta = member(choice, "delta");
        if (dialect_.reads_refusals) {
            refusal_ += text_of(delta, "refusal");
        }
        chunks.push_back(chunk_of(delta));
        return true;
    }

    StreamEnd end() const override {
        StreamEnd end;
        end.stop_reason = finish_reason_;
        if (!refusal_.empty()) {
            end.stop_details = Json{{"refusal", refusal_}};
        }
        if (usage_) {
            end.usage = Usage{.input_tokens = count_of(*usage_, "prompt_tokens"),
                              .output_tokens = count_of(*usage_, "completion_tokens"),
                              .cache_read_tokens = count_of(member(*usage_, "prompt_tokens_details"), "cached_tokens"),
                              .cache_write_tokens = 0};
        }
        return end;
    }

    void check_empty() const override {
        if (!refusal_.empty()) {
            throw ServiceError(fmt::format("{} refused the request: {}", dialect_.label, refusal_));
        }
        const std::int64_t completion_tokens = usage_ ? count_of(*usage_, "completion_tokens") : 0;
        if (finish_reason_ == "content_filter") {
            throw ServiceError(dialect_.content_filtered(completion_tokens));
        }
        if (finish_reason_ == "length") {
            throw ServiceError(fmt::format(
                "{} response truncated at the completion limit before any usable content (completion_tokens={})",
                dialect_.label, completion_tokens));
        }
    }

private:
    // The text a delta carries: a forced function call's arguments when reading those, else its content.
    std::string chunk_of(const Json& delta) const {
        if (function_arguments_) {
            const Json& calls = member(delta, "tool_calls");
            if (calls.is_array() && !calls.empty()) {
                return text_of(member(calls.front(), "function"), "arguments");
            }
        }
        return text_of(delta, "content");
    }

    const Dialect& dialect_;
    bool function_arguments_;
    std::optional<std::string> finish_reason_;
    std::string refusal_;
    std::optional<Json> usage_;
};

Json completion_body(const Dialect& dialect, ChatRequest& request, bool json) {
    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = std::move(request.messages);
    body["stream"] = true;
    body["stream_options"] = Json{{"include_usage", true}};
    if (!json) {
        return body;
    }
    if (dialect.takes_tools && request.tools && !is_blank(*request.tools)) {
        body["tools"] = std::move(*request.tools);
        if (request.tool_choice && !is_blank(*request.tool_choice)) {
            body["tool_choice"] = std::move(*request.tool_choice);
        }
        body["parallel_tool_calls"] = false;
    } else {
        body["response_format"] = Json{{"type", "json_object"}};
    }
    return body;
}

// `body` with its member `key` shown as a preview.
Json with_preview(Json body, const char* key, std::string_view text) {
    body[key] = cloud::preview(text);
    return body;
}

class OpenAIAdapter final : public ProviderAdapter {
public:
    asio::awaitable<void> chat(ChatRequest request, ChunkSink on_chunk) override {
        return complete(dialect(), std::move(request), false, std::move(on_chunk));
    }
    asio::awaitable<void> chat_json(ChatRequest request, ChunkSink on_chunk) override {
        return complete(dialect(), std::move(request), true, std::move(on_chunk));
    }
    asio::awaitable<void> verify_key(std::string base_url, std::string api_key) override {
        return openai::verify_key(dialect(), std::move(base_url), std::move(api_key));
    }
    asio::awaitable<std::vector<std::string>> image(ImageRequest request) override {
        return openai::image(std::move(request));
    }
    asio::awaitable<std::string> speech(SpeechRequest request) override { return openai::speech(std::move(request)); }
};

}  // namespace

const Dialect& dialect() {
    static const Dialect openai{.label = "OpenAI",
                                .provider = "openai",
                                .takes_tools = true,
                                .reads_refusals = true,
                                .content_filtered = openai_content_filtered};
    return openai;
}

cloud::Call post(std::string url, const std::string& api_key, Json body) {
    cloud::Call call;
    call.url = std::move(url);
    call.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
    call.secret = {"Authorization"};
    call.body = std::move(body);
    return call;
}

cloud::Call media_post(std::string url, const std::string& api_key, Json body) {
    cloud::Call call = post(std::move(url), api_key, std::move(body));
    if (const int seconds = settings().model_read_timeout; seconds > 0) {
        call.read_timeout = std::chrono::seconds(seconds);
    }
    return call;
}

asio::awaitable<void> complete(Dialect dialect, ChatRequest request, bool json, ChunkSink on_chunk) {
    const cloud::Call call =
        post(cloud::join(request.base_url, kChatPath), request.api_key, completion_body(dialect, request, json));
    StreamReport report(dialect.label, dialect.provider, request.model, request.api_key);
    CompletionReader reader(dialect, json && dialect.takes_tools);
    co_await cloud::stream(report, call, reader, std::move(on_chunk));
}

asio::awaitable<void> verify_key(Dialect dialect, std::string base_url, std::string api_key) {
    cloud::Call call;
    call.method = "GET";
    call.url = cloud::join(base_url, kModelsPath);
    call.headers = {{"Authorization", "Bearer " + api_key}};
    call.secret = {"Authorization"};
    co_await cloud::verify(dialect.label, std::move(call));
}

asio::awaitable<http::Reply> send_media(MediaTexts texts, cloud::Call call) {
    try {
        co_return co_await cloud::exchange(call);
    } catch (const TransportError& e) {
        Details context = texts.transport_context;
        context.set("error", std::string(e.what()));
        logger::warning(texts.label + " transport error", std::move(context));
        throw;
    }
}

ServiceError media_refused(const MediaTexts& texts, const http::Reply& reply) {
    const std::string body = cloud::body_text(reply.body);
    Details context{{"status", reply.status}};
    for (const auto& [key, value] : texts.status_context) {
        context.set(key, value);
    }
    context.set("body", body);
    logger::warning(texts.status_warning, std::move(context));
    return ServiceError(fmt::format("{} HTTP {}: {}", texts.label, reply.status, body));
}

Json image_entries(const std::string& label, const http::Reply& reply) {
    std::optional<Json> answer = parse_foreign_json(reply.body);
    Json entries = answer ? member(*answer, "data") : Json();
    if (!entries.is_array() || entries.empty()) {
        throw ServiceError(label + " returned no data");
    }
    return entries;
}

std::string decode_image(const std::string& label, const Json& entry) {
    const std::string data = text_of(entry, "b64_json");
    if (data.empty()) {
        throw ServiceError(label + " entry missing b64_json");
    }
    return cloud::decode_base64(data, label + " entry is not base64");
}

asio::awaitable<std::string> speech(SpeechRequest request, std::string response_format) {
    Json body = Json::object();
    body["model"] = request.model;
    body["input"] = request.text;
    body["voice"] = request.voice;
    body["response_format"] = response_format;
    if (request.instructions && !request.instructions->empty()) {
        body["instructions"] = *request.instructions;
    }
    const Json shown = with_preview(body, "input", request.text);
    const cloud::Call call = media_post(cloud::join(request.base_url, kSpeechPath), request.api_key, std::move(body));
    bus::propose("Sending OpenAI Speech Request",
                 {{"url", call.url}, {"headers", call.shown_headers()}, {"body", shown}});

    const MediaTexts texts{.label = "OpenAI TTS",
                           .status_warning = "OpenAI TTS error",
                           .status_context = {{"model", request.model}},
                           .transport_context = {{"model", request.model}}};
    http::Reply reply = co_await send_media(texts, call);
    if (reply.status >= 400) {
        throw media_refused(texts, reply);
    }
    if (reply.body.empty()) {
        throw ServiceError("OpenAI TTS returned empty audio");
    }
    bus::share("OpenAI TTS audio received", {{"model", request.model},
                                             {"voice", request.voice},
                                             {"format", response_format},
                                             {"bytes", reply.body.size()}});
    co_return std::move(reply.body);
}

asio::awaitable<std::vector<std::string>> image(ImageRequest request, std::optional<std::string> size,
                                                std::optional<std::string> quality) {
    Json body = Json::object();
    body["model"] = request.model;
    body["prompt"] = request.prompt;
    body["n"] = request.n;
    if (size) {
        body["size"] = *size;
    }
    if (quality) {
        body["quality"] = *quality;
    }
    // The gpt-image models answer in base64 already and refuse the member.
    if (request.model.find("gpt-image") == std::string::npos) {
        body["response_format"] = "b64_json";
    }
    const Json shown = with_preview(body, "prompt", request.prompt);
    const cloud::Call call = media_post(cloud::join(request.base_url, kImagesPath), request.api_key, std::move(body));
    bus::propose("Sending OpenAI Image Request",
                 {{"url", call.url}, {"headers", call.shown_headers()}, {"body", shown}});

    const MediaTexts texts{.label = "OpenAI image",
                           .status_warning = "OpenAI image API error",
                           .status_context = {{"model", request.model}},
                           .transport_context = {{"model", request.model}}};
    const http::Reply reply = co_await send_media(texts, call);
    if (reply.status >= 400) {
        throw media_refused(texts, reply);
    }
    std::vector<std::string> images;
    std::size_t total_bytes = 0;
    for (const Json& entry : image_entries(texts.label, reply)) {
        images.push_back(decode_image(texts.label, entry));
        total_bytes += images.back().size();
    }
    bus::share("OpenAI image bytes received",
               {{"model", request.model}, {"count", images.size()}, {"total_bytes", total_bytes}});
    co_return images;
}

std::shared_ptr<ProviderAdapter> make_adapter() { return std::make_shared<OpenAIAdapter>(); }

}  // namespace orvanta::models::openai
