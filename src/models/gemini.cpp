#include "models/gemini.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/cloud.hpp"
#include "models/report.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::models::gemini {
namespace {

using cloud::member;
using cloud::text_member;

constexpr const char* kLabel = "Gemini";
constexpr const char* kProvider = "gemini";
constexpr const char* kApiKeyHeader = "x-goog-api-key";
constexpr const char* kDefaultVoice = "Kore";
constexpr const char* kDefaultAudioType = "audio/L16;rate=24000";
constexpr unsigned kDefaultSampleRate = 24000;
constexpr auto kImageConnectTimeout = std::chrono::seconds(60);
constexpr auto kSpeechConnectTimeout = std::chrono::seconds(30);
constexpr std::array<std::string_view, 5> kBlockedFinishes{"SPII", "SAFETY", "BLOCKLIST", "RECITATION",
                                                           "PROHIBITED_CONTENT"};

enum class Purpose { chat, json };

bool filled(const Json& value) { return !value.is_null() && !value.empty(); }

// A reported value as text: strings as they are, anything else in its JSON form.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : to_line(value); }

// The headers of every call: the key only in its own header, private to the service's origin.
cloud::Call call_to(std::string url, const std::string& api_key) {
    cloud::Call call;
    call.url = std::move(url);
    call.headers = {{"Content-Type", "application/json"}, {kApiKeyHeader, api_key}};
    call.secret = {kApiKeyHeader};
    return call;
}

std::string model_url(std::string_view base_url, std::string_view model, std::string_view method) {
    return cloud::join(base_url, fmt::format("/v1beta/models/{}:{}", model, method));
}

// The parts of a user or assistant message: its text, or a block list's texts and inline media.
Json parts_of(const Json& content) {
    Json parts = Json::array();
    if (content.is_string()) {
        if (!content.get_ref<const std::string&>().empty()) {
            parts.push_back(Json{{"text", content}});
        }
        return parts;
    }
    if (!content.is_array()) {
        return parts;
    }
    for (const Json& block : content) {
        const Json& type = member(block, "type");
        if (type == "text") {
            if (std::optional<std::string> text = text_member(block, "text")) {
                parts.push_back(Json{{"text", std::move(*text)}});
            }
        } else if (type == "image" || type == "audio" || type == "document") {
            const Json& source = member(block, "source");
            std::optional<std::string> data = text_member(source, "data");
            std::optional<std::string> media_type = text_member(source, "media_type");
            if (data && media_type) {
                parts.push_back(
                    Json{{"inlineData", Json{{"mimeType", std::move(*media_type)}, {"data", std::move(*data)}}}});
            }
        }
    }
    return parts;
}

Json conversation_body(const ChatRequest& request, Purpose purpose) {
    Json contents = Json::array();
    Json system_parts = Json::array();
    for (const Json& message : request.messages) {
        const Json& role = member(message, "role");
        const Json& content = member(message, "content");
        if (role == "system") {
            if (std::string text = cloud::text_of(content); !text.empty()) {
                system_parts.push_back(Json{{"text", std::move(text)}});
            }
            continue;
        }
        Json parts = parts_of(content);
        if (!parts.empty()) {
            contents.push_back(Json{{"role", role == "assistant" ? "model" : "user"}, {"parts", std::move(parts)}});
        }
    }
    Json body{{"contents", std::move(contents)}};
    if (!system_parts.empty()) {
        body["systemInstruction"] = Json{{"parts", std::move(system_parts)}};
    }
    if (purpose == Purpose::json) {
        if (request.tools) {
            body["tools"] = *request.tools;
            if (request.tool_choice) {
                body["toolConfig"] = *request.tool_choice;
            }
        } else {
            body["generationConfig"] = Json{{"responseMimeType", "application/json"}};
        }
    }
    return body;
}

// How many bytes base64 `data` stands for, without decoding it.
std::size_t decoded_size(std::string_view data) {
    const auto symbols = std::count_if(data.begin(), data.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '-' || c == '_';
    });
    return static_cast<std::size_t>(symbols) * 3 / 4;
}

// `body` as a report shows it: every inline part by its media type and decoded size, so no media reaches the logs.
Json shown_body(Json body) {
    Json& contents = body["contents"];
    for (Json& content : contents) {
        for (Json& part : content["parts"]) {
            if (const Json& inline_data = member(part, "inlineData"); inline_data.is_object()) {
                const std::size_t bytes = decoded_size(inline_data.at("data").get_ref<const std::string&>());
                part = Json{{"inlineData", Json{{"mimeType", inline_data.at("mimeType")}, {"bytes", bytes}}}};
            }
        }
    }
    return body;
}

