#include "models/xai.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "models/gateway.hpp"
#include "models/openai_fixture.hpp"
#include "support/ollama_double.hpp"

namespace orvanta::models {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::CompletionStream;
using testing::RecordedRequest;
using testing::run_coro;
// Parametrised cases print as their names.
using ::orvanta::models::PrintTo;

constexpr const char* kChatPath = "/v1/chat/completions";

ChatRequest request_to(const std::string& base_url) {
    return ChatRequest{.base_url = base_url,
                       .api_key = kKey,
                       .model = "grok-3",
                       .messages = user_says("Hi"),
                       .tools = std::nullopt,
                       .tool_choice = std::nullopt};
}

class XaiTest : public WireTest {
protected:
    std::vector<std::string> converse(ChatRequest request, bool json = false) {
        const std::size_t before = handed_on.size();
        ChunkSink sink = [this](std::string chunk) { handed_on.push_back(std::move(chunk)); };
        const std::shared_ptr<ProviderAdapter> adapter = xai::make_adapter();
        run_coro(io, json ? adapter->chat_json(std::move(request), sink) : adapter->chat(std::move(request), sink));
        return {handed_on.begin() + static_cast<std::ptrdiff_t>(before), handed_on.end()};
    }
    std::vector<std::string> converse(bool json = false) { return converse(request_to(server.url("/v1")), json); }

    void answer_chat(Answer answer) { server.route("POST", kChatPath, std::move(answer)); }
};

// --- conversations -----------------------------------------------------------------------------------------------

TEST_F(XaiTest, JsonRepliesAlwaysUseJsonModeNeverTools) {
    answer_chat(CompletionStream().content("{\"a\": ").content("1}").done().answer());
    ChatRequest request = request_to(server.url());
    request.tools = Json::array({Json{{"type", "function"}, {"function", {{"name", "deciding"}}}}});
    request.tool_choice = Json{{"type", "function"}, {"function", {{"name", "deciding"}}}};
    EXPECT_EQ(converse(std::move(request), true), (std::vector<std::string>{"{\"a\": ", "1}"}));

    const RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.target, kChatPath);
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(Json::parse(sent.body), (Json{{"model", "grok-3"},
                                            {"messages", user_says("Hi")},
                                            {"stream", true},
                                            {"stream_options", {{"include_usage", true}}},
                                            {"response_format", {{"type", "json_object"}}}}));
    const std::vector<Json> plans = details_of("Sending xAI Request");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].at("headers").at("Authorization"), "Bearer ***");
    EXPECT_EQ(details_of("xAI stream chunk received").size(), 2u);
}

struct StreamCase {
    const char* name;
    CompletionStream stream;
    std::vector<std::string> chunks;
    Fails fails;
    const char* message;
    Json report;
};

