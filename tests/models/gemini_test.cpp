#include "models/gemini.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/gateway.hpp"
#include "runtime/errors.hpp"
#include "runtime/text.hpp"
#include "support/cloud_adapter_test.hpp"
#include "support/gemini_double.hpp"
#include "support/ollama_double.hpp"

namespace orvanta::models {
namespace {

using orvanta::testing::Answer;
using orvanta::testing::Ending;
using orvanta::testing::Fails;
using orvanta::testing::Purpose;
using orvanta::testing::split_characters;
using orvanta::testing::StreamCase;
namespace double_ = orvanta::testing::gemini;

constexpr const char* kKey = "AIzaSyD-TestKey-9xQ4wLr2";
constexpr const char* kModel = "gemini-2.5-flash";
constexpr const char* kStreamPath = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";
constexpr const char* kStreamTarget = "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse";
constexpr const char* kGeneratePath = "/v1beta/models/gemini-2.5-flash:generateContent";

Json text_message(std::string role, std::string text) {
    return Json{{"role", std::move(role)}, {"content", std::move(text)}};
}

Json media_block(std::string type, std::optional<std::string> media_type, std::string data) {
    Json source{{"type", "base64"}};
    if (media_type) {
        source["media_type"] = *media_type;
    }
    source["data"] = std::move(data);
    return Json{{"type", std::move(type)}, {"source", std::move(source)}};
}

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json text_part(std::string text) { return Json{{"text", std::move(text)}}; }

Json lesson_tools() {
    return Json::array({Json{{"functionDeclarations", Json::array({Json{{"name", "lecturing"},
                                                                        {"description", "Write the lesson."},
                                                                        {"parameters", Json{{"type", "object"}}}}})}}});
}

Json forced_lesson() {
    return Json{{"functionCallingConfig", Json{{"mode", "ANY"}, {"allowedFunctionNames", Json::array({"lecturing"})}}}};
}

class GeminiTest : public testing::CloudAdapterTest {
protected:
    GeminiTest() : CloudAdapterTest(kKey, "x-goog-api-key") {}

    ChatRequest request(Json messages, std::string base_url = "") const {
        return chat_request(kModel, std::move(messages), std::move(base_url));
    }

    Ending call(Purpose purpose, ChatRequest chat_request) {
        return converse_with(*adapter, purpose, std::move(chat_request), "Gemini");
    }

    void answer_with(Answer answer) { server.route("POST", kStreamPath, std::move(answer)); }

    ImageRequest image_request(int n, std::string prompt = "A red fox in the snow") const {
        return ImageRequest{
            .base_url = server.url(), .api_key = kKey, .model = kModel, .prompt = std::move(prompt), .n = n};
    }

    SpeechRequest speech_request(std::optional<std::string> instructions, std::string voice = "Sulafat") const {
        return SpeechRequest{.base_url = server.url(),
                             .api_key = kKey,
                             .model = kModel,
                             .text = "Good morning!",
                             .voice = std::move(voice),
                             .instructions = std::move(instructions)};
    }

    // Runs an image call; the images it returned.
    std::vector<std::string> images(ImageRequest image, Ending& ending) {
        std::vector<std::string> result;
        ending = run([](std::shared_ptr<ProviderAdapter> service, ImageRequest image,
                        std::vector<std::string>& out) -> asio::awaitable<void> {
            out = co_await service->image(std::move(image));
        }(adapter, std::move(image), result));
        return result;
    }

    // Runs a speech call; the audio it returned.
    std::string audio(SpeechRequest speech, Ending& ending) {
        std::string result;
        ending = run([](std::shared_ptr<ProviderAdapter> service, SpeechRequest speech,
                        std::string& out) -> asio::awaitable<void> {
            out = co_await service->speech(std::move(speech));
        }(adapter, std::move(speech), result));
        return result;
    }

    std::shared_ptr<ProviderAdapter> adapter = gemini::make_adapter();
};

// --- the request -------------------------------------------------------------------------------------------------

struct RequestCase {
    const char* name;
    Purpose purpose;
    Json messages;
    std::optional<Json> tools;
    std::optional<Json> tool_choice;
    Json body;   // as sent
    Json shown;  // as the Plan shows it; null: as sent
};

class GeminiRequests : public GeminiTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(GeminiRequests, SendTheBodyOfTheGenerateContentApi) {
    const RequestCase& c = GetParam();
    answer_with(double_::EventStream().text("ok").finish().answer());
    ChatRequest chat_request = request(c.messages);
    chat_request.tools = c.tools;
    chat_request.tool_choice = c.tool_choice;
    const Ending ending = call(c.purpose, chat_request);
    ASSERT_EQ(ending.fails, Fails::no) << ending.message;