// Reads the events of a streamed generateContent answer.
class Events final : public cloud::EventReader {
public:
    explicit Events(Purpose purpose) : purpose_(purpose) {}

    bool read(const Json& event, StreamReport& report, std::vector<std::string>& chunks) override {
        if (const Json& usage = member(event, "usageMetadata"); usage.is_object() && !usage.empty()) {
            usage_ = usage;
        }
        if (const Json& feedback = member(event, "promptFeedback"); feedback.is_object() && !feedback.empty()) {
            prompt_feedback_ = feedback;
        }
        const Json& candidates = member(event, "candidates");
        if (!candidates.is_array()) {
            return true;
        }
        for (const Json& candidate : candidates) {
            if (std::optional<std::string> reason = text_member(candidate, "finishReason")) {
                finish_reason_ = std::move(reason);
            }
            if (const Json& ratings = member(candidate, "safetyRatings"); filled(ratings)) {
                safety_ratings_ = ratings;
            }
            const Json& parts = member(member(candidate, "content"), "parts");
            if (!parts.is_array()) {
                continue;
            }
            for (const Json& part : parts) {
                read_part(part, chunks);
            }
        }
        return true;
    }

    StreamEnd end() const override {
        StreamEnd end{.stop_reason = finish_reason_};
        if (prompt_feedback_ || safety_ratings_) {
            Json details = Json::object();
            if (prompt_feedback_) {
                details["promptFeedback"] = *prompt_feedback_;
            }
            if (safety_ratings_) {
                details["safetyRatings"] = *safety_ratings_;
            }
            end.stop_details = std::move(details);
        }
        if (usage_) {
            end.usage = Usage{.input_tokens = cloud::count_of(*usage_, "promptTokenCount"),
                              .output_tokens = cloud::count_of(*usage_, "candidatesTokenCount"),
                              .cache_read_tokens = cloud::count_of(*usage_, "cachedContentTokenCount"),
                              .cache_write_tokens = 0};
        }
        return end;
    }

    void check_empty() const override {
        if (prompt_feedback_) {
            if (const Json& reason = member(*prompt_feedback_, "blockReason"); filled(reason)) {
                throw ServiceError(fmt::format("Gemini blocked the prompt (blockReason={})", as_text(reason)));
            }
        }
        if (!finish_reason_ || *finish_reason_ == "STOP") {
            return;
        }
        const std::string& reason = *finish_reason_;
        if (std::find(kBlockedFinishes.begin(), kBlockedFinishes.end(), reason) != kBlockedFinishes.end()) {
            throw ServiceError(
                fmt::format("Gemini response blocked before any usable content (finishReason={})", reason));
        }
        if (reason == "MAX_TOKENS") {
            const Json usage = usage_.value_or(Json::object());
            throw ServiceError(fmt::format(
                "Gemini response terminated before any usable content (finishReason=MAX_TOKENS, output_tokens={}, "
                "thoughts_tokens={})",
                cloud::count_of(usage, "candidatesTokenCount"), cloud::count_of(usage, "thoughtsTokenCount")));
        }
        throw ServiceError(
            fmt::format("Gemini response terminated before any usable content (finishReason={})", reason));
    }

private:
    void read_part(const Json& part, std::vector<std::string>& chunks) const {
        if (purpose_ == Purpose::json) {
            if (const Json& call = member(part, "functionCall"); filled(call)) {
                const Json& args = member(call, "args");
                chunks.push_back(to_line(args.is_null() ? Json::object() : args));
                return;
            }
        }
        if (std::optional<std::string> text = text_member(part, "text")) {
            chunks.push_back(std::move(*text));
        }
    }

    Purpose purpose_;
    std::optional<Json> usage_;
    std::optional<Json> prompt_feedback_;
    std::optional<Json> safety_ratings_;
    std::optional<std::string> finish_reason_;
};