class XaiStreams : public XaiTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(XaiStreams, ReadContentAndTheirOwnStops) {
    const StreamCase& c = GetParam();
    answer_chat(c.stream.answer(4));
    const Ending ending = ending_of([&] { converse(true); });
    EXPECT_EQ(handed_on, c.chunks);
    EXPECT_EQ(ending.fails, c.fails) << ending.message;
    EXPECT_EQ(ending.message, c.message);
    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at("provider"), "xai");
    EXPECT_FALSE(reports[0].contains("stop_details"));
    for (const auto& [key, value] : c.report.items()) {
        EXPECT_EQ(reports[0].value(key, Json()), value) << key << " in " << to_line(reports[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XaiStreams,
    ::testing::Values(
        StreamCase{"content_with_usage",
                   CompletionStream().content("{}").finish("stop").usage(20, 2, 4).done(),
                   {"{}"},
                   Fails::no,
                   "",
                   {{"outcome", "ok"}, {"stop_reason", "stop"}}},
        StreamCase{"content_filter_before_content",
                   CompletionStream().finish("content_filter").usage(20, 3).done(),
                   {},
                   Fails::service,
                   "xAI response blocked by content filter (finish_reason=content_filter, completion_tokens=3)",
                   {{"outcome", "empty"}, {"stop_reason", "content_filter"}}},
        StreamCase{"length_before_content",
                   CompletionStream().finish("length").done(),
                   {},
                   Fails::service,
                   "xAI response truncated at the completion limit before any usable content (completion_tokens=0)",
                   {{"outcome", "empty"}}},
        StreamCase{"refusal_and_function_calls_are_not_read",
                   CompletionStream().refusal("no").arguments("{\"a\": 1}").finish("stop").done(),
                   {},
                   Fails::no,
                   "",
                   {{"outcome", "empty"}}},
        StreamCase{"stream_error_event",
                   CompletionStream().error(R"("Service temporarily unavailable")"),
                   {},
                   Fails::service,
                   "xAI stream error: Service temporarily unavailable",
                   {{"outcome", "stream_error"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(XaiTest, UsageIsReportedUnderItsProvider) {
    answer_chat(CompletionStream().content("ok").usage(20, 2, 4).done().answer());
    converse();
    EXPECT_EQ(details_of("Cloud Model Usage"), std::vector<Json>{(Json{{"provider", "xai"},
                                                                       {"model", "grok-3"},
                                                                       {"api_key", mask_sensitive(std::string(kKey))},
                                                                       {"input_tokens", 20},
                                                                       {"output_tokens", 2},
                                                                       {"cache_read_tokens", 4},
                                                                       {"cache_write_tokens", 0}})});
}

TEST_F(XaiTest, HttpErrorsCarryTheServicesBody) {
    const char* const body = R"({"code":"Client specified an invalid argument","error":"Incorrect API key provided"})";
    answer_chat(testing::xai_error(400, "Client specified an invalid argument", "Incorrect API key provided"));
    const Ending ending = ending_of([&] { converse(); });
    EXPECT_EQ(ending.fails, Fails::service);
    EXPECT_EQ(ending.message, std::string("xAI HTTP 400: ") + body);
    EXPECT_EQ(warnings(), std::vector<std::string>{"xAI API error"});
    EXPECT_EQ(details_of("Model Response").at(0).at("outcome"), "http_error");
}

TEST_F(XaiTest, CutMidStreamIsATransportError) {
    answer_chat(CompletionStream().content("par").answer(3, true));
    const Ending ending = ending_of([&] { converse(); });
    EXPECT_EQ(ending.fails, Fails::transport);
    EXPECT_EQ(warnings(), std::vector<std::string>{"xAI transport error"});
    ASSERT_EQ(details_of("Model Response").size(), 2u);
}

TEST_F(XaiTest, VerifyKeyAsksForTheModelList) {
    server.route("GET", "/v1/models", testing::xai_error(401, "Unauthorized", "Invalid bearer token"));
    const Ending ending = ending_of([&] { run_coro(io, xai::make_adapter()->verify_key(server.url("/v1/"), kKey)); });
    EXPECT_EQ(ending.fails, Fails::service);
    EXPECT_EQ(ending.message, R"(xAI HTTP 401: {"code":"Unauthorized","error":"Invalid bearer token"})");
    EXPECT_EQ(server.requests().at(0).target, "/v1/models");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), std::string("Bearer ") + kKey);
}

// --- images ------------------------------------------------------------------------------------------------------

ImageRequest image_of(const std::string& base_url) {
    return ImageRequest{
        .base_url = base_url, .api_key = kKey, .model = "grok-2-image", .prompt = std::string(100, 'p'), .n = 2};
}

TEST_F(XaiTest, ImageDecodesAndReportsLikeAConversation) {
    server.route("POST", "/v1/images/generations", testing::image_answer({"\xff\xd8jpeg", "png!"}));
    const std::vector<std::string> images = run_coro(io, xai::make_adapter()->image(image_of(server.url())));
    EXPECT_EQ(images, (std::vector<std::string>{"\xff\xd8jpeg", "png!"}));
    EXPECT_EQ(
        Json::parse(server.requests().at(0).body),
        (Json{
            {"model", "grok-2-image"}, {"prompt", std::string(100, 'p')}, {"n", 2}, {"response_format", "b64_json"}}));
    const std::vector<Json> plans = details_of("Sending xAI Image Request");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].at("body").at("prompt"), std::string(80, 'p') + "...");
    EXPECT_EQ(plans[0].at("headers").at("Authorization"), "Bearer ***");
    EXPECT_EQ(details_of("Model Response"), std::vector<Json>{(Json{{"provider", "xai"},
                                                                    {"model", "grok-2-image"},
                                                                    {"outcome", "ok"},
                                                                    {"http_status", 200},
                                                                    {"chunks", 2},
                                                                    {"chars", 10}})});
    EXPECT_EQ(details_of("xAI image bytes received"),
              std::vector<Json>{(Json{{"model", "grok-2-image"}, {"count", 2}, {"total_bytes", 10}})});
}

struct ImageFailureCase {
    const char* name;
    Answer answer;
    Fails fails;
    const char* message;
    Json report;  // members of the one "Model Response"
};

class XaiImageFailures : public XaiTest, public ::testing::WithParamInterface<ImageFailureCase> {};

TEST_P(XaiImageFailures, ReportAndFail) {
    const ImageFailureCase& c = GetParam();
    server.route("POST", "/v1/images/generations", c.answer);
    const Ending ending = ending_of([&] { run_coro(io, xai::make_adapter()->image(image_of(server.url()))); });
    EXPECT_EQ(ending.fails, c.fails);
    if (c.fails == Fails::service) {
        EXPECT_EQ(ending.message, c.message);
    }
    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 1u);
    for (const auto& [key, value] : c.report.items()) {
        EXPECT_EQ(reports[0].value(key, Json()), value) << key << " in " << to_line(reports[0]);
    }
    EXPECT_TRUE(details_of("xAI image bytes received").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XaiImageFailures,
    ::testing::Values(ImageFailureCase{"empty_data", Answer::json(200, R"({"data": []})"), Fails::service,
                                       "xAI image returned no data",
                                       Json{{"outcome", "empty"}, {"http_status", 200}, {"chunks", 0}, {"chars", 0}}},
                      ImageFailureCase{"second_entry_without_image",
                                       Answer::json(200, R"({"data": [{"b64_json": "aGk="}, {"url": "https://x"}]})"),
                                       Fails::service, "xAI image entry missing b64_json",
                                       Json{{"outcome", "empty"}, {"chunks", 1}, {"chars", 0}}},
                      ImageFailureCase{"not_json", Answer::text(200, "{\"data\": [{\"b64"), Fails::service,
                                       "xAI image returned no data", Json{{"outcome", "empty"}}},
                      ImageFailureCase{"refused", testing::xai_error(429, "Too many requests", "Rate limited"),
                                       Fails::service,
                                       R"(xAI image HTTP 429: {"code":"Too many requests","error":"Rate limited"})",
                                       Json{{"outcome", "http_error"}, {"http_status", 429}}},
                      ImageFailureCase{"cut", Answer::hang().delay(10ms).cut(), Fails::transport, "",
                                       Json{{"provider", "xai"}, {"outcome", "transport_error"}}}),
    [](const auto& info) { return info.param.name; });

// --- speech ------------------------------------------------------------------------------------------------------

SpeechRequest speech_to(const std::string& base_url, std::string voice) {
    return SpeechRequest{.base_url = base_url,
                         .api_key = kKey,
                         .model = "tts-model",
                         .text = "Good morning",
                         .voice = std::move(voice),
                         .instructions = "Tone: cheerful"};
}

TEST_F(XaiTest, SpeechSendsOnlyTextVoiceLanguageAndFormat) {
    server.route("POST", "/v1/tts", testing::audio_answer("ID3audio"));
    EXPECT_EQ(run_coro(io, xai::make_adapter()->speech(speech_to(server.url("/v1"), "ara"))), "ID3audio");
    EXPECT_EQ(run_coro(io, xai::make_adapter()->speech(speech_to(server.url(), ""))), "ID3audio");
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/tts");
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"text", "Good morning"},
                                                   {"voice_id", "ara"},
                                                   {"language", "auto"},
                                                   {"output_format", {{"codec", "mp3"}}}}));
    EXPECT_EQ(Json::parse(requests[1].body).at("voice_id"), "eve");
    EXPECT_EQ(details_of("xAI TTS audio received").at(1), (Json{{"voice", "eve"}, {"format", "mp3"}, {"bytes", 8}}));
    EXPECT_EQ(details_of("Sending xAI TTS Request").at(0).at("headers").at("Authorization"), "Bearer ***");
}