    ASSERT_EQ(server.requests().size(), 1u);
    const testing::RecordedRequest sent = server.requests().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, kStreamTarget);
    EXPECT_EQ(Json::parse(sent.body), c.body);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("x-goog-api-key"), kKey);

    const std::vector<Json> plans = details_of("Sending Gemini Request");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].at("url"), server.url(kStreamTarget));
    EXPECT_EQ(plans[0].at("headers"), (Json{{"Content-Type", "application/json"}, {"x-goog-api-key", "***"}}));
    EXPECT_EQ(plans[0].at("body"), c.shown.is_null() ? c.body : c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiRequests,
    ::testing::Values(
        RequestCase{"roles_and_system_instruction", Purpose::chat,
                    Json::array({text_message("system", "You are Ada."), text_message("user", "Hi"),
                                 text_message("assistant", "Hello"), text_message("system", ""),
                                 text_message("user", "How are you?")}),
                    std::nullopt, std::nullopt,
                    Json{{"contents",
                          Json::array({Json{{"role", "user"}, {"parts", Json::array({text_part("Hi")})}},
                                       Json{{"role", "model"}, {"parts", Json::array({text_part("Hello")})}},
                                       Json{{"role", "user"}, {"parts", Json::array({text_part("How are you?")})}}})},
                         {"systemInstruction", Json{{"parts", Json::array({text_part("You are Ada.")})}}}},
                    nullptr},
        RequestCase{
            "only_system_prompt_is_empty_so_no_instruction", Purpose::chat,
            Json::array({text_message("system", ""), text_message("tool", "result: 4")}), std::nullopt, std::nullopt,
            Json{{"contents", Json::array({Json{{"role", "user"}, {"parts", Json::array({text_part("result: 4")})}}})}},
            nullptr},
        RequestCase{
            "media_travel_inline_and_show_as_their_size", Purpose::chat,
            Json::array({Json{{"role", "system"}, {"content", Json::array({text_block("One"), text_block("Two")})}},
                         Json{{"role", "user"},
                              {"content",
                               Json::array({text_block("Look"), media_block("image", "image/png", "iVBORw0KGgo="),
                                            media_block("audio", "audio/ogg", "T2dnUw=="),
                                            media_block("document", "application/pdf", "JVBERi0xLjQ="),
                                            media_block("image", std::nullopt, "iVBORw0KGgo="),
                                            media_block("image", "image/png", ""), text_block(""),
                                            Json{{"type", "image_url"}, {"url", "x"}}})}},
                         Json{{"role", "user"}, {"content", Json::array({media_block("image", std::nullopt, "AA==")})}},
                         text_message("user", ""), text_message("user", "Well?")}),
            std::nullopt, std::nullopt,
            Json{{"contents",
                  Json::array({Json{{"role", "user"},
                                    {"parts", Json::array({text_part("Look"),
                                                           Json{{"inlineData", Json{{"mimeType", "image/png"},
                                                                                    {"data", "iVBORw0KGgo="}}}},
                                                           Json{{"inlineData", Json{{"mimeType", "audio/ogg"},
                                                                                    {"data", "T2dnUw=="}}}},
                                                           Json{{"inlineData", Json{{"mimeType", "application/pdf"},
                                                                                    {"data", "JVBERi0xLjQ="}}}}})}},
                               Json{{"role", "user"}, {"parts", Json::array({text_part("Well?")})}}})},
                 {"systemInstruction", Json{{"parts", Json::array({text_part("One\nTwo")})}}}},
            Json{{"contents",
                  Json::array(
                      {Json{{"role", "user"},
                            {"parts",
                             Json::array({text_part("Look"),
                                          Json{{"inlineData", Json{{"mimeType", "image/png"}, {"bytes", 8}}}},
                                          Json{{"inlineData", Json{{"mimeType", "audio/ogg"}, {"bytes", 4}}}},
                                          Json{{"inlineData", Json{{"mimeType", "application/pdf"}, {"bytes", 8}}}}})}},
                       Json{{"role", "user"}, {"parts", Json::array({text_part("Well?")})}}})},
                 {"systemInstruction", Json{{"parts", Json::array({text_part("One\nTwo")})}}}}},
        RequestCase{
            "json_call_forces_its_function", Purpose::json, Json::array({text_message("user", "Lesson?")}),
            lesson_tools(), forced_lesson(),
            Json{{"contents", Json::array({Json{{"role", "user"}, {"parts", Json::array({text_part("Lesson?")})}}})},
                 {"tools", lesson_tools()},
                 {"toolConfig", forced_lesson()}},
            nullptr},
        RequestCase{
            "json_call_without_tools_asks_for_json_output", Purpose::json,
            Json::array({text_message("user", "Lesson?")}), std::nullopt, std::nullopt,
            Json{{"contents", Json::array({Json{{"role", "user"}, {"parts", Json::array({text_part("Lesson?")})}}})},
                 {"generationConfig", Json{{"responseMimeType", "application/json"}}}},
            nullptr},
        RequestCase{
            "chat_never_sends_tools", Purpose::chat, Json::array({text_message("user", "Lesson?")}), lesson_tools(),
            forced_lesson(),
            Json{{"contents", Json::array({Json{{"role", "user"}, {"parts", Json::array({text_part("Lesson?")})}}})}},
            nullptr}),
    [](const auto& info) { return info.param.name; });