asio::awaitable<void> converse(ChatRequest request, Purpose purpose, ChunkSink on_chunk) {
    cloud::Call call =
        call_to(model_url(request.base_url, request.model, "streamGenerateContent?alt=sse"), request.api_key);
    call.body = conversation_body(request, purpose);
    Json shown = shown_body(*call.body);
    StreamReport report(kLabel, kProvider, request.model, request.api_key);
    Events events(purpose);
    co_await cloud::stream(report, call, events, std::move(on_chunk), std::move(shown));
}

// The whole answer to a generation call; a broken exchange is logged under `warning` before it fails.
asio::awaitable<http::Reply> generate(const cloud::Call& call, const char* warning, std::string model) {
    try {
        co_return co_await cloud::exchange(call);
    } catch (const TransportError& e) {
        logger::warning(warning, {{"model", model}, {"error", e.what()}});
        throw;
    }
}

// A status of 400 or more: logged under `warning`, and the error "{label} HTTP {status}: {body}".
ServiceError http_error(const http::Reply& reply, const char* warning, const char* label, const std::string& model) {
    const std::string body = cloud::body_text(reply.body);
    logger::warning(warning, {{"status", reply.status}, {"model", model}, {"body", body}});
    return ServiceError(fmt::format("{} HTTP {}: {}", label, reply.status, body));
}

struct InlineData {
    std::string data;
    std::optional<std::string> mime_type;
};

// The first part, over the candidates in order, that carries inline data.
std::optional<InlineData> first_inline_data(std::string_view body) {
    const std::optional<Json> answer = parse_foreign_json(body);
    if (!answer) {
        return std::nullopt;
    }
    const Json& candidates = member(*answer, "candidates");
    if (!candidates.is_array()) {
        return std::nullopt;
    }
    for (const Json& candidate : candidates) {
        const Json& parts = member(member(candidate, "content"), "parts");
        if (!parts.is_array()) {
            continue;
        }
        for (const Json& part : parts) {
            const Json& inline_data = member(part, "inlineData");
            if (std::optional<std::string> data = text_member(inline_data, "data")) {
                return InlineData{.data = std::move(*data), .mime_type = text_member(inline_data, "mimeType")};
            }
        }
    }
    return std::nullopt;
}

asio::awaitable<std::vector<std::string>> generate_images(ImageRequest request) {
    cloud::Call call = call_to(model_url(request.base_url, request.model, "generateContent"), request.api_key);
    call.connect_timeout = kImageConnectTimeout;
    const auto body_with = [](std::string prompt) {
        return Json{
            {"contents", Json::array({Json{{"role", "user"}, {"parts", Json::array({Json{{"text", prompt}}})}}})},
            {"generationConfig", Json{{"responseModalities", Json::array({"IMAGE"})}}}};
    };
    call.body = body_with(request.prompt);
    const int n = std::max(1, request.n);
    bus::propose("Sending Gemini Image Request", {{"url", call.url},
                                                  {"headers", call.shown_headers()},
                                                  {"body", body_with(cloud::preview(request.prompt))},
                                                  {"n", n}});
    // One image per request; the client keeps the connection between them.
    std::vector<std::string> images;
    std::size_t total_bytes = 0;
    for (int i = 0; i < n; ++i) {
        const http::Reply reply = co_await generate(call, "Gemini image transport error", request.model);
        if (reply.status >= 400) {
            throw http_error(reply, "Gemini image API error", "Gemini image", request.model);
        }
        std::optional<InlineData> image = first_inline_data(reply.body);
        if (!image) {
            throw ServiceError("Gemini image returned no inlineData");
        }
        images.push_back(cloud::decode_base64(image->data, "Gemini image returned inlineData that is not base64"));
        total_bytes += images.back().size();
    }
    bus::share("Gemini image bytes received",
               {{"model", request.model}, {"count", images.size()}, {"total_bytes", total_bytes}});
    co_return images;
}

