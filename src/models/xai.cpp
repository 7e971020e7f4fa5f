#include "models/xai.hpp"

#include <fmt/format.h>

#include <utility>

#include "models/openai.hpp"
#include "models/report.hpp"
#include "runtime/bus.hpp"

namespace orvanta::models::xai {
namespace {

constexpr std::string_view kImagesPath = "/v1/images/generations";
constexpr std::string_view kSpeechPath = "/v1/tts";
constexpr std::string_view kDefaultVoice = "eve";

std::string content_filtered(std::int64_t completion_tokens) {
    return fmt::format("xAI response blocked by content filter (finish_reason=content_filter, completion_tokens={})",
                       completion_tokens);
}

const openai::Dialect& dialect() {
    static const openai::Dialect xai{.label = "xAI",
                                     .provider = "xai",
                                     .takes_tools = false,
                                     .reads_refusals = false,
                                     .content_filtered = content_filtered};
    return xai;
}

// "Model Response" of an image answer that carried no usable image (`decoded` of them came before the fault).
void report_no_image(const std::string& model, int status, std::size_t decoded) {
    bus::share("Model Response", {{"provider", "xai"},
                                  {"model", model},
                                  {"outcome", "empty"},
                                  {"http_status", status},
                                  {"chunks", decoded},
                                  {"chars", 0}});
}

class XaiAdapter final : public ProviderAdapter {
public:
    asio::awaitable<void> chat(ChatRequest request, ChunkSink on_chunk) override {
        return openai::complete(dialect(), std::move(request), false, std::move(on_chunk));
    }
    // Never with tools, whatever the caller passes: JSON mode and the output specification in the question.
    asio::awaitable<void> chat_json(ChatRequest request, ChunkSink on_chunk) override {
        return openai::complete(dialect(), std::move(request), true, std::move(on_chunk));
    }
    asio::awaitable<void> verify_key(std::string base_url, std::string api_key) override {
        return openai::verify_key(dialect(), std::move(base_url), std::move(api_key));
    }
    asio::awaitable<std::vector<std::string>> image(ImageRequest request) override {
        return xai::image(std::move(request));
    }
    asio::awaitable<std::string> speech(SpeechRequest request) override { return xai::speech(std::move(request)); }
};

}  // namespace

asio::awaitable<std::string> speech(SpeechRequest request, std::string language, std::string response_format) {
    const std::string voice = request.voice.empty() ? std::string(kDefaultVoice) : request.voice;
    Json body = Json::object();
    body["text"] = request.text;
    body["voice_id"] = voice;
    body["language"] = language;
    body["output_format"] = Json{{"codec", response_format}};
    Json shown = body;
    shown["text"] = cloud::preview(request.text);
    const cloud::Call call =
        openai::media_post(cloud::join(request.base_url, kSpeechPath), request.api_key, std::move(body));
    bus::propose("Sending xAI TTS Request", {{"url", call.url}, {"headers", call.shown_headers()}, {"body", shown}});

    const openai::MediaTexts texts{.label = "xAI TTS",
                                   .status_warning = "xAI TTS error",
                                   .status_context = {{"voice", voice}},
                                   .transport_context = {}};
    http::Reply reply = co_await openai::send_media(texts, call);
    if (reply.status >= 400) {
        throw openai::media_refused(texts, reply);
    }
    if (reply.body.empty()) {
        throw ServiceError("xAI TTS returned empty audio");
    }
    bus::share("xAI TTS audio received", {{"voice", voice}, {"format", response_format}, {"bytes", reply.body.size()}});
    co_return std::move(reply.body);
}

asio::awaitable<std::vector<std::string>> image(ImageRequest request) {
    Json body = Json::object();
    body["model"] = request.model;
    body["prompt"] = request.prompt;
    body["n"] = request.n;
    body["response_format"] = "b64_json";
    Json shown = body;
    shown["prompt"] = cloud::preview(request.prompt);
    const cloud::Call call =
        openai::media_post(cloud::join(request.base_url, kImagesPath), request.api_key, std::move(body));
    bus::propose("Sending xAI Image Request", {{"url", call.url}, {"headers", call.shown_headers()}, {"body", shown}});

    // Reported like a conversation: the "xAI image" texts of a stream report are exactly this call's warnings and
    // errors ("xAI image API error", "xAI image HTTP {status}: {body}", "xAI image transport error").
    const std::string label = "xAI image";
    StreamReport report(label, "xai", request.model, request.api_key);
    http::Reply reply;
    try {
        reply = co_await cloud::exchange(call);
    } catch (const TransportError& e) {
        throw report.transport_error(e.what());
    }
    if (reply.status >= 400) {
        throw report.http_error(reply.status, cloud::body_text(reply.body));
    }
    std::vector<std::string> images;
    std::size_t total_bytes = 0;
    try {
        for (const Json& entry : openai::image_entries(label, reply)) {
            images.push_back(openai::decode_image(label, entry));
            total_bytes += images.back().size();
        }
    } catch (const ServiceError&) {
        report_no_image(request.model, reply.status, images.size());
        throw;
    }
    bus::share("Model Response", {{"provider", "xai"},
                                  {"model", request.model},
                                  {"outcome", "ok"},
                                  {"http_status", reply.status},
                                  {"chunks", images.size()},
                                  {"chars", total_bytes}});
    bus::share("xAI image bytes received",
               {{"model", request.model}, {"count", images.size()}, {"total_bytes", total_bytes}});
    co_return images;
}

std::shared_ptr<ProviderAdapter> make_adapter() { return std::make_shared<XaiAdapter>(); }

}  // namespace orvanta::models::xai