// --- reading the stream ------------------------------------------------------------------------------------------

const std::string kGreeting = "Gr\u00fc\u00dfe, \u4e16\u754c \U0001F642!";  // 12 characters in 1 to 4 bytes each

const Json kRatings = Json::array({Json{{"category", "HARM_CATEGORY_HARASSMENT"}, {"probability", "NEGLIGIBLE"}}});

class GeminiStreams : public GeminiTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(GeminiStreams, HandOnChunksAndReportTheEnd) {
    const StreamCase& c = GetParam();
    answer_with(c.answer());
    const Ending ending = call(c.purpose, request(Json::array({text_message("user", "Hi")})));
    expect_stream(ending, c, "gemini", "Gemini", kModel);
}

Json usage_of(int input, int output, int cached = 0) {
    return Json{
        {"input_tokens", input}, {"output_tokens", output}, {"cache_read_tokens", cached}, {"cache_write_tokens", 0}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiStreams,
    ::testing::Values(
        StreamCase{"text_split_at_awkward_byte_boundaries",
                   Purpose::chat,
                   [] { return double_::EventStream().text(kGreeting, 3).finish("STOP", 20, 10, 8).answer(); },
                   split_characters(kGreeting, 3),
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"},
                    {"chars", 12},
                    {"stop_reason", "STOP"},
                    {"stop_details", Json{{"safetyRatings", kRatings}}}},
                   usage_of(20, 10, 8)},
        StreamCase{"function_call_is_one_chunk_of_its_arguments",
                   Purpose::json,
                   [] {
                       return double_::EventStream()
                           .function_call("lecturing", R"({"intention": "greet", "steps": ["wave"]})")
                           .finish()
                           .answer();
                   },
                   {R"({"intention": "greet", "steps": ["wave"]})"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}, {"chunks", 1}},
                   usage_of(20, 10)},
        StreamCase{"function_call_without_arguments_is_an_empty_object",
                   Purpose::json,
                   [] { return double_::EventStream().function_call("lecturing", "").finish().answer(); },
                   {"{}"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}},
                   usage_of(20, 10)},
        StreamCase{
            "function_call_is_ignored_in_chat",
            Purpose::chat,
            [] {
                return double_::EventStream().function_call("lecturing", R"({"a": 1})").text("Hi").finish().answer();
            },
            {"Hi"},
            Fails::no,
            nullptr,
            {{"outcome", "ok"}},
            usage_of(20, 10)},
        StreamCase{"blocked_prompt",
                   Purpose::chat,
                   [] { return double_::EventStream().blocked_prompt("SAFETY").answer(); },
                   {},
                   Fails::service,
                   "Gemini blocked the prompt (blockReason=SAFETY)",
                   {{"outcome", "empty"}, {"stop_details", Json{{"promptFeedback", Json{{"blockReason", "SAFETY"}}}}}},
                   usage_of(12, 0)},
        StreamCase{"response_blocked_before_any_text",
                   Purpose::chat,
                   [] { return double_::EventStream().finish("RECITATION", 20, 0).answer(); },
                   {},
                   Fails::service,
                   "Gemini response blocked before any usable content (finishReason=RECITATION)",
                   {{"outcome", "empty"}, {"stop_reason", "RECITATION"}},
                   usage_of(20, 0)},
        StreamCase{"max_tokens_spent_on_thinking",
                   Purpose::json,
                   [] { return double_::EventStream().finish("MAX_TOKENS", 20, 0, 0, 8192).answer(); },
                   {},
                   Fails::service,
                   "Gemini response terminated before any usable content (finishReason=MAX_TOKENS, output_tokens=0, "
                   "thoughts_tokens=8192)",
                   {{"outcome", "empty"}, {"stop_reason", "MAX_TOKENS"}},
                   usage_of(20, 0)},
        StreamCase{"other_finish_before_any_text",
                   Purpose::chat,
                   [] { return double_::EventStream().finish("MALFORMED_FUNCTION_CALL", 20, 0).answer(); },
                   {},
                   Fails::service,
                   "Gemini response terminated before any usable content (finishReason=MALFORMED_FUNCTION_CALL)",
                   {{"outcome", "empty"}},
                   usage_of(20, 0)},
        StreamCase{"safety_finish_after_text_is_a_normal_end",
                   Purpose::chat,
                   [] { return double_::EventStream().text("Once upon").finish("SAFETY").answer(); },
                   {"Once upon"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}, {"stop_reason", "SAFETY"}},
                   usage_of(20, 10)},
        StreamCase{"empty_reply_that_stopped",
                   Purpose::chat,
                   [] { return double_::EventStream().finish("STOP", 20, 0).answer(); },
                   {},
                   Fails::no,
                   nullptr,
                   {{"outcome", "empty"}, {"stop_reason", "STOP"}},
                   usage_of(20, 0)},
        StreamCase{"error_members_and_wrong_shapes_are_not_events_of_note",
                   Purpose::chat,
                   [] {
                       return double_::EventStream()
                           .line(": comment")
                           .line("data: {\"candidates\": [")
                           .event(R"({"error": {"code": 500, "message": "internal"}})")
                           .event(R"({"candidates": "none", "usageMetadata": 5})")
                           .event(R"({"candidates": [{"content": {"parts": {"text": "no"}}}, 7, {"content": []}]})")
                           .event(
                               R"({"candidates": [{"content": {"parts": [{"text": 42}, 3, {"functionCall": {}}]}}]})")
                           .event(std::string(5000, '{') + std::string(5000, '}'))
                           .text("fine")
                           .answer();
                   },
                   {"fine"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}},
                   usage_of(20, 0)}),
    [](const auto& info) { return info.param.name; });