asio::awaitable<std::string> synthesize(SpeechRequest request) {
    // Gemini takes style steering inside the text it speaks.
    const std::string spoken = request.instructions && !request.instructions->empty()
                                   ? *request.instructions + "\n\n" + request.text
                                   : request.text;
    const std::string voice = request.voice.empty() ? kDefaultVoice : request.voice;
    cloud::Call call = call_to(model_url(request.base_url, request.model, "generateContent"), request.api_key);
    call.connect_timeout = kSpeechConnectTimeout;
    const auto body_with = [&voice](std::string text) {
        const Json voice_config{{"prebuiltVoiceConfig", Json{{"voiceName", voice}}}};
        return Json{{"contents", Json::array({Json{{"parts", Json::array({Json{{"text", std::move(text)}}})}}})},
                    {"generationConfig", Json{{"responseModalities", Json::array({"AUDIO"})},
                                              {"speechConfig", Json{{"voiceConfig", voice_config}}}}}};
    };
    call.body = body_with(spoken);
    bus::propose("Sending Gemini Speech Request",
                 {{"url", call.url}, {"headers", call.shown_headers()}, {"body", body_with(cloud::preview(spoken))}});

    const http::Reply reply = co_await generate(call, "Gemini TTS transport error", request.model);
    if (reply.status >= 400) {
        throw http_error(reply, "Gemini TTS error", "Gemini TTS", request.model);
    }
    std::optional<InlineData> audio = first_inline_data(reply.body);
    if (!audio) {
        throw ServiceError("Gemini TTS returned no inlineData");
    }
    const std::string pcm = cloud::decode_base64(audio->data, "Gemini TTS returned inlineData that is not base64");
    const unsigned rate = sample_rate(audio->mime_type.value_or(kDefaultAudioType));
    std::string wav = wav_file(pcm, rate);
    bus::share("Gemini TTS audio received", {{"model", request.model},
                                             {"voice", voice},
                                             {"pcm_bytes", pcm.size()},
                                             {"wav_bytes", wav.size()},
                                             {"sample_rate", rate}});
    co_return wav;
}

class GeminiAdapter final : public ProviderAdapter {
public:
    asio::awaitable<void> chat(ChatRequest request, ChunkSink on_chunk) override {
        return converse(std::move(request), Purpose::chat, std::move(on_chunk));
    }
    asio::awaitable<void> chat_json(ChatRequest request, ChunkSink on_chunk) override {
        return converse(std::move(request), Purpose::json, std::move(on_chunk));
    }
    asio::awaitable<void> verify_key(std::string base_url, std::string api_key) override {
        cloud::Call call;
        call.url = cloud::join(base_url, "/v1beta/models");
        call.headers = {{kApiKeyHeader, std::move(api_key)}};
        call.secret = {kApiKeyHeader};
        return cloud::verify(kLabel, std::move(call));
    }
    asio::awaitable<std::vector<std::string>> image(ImageRequest request) override {
        return generate_images(std::move(request));
    }
    asio::awaitable<std::string> speech(SpeechRequest request) override { return synthesize(std::move(request)); }
};

void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
    put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace

std::shared_ptr<ProviderAdapter> make_adapter() { return std::make_shared<GeminiAdapter>(); }

unsigned sample_rate(std::string_view mime_type) {
    // The byte rate (twice the sample rate) must fit the header's 32 bits, and a rate of 0 plays nothing.
    constexpr unsigned kHighest = std::numeric_limits<std::uint32_t>::max() / 2;
    while (!mime_type.empty()) {
        const std::size_t end = std::min(mime_type.find(';'), mime_type.size());
        const std::string_view piece = trim(mime_type.substr(0, end));
        mime_type.remove_prefix(std::min(end + 1, mime_type.size()));
        if (!piece.starts_with("rate=")) {
            continue;
        }
        const std::string_view digits = piece.substr(5);
        unsigned rate = 0;
        const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), rate);
        if (error == std::errc() && last == digits.data() + digits.size() && rate > 0 && rate <= kHighest) {
            return rate;
        }
    }
    return kDefaultSampleRate;
}

std::string wav_file(std::string_view pcm, unsigned sample_rate) {
    constexpr std::uint16_t kPcmFormat = 1;
    constexpr std::uint16_t kChannels = 1;
    constexpr std::uint16_t kBytesPerSample = 2;
    const auto data_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(pcm.size(), UINT32_MAX - 36));
    std::string wav;
    wav.reserve(44 + pcm.size());
    wav += "RIFF";
    put_u32(wav, 36 + data_bytes);
    wav += "WAVEfmt ";
    put_u32(wav, 16);
    put_u16(wav, kPcmFormat);
    put_u16(wav, kChannels);
    put_u32(wav, sample_rate);
    put_u32(wav, sample_rate * kChannels * kBytesPerSample);
    put_u16(wav, kChannels * kBytesPerSample);
    put_u16(wav, 8 * kBytesPerSample);
    wav += "data";
    put_u32(wav, data_bytes);
    wav.append(pcm);
    return wav;
}

}  // namespace orvanta::models::gemini