TEST_F(XaiTest, SpeechFailures) {
    server.route("POST", "/v1/tts", testing::audio_answer(""));
    const Ending empty = ending_of([&] { run_coro(io, xai::make_adapter()->speech(speech_to(server.url(), "rex"))); });
    EXPECT_EQ(empty.message, "xAI TTS returned empty audio");

    server.route("POST", "/v1/tts", testing::xai_error(500, "Internal", "boom"));
    const Ending refused =
        ending_of([&] { run_coro(io, xai::make_adapter()->speech(speech_to(server.url(), "rex"))); });
    EXPECT_EQ(refused.message, R"(xAI TTS HTTP 500: {"code":"Internal","error":"boom"})");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].title, "xAI TTS error");
    EXPECT_EQ(to_line(logged[0].context.storage()),
              R"({"status": 500, "voice": "rex", "body": "{\"code\":\"Internal\",\"error\":\"boom\"}"})");
}

// --- through the gateway -----------------------------------------------------------------------------------------

TEST_F(XaiTest, GatewayToolUsesJsonModeAndTheOutputSpecification) {
    answer_chat(CompletionStream().content("{\"decision\": ").content("\"write\"}").done().answer());
    const Model model{.name = "grok-3", .provider = "xai", .api_key = kKey, .url = server.url("/v1")};
    const Action action{.name = "deciding",
                        .type = "object",
                        .description = "Decide the next step.",
                        .fields = {Action{.name = "decision", .type = "string", .required = true}}};
    const std::optional<Json> object = run_coro(io, models::tool(model, {}, "Decide.", action));
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(*object, (Json{{"decision", "write"}}));
    const Json body = Json::parse(server.requests().at(0).body);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(body.at("response_format"), (Json{{"type", "json_object"}}));
    EXPECT_TRUE(body.at("messages").back().at("content").get<std::string>().starts_with("Decide.\n\n"));
}

}  // namespace
}  // namespace orvanta::models