struct HttpErrorCase {
    const char* name;
    std::function<Answer()> answer;
    int status;
    std::string body;  // as the error quotes it
};

class GeminiHttpErrors : public GeminiTest, public ::testing::WithParamInterface<HttpErrorCase> {};

TEST_P(GeminiHttpErrors, FailWithTheStatusAndTheWholeBody) {
    const HttpErrorCase& c = GetParam();
    answer_with(c.answer());
    const Ending ending = call(Purpose::chat, request(Json::array({text_message("user", "Hi")})));

    EXPECT_EQ(ending.fails, Fails::service);
    EXPECT_EQ(ending.message, "Gemini HTTP " + std::to_string(c.status) + ": " + c.body);
    EXPECT_EQ(details_of("Model Response"), (std::vector<Json>{Json{{"provider", "gemini"},
                                                                    {"model", kModel},
                                                                    {"outcome", "http_error"},
                                                                    {"http_status", c.status},
                                                                    {"error", c.body}}}));
    const auto warnings = logged_as("Gemini API error");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].context.storage(), (Json{{"status", c.status}, {"model", kModel}, {"body", c.body}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiHttpErrors,
    ::testing::Values(
        HttpErrorCase{
            "bad_key",
            [] { return double_::error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key."); },
            400,
            R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",)"
            R"("status":"INVALID_ARGUMENT"}})"},
        HttpErrorCase{"quota_exhausted",
                      [] {
                          Answer answer = double_::error(429, "RESOURCE_EXHAUSTED", "Quota exceeded.");
                          answer.header("Retry-After", "17");
                          return answer;
                      },
                      429, R"({"error":{"code":429,"message":"Quota exceeded.","status":"RESOURCE_EXHAUSTED"}})"},
        HttpErrorCase{"overloaded", [] { return double_::error(503, "UNAVAILABLE", "The model is overloaded."); }, 503,
                      R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"},
        HttpErrorCase{"page_that_is_not_json", [] { return Answer::text(500, "Internal error \xC3(", "text/html"); },
                      500, "Internal error \xEF\xBF\xBD("}),
    [](const auto& info) { return info.param.name; });

TEST_F(GeminiTest, StreamCutMidAnswerIsATransportErrorReportedAfterTheEnd) {
    const double_::EventStream stream = double_::EventStream().text("one two three four", 4).finish();
    answer_with(stream.answer(stream.bytes().find("hree")));
    const Ending ending = call(Purpose::chat, request(Json::array({text_message("user", "Hi")})));

    EXPECT_EQ(ending.fails, Fails::transport);
    EXPECT_EQ(ending.chunks, (std::vector<std::string>{"one ", "two t"}));
    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].at("outcome"), "ok");
    EXPECT_EQ(
        reports[1],
        (Json{{"provider", "gemini"}, {"model", kModel}, {"outcome", "transport_error"}, {"error", ending.message}}));
    EXPECT_EQ(logged_as("Gemini transport error").size(), 1u);
}

TEST_F(GeminiTest, ServiceThatNeverAnswersEndsByTheReadTimeout) {
    answer_with(Answer::hang());
    expect_read_timeout(
        [this] { return adapter->chat(request(Json::array({text_message("user", "Hi")})), [](std::string) {}); });
}

TEST_F(GeminiTest, CancellingEndsAStalledStreamAndClosesItsConnection) {
    answer_with(Answer::stream(200, "text/event-stream").chunk(double_::EventStream().text("Once").bytes()).stall());
    expect_cancellation_closes([this](ChunkSink sink) {
        return adapter->chat_json(request(Json::array({text_message("user", "Hi")})), std::move(sink));
    });
}

// --- the key test ------------------------------------------------------------------------------------------------

TEST_F(GeminiTest, VerifyKeySendsTheKeyInItsHeaderNeverInTheUrl) {
    server.route("GET", "/v1beta/models", double_::models());
    const Ending ending = run(adapter->verify_key(server.url("/"), kKey));
    EXPECT_EQ(ending.fails, Fails::no) << ending.message;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/v1beta/models");
    EXPECT_EQ(server.requests()[0].header("x-goog-api-key"), kKey);

    server.route("GET", "/v1beta/models", double_::error(400, "INVALID_ARGUMENT", "API key not valid."));
    const Ending rejected = run(adapter->verify_key(server.url(), kKey));
    EXPECT_EQ(rejected.fails, Fails::service);
    EXPECT_EQ(rejected.message,
              R"(Gemini HTTP 400: {"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}})");
}

// --- images ------------------------------------------------------------------------------------------------------

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST_F(GeminiTest, ImageSendsOneRequestPerImageOnOneConnection) {
    int served = 0;
    server.route("POST", kGeneratePath, [&served](const testing::RecordedRequest&) {
        return double_::inline_answer(kPng + std::to_string(++served), "image/png");
    });
    const std::string prompt(100, 'f');
    Ending ending;
    const std::vector<std::string> drawn = images(image_request(3, prompt), ending);

    ASSERT_EQ(ending.fails, Fails::no) << ending.message;
    EXPECT_EQ(drawn, (std::vector<std::string>{kPng + "1", kPng + "2", kPng + "3"}));
    const std::vector<testing::RecordedRequest> sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    const Json body{{"contents", Json::array({Json{{"role", "user"}, {"parts", Json::array({text_part(prompt)})}}})},
                    {"generationConfig", Json{{"responseModalities", Json::array({"IMAGE"})}}}};
    for (const testing::RecordedRequest& request : sent) {
        EXPECT_EQ(request.target, kGeneratePath);
        EXPECT_EQ(Json::parse(request.body), body);
        EXPECT_EQ(request.header("x-goog-api-key"), kKey);
        EXPECT_EQ(request.connection, sent[0].connection) << "a new connection for each image";
    }

    const std::vector<Json> plans = details_of("Sending Gemini Image Request");
    ASSERT_EQ(plans.size(), 1u);
    Json shown = body;
    shown["contents"][0]["parts"][0]["text"] = std::string(80, 'f') + "...";
    EXPECT_EQ(plans[0], (Json{{"url", server.url(kGeneratePath)},
                              {"headers", Json{{"Content-Type", "application/json"}, {"x-goog-api-key", "***"}}},
                              {"body", shown},
                              {"n", 3}}));
    EXPECT_EQ(details_of("Gemini image bytes received"),
              (std::vector<Json>{Json{{"model", kModel}, {"count", 3}, {"total_bytes", 3 * (kPng.size() + 1)}}}));
    EXPECT_TRUE(details_of("Model Response").empty());
}

TEST_F(GeminiTest, ImageBytesAreHandedOnAsTheServiceSentThem) {
    // Telling an image from anything else is the caller's part; zero or less images still asks once.
    server.route("POST", kGeneratePath, double_::inline_answer("plain text, no picture", "image/png"));
    Ending ending;
    EXPECT_EQ(images(image_request(0), ending), std::vector<std::string>{"plain text, no picture"});
    EXPECT_EQ(server.requests().size(), 1u);
}

struct MediaErrorCase {
    const char* name;
    std::function<Answer()> answer;
    Fails fails;
    const char* message;
    const char* warning;  // the warning logged, if any
};

const std::vector<MediaErrorCase> kImageErrors{
    {"http_error", [] { return double_::error(400, "INVALID_ARGUMENT", "Prompt blocked."); }, Fails::service,
     R"(Gemini image HTTP 400: {"error":{"code":400,"message":"Prompt blocked.","status":"INVALID_ARGUMENT"}})",
     "Gemini image API error"},
    {"text_only_answer",
     [] { return Answer::json(200, R"({"candidates": [{"content": {"parts": [{"text": "I cannot draw that."}]}}]})"); },
     Fails::service, "Gemini image returned no inlineData", nullptr},
    {"empty_inline_data",
     [] { return Answer::json(200, R"({"candidates": [{"content": {"parts": [{"inlineData": {"data": ""}}]}}]})"); },
     Fails::service, "Gemini image returned no inlineData", nullptr},
    {"body_that_is_not_json", [] { return Answer::text(200, "<html>ok</html>", "text/html"); }, Fails::service,
     "Gemini image returned no inlineData", nullptr},
    {"truncated_json", [] { return Answer::json(200, R"({"candidates": [{"content": {"parts": [{"inlineDa)"); },
     Fails::service, "Gemini image returned no inlineData", nullptr},
    {"data_that_is_not_base64",
     [] { return Answer::json(200, R"({"candidates": [{"content": {"parts": [{"inlineData": {"data": "%%%"}}]}}]})"); },
     Fails::service, "Gemini image returned inlineData that is not base64", nullptr},
    {"connection_dropped", [] { return Answer::drop(); }, Fails::transport, nullptr, "Gemini image transport error"},
};

class GeminiImageErrors : public GeminiTest, public ::testing::WithParamInterface<MediaErrorCase> {};

TEST_P(GeminiImageErrors, FailTheCall) {
    const MediaErrorCase& c = GetParam();
    server.route("POST", kGeneratePath, c.answer());
    Ending ending;
    images(image_request(1), ending);
    EXPECT_EQ(ending.fails, c.fails) << ending.message;
    if (c.message != nullptr) {
        EXPECT_EQ(ending.message, c.message);
    }
    EXPECT_EQ(logged_as(c.warning == nullptr ? "" : c.warning).size(), c.warning == nullptr ? 0u : 1u);
    EXPECT_TRUE(details_of("Gemini image bytes received").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, GeminiImageErrors, ::testing::ValuesIn(kImageErrors),
                         [](const auto& info) { return info.param.name; });

TEST_F(GeminiTest, ImageFromAServiceThatNeverAnswersEndsByTheReadTimeout) {
    server.route("POST", kGeneratePath, Answer::hang());
    expect_read_timeout([this]() -> asio::awaitable<void> {
        return [](std::shared_ptr<ProviderAdapter> service, ImageRequest image) -> asio::awaitable<void> {
            co_await service->image(std::move(image));
        }(adapter, image_request(1));
    });
}

// --- speech ------------------------------------------------------------------------------------------------------

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
    }
    return value;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                      static_cast<unsigned char>(bytes.at(at + 1)) << 8);
}

TEST_F(GeminiTest, SpeechSpeaksTheInstructionsFirstAndWrapsThePcmAsWav) {
    const std::string pcm("\x01\x00\xff\x7f\x00\x80", 6);
    server.route("POST", kGeneratePath, double_::inline_answer(pcm, "audio/L16;codec=pcm;rate=16000"));
    const std::string instructions = "Speak as Ada. " + std::string(100, 'w');
    Ending ending;
    const std::string wav = audio(speech_request(instructions), ending);
    ASSERT_EQ(ending.fails, Fails::no) << ending.message;

    ASSERT_EQ(wav.size(), 44 + pcm.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), 36 + pcm.size());
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);  // PCM
    EXPECT_EQ(u16_at(wav, 22), 1u);  // mono
    EXPECT_EQ(u32_at(wav, 24), 16000u);
    EXPECT_EQ(u32_at(wav, 28), 32000u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32_at(wav, 40), pcm.size());
    EXPECT_EQ(wav.substr(44), pcm);

    const std::string spoken = instructions + "\n\nGood morning!";
    const auto body_with = [](std::string text) {
        return Json{{"contents", Json::array({Json{{"parts", Json::array({text_part(std::move(text))})}}})},
                    {"generationConfig",
                     Json{{"responseModalities", Json::array({"AUDIO"})},
                          {"speechConfig",
                           Json{{"voiceConfig", Json{{"prebuiltVoiceConfig", Json{{"voiceName", "Sulafat"}}}}}}}}}};
    };
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, kGeneratePath);
    EXPECT_EQ(Json::parse(server.requests()[0].body), body_with(spoken));
    const std::vector<Json> plans = details_of("Sending Gemini Speech Request");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].at("body"), body_with(spoken.substr(0, 80) + "..."));
    EXPECT_EQ(plans[0].at("headers").at("x-goog-api-key"), "***");
    EXPECT_EQ(
        details_of("Gemini TTS audio received"),
        (std::vector<Json>{Json{
            {"model", kModel}, {"voice", "Sulafat"}, {"pcm_bytes", 6}, {"wav_bytes", 50}, {"sample_rate", 16000}}}));
}

TEST_F(GeminiTest, SpeechWithoutInstructionsOrVoiceSpeaksTheTextInTheDefaultVoice) {
    server.route("POST", kGeneratePath, double_::inline_answer(std::string(4, '\0'), std::nullopt));
    for (const std::optional<std::string>& instructions :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        Ending ending;
        const std::string wav = audio(speech_request(instructions, ""), ending);
        ASSERT_EQ(ending.fails, Fails::no) << ending.message;
        EXPECT_EQ(u32_at(wav, 24), 24000u);
    }
    for (const testing::RecordedRequest& sent : server.requests()) {
        const Json body = Json::parse(sent.body);
        EXPECT_EQ(body.at("contents").at(0).at("parts").at(0).at("text"), "Good morning!");
        EXPECT_EQ(
            body.at("generationConfig").at("speechConfig").at("voiceConfig").at("prebuiltVoiceConfig").at("voiceName"),
            "Kore");
    }
}

const std::vector<MediaErrorCase> kSpeechErrors{
    {"http_error", [] { return double_::error(500, "INTERNAL", "An internal error has occurred."); }, Fails::service,
     R"(Gemini TTS HTTP 500: {"error":{"code":500,"message":"An internal error has occurred.","status":"INTERNAL"}})",
     "Gemini TTS error"},
    {"zero_length_audio",
     [] {
         return Answer::json(200, R"({"candidates": [{"content": {"parts": [{"inlineData": {"mimeType": "audio/L16", )"
                                  R"("data": ""}}]}, "finishReason": "OTHER"}]})");
     },
     Fails::service, "Gemini TTS returned no inlineData", nullptr},
    {"no_candidates", [] { return Answer::json(200, R"({"promptFeedback": {"blockReason": "OTHER"}})"); },
     Fails::service, "Gemini TTS returned no inlineData", nullptr},
    {"wrong_shape", [] { return Answer::json(200, R"({"candidates": {"content": 1}})"); }, Fails::service,
     "Gemini TTS returned no inlineData", nullptr},
    {"connection_cut_mid_body",
     [] { return Answer::stream(200, "application/json").chunk(R"({"candidates": [{"cont)").cut(); }, Fails::transport,
     nullptr, "Gemini TTS transport error"},
};

class GeminiSpeechErrors : public GeminiTest, public ::testing::WithParamInterface<MediaErrorCase> {};

TEST_P(GeminiSpeechErrors, FailTheCall) {
    const MediaErrorCase& c = GetParam();
    server.route("POST", kGeneratePath, c.answer());
    Ending ending;
    audio(speech_request("Warmly."), ending);
    EXPECT_EQ(ending.fails, c.fails) << ending.message;
    if (c.message != nullptr) {
        EXPECT_EQ(ending.message, c.message);
    }
    EXPECT_EQ(logged_as(c.warning == nullptr ? "" : c.warning).size(), c.warning == nullptr ? 0u : 1u);
    EXPECT_TRUE(details_of("Gemini TTS audio received").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, GeminiSpeechErrors, ::testing::ValuesIn(kSpeechErrors),
                         [](const auto& info) { return info.param.name; });

struct RateCase {
    const char* name;
    const char* mime_type;
    unsigned rate;
};

class SampleRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(SampleRates, ComeFromTheMimeTypesRatePiece) {
    EXPECT_EQ(gemini::sample_rate(GetParam().mime_type), GetParam().rate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleRates,
    ::testing::Values(RateCase{"with_codec", "audio/L16;codec=pcm;rate=16000", 16000},
                      RateCase{"spaced", "audio/L16; rate=44100 ", 44100}, RateCase{"without_rate", "audio/L16", 24000},
                      RateCase{"rate_not_a_number", "audio/L16;rate=fast", 24000},
                      RateCase{"first_numeric_rate_decides", "audio/L16;rate=;rate=8000;rate=9000", 8000},
                      RateCase{"rate_of_zero", "audio/L16;rate=0", 24000},
                      RateCase{"rate_past_the_header", "audio/L16;rate=4294967295", 24000},
                      RateCase{"empty", "", 24000}),
    [](const auto& info) { return info.param.name; });

// --- through the model gateway -----------------------------------------------------------------------------------

Model gemini_model(const testing::HttpDouble& server) {
    return Model{.name = kModel, .provider = "gemini", .api_key = kKey, .url = server.url()};
}

TEST_F(GeminiTest, GatewayToolCallGetsTheFunctionsArguments) {
    answer_with(double_::EventStream().function_call("lecturing", R"({"intention": "greet"})").finish().answer());
    const Action lesson{.name = "lecturing",
                        .type = "object",
                        .description = "Write the lesson.",
                        .fields = {Action{.name = "intention", .type = "string", .required = true}}};
    const std::vector<Prompt> prompts{Prompt{.role = "system", .content = "You are Ada.", .cache_point = true}};
    const std::optional<Json> result =
        testing::run_coro(io, models::tool(gemini_model(server), prompts, "What now?", lesson));

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (Json{{"intention", "greet"}}));
    const Json sent = Json::parse(server.requests().at(0).body);
    EXPECT_EQ(sent.at("toolConfig"), forced_lesson());
    EXPECT_EQ(sent.at("tools").at(0).at("functionDeclarations").at(0).at("name"), "lecturing");
    EXPECT_EQ(sent.at("systemInstruction"), (Json{{"parts", Json::array({text_part("You are Ada.")})}}));
}

TEST_F(GeminiTest, GatewayChatSendsPicturesInlineAndMapsBlockedPrompts) {
    answer_with(double_::EventStream().text("A cat on a mat.", 2).finish().answer());
    const std::vector<Prompt> prompts{Prompt{.role = "user",
                                             .content = Json::array({media_block("image", "image/jpeg", "/9j/4AAQ")}),
                                             .cache_point = false}};
    EXPECT_EQ(testing::run_coro(io, models::chat(gemini_model(server), prompts, "What is it?")), "A cat on a mat.");
    EXPECT_EQ(Json::parse(server.requests().at(0).body).at("contents").at(0).at("parts"),
              Json::array({Json{{"inlineData", Json{{"mimeType", "image/jpeg"}, {"data", "/9j/4AAQ"}}}}}));

    answer_with(double_::EventStream().blocked_prompt("PROHIBITED_CONTENT").answer());
    try {
        testing::run_coro(io, models::chat(gemini_model(server), prompts, "And now?"));
        ADD_FAILURE() << "a blocked prompt was answered";
    } catch (const EngineConnectionError& e) {
        EXPECT_STREQ(e.what(),
                     "Model service returned an error: Gemini blocked the prompt (blockReason=PROHIBITED_CONTENT)");
    }
}

}  // namespace
}  // namespace orvanta::models
