#include "models/anthropic.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/gateway.hpp"
#include "runtime/errors.hpp"
#include "runtime/text.hpp"
#include "support/anthropic_double.hpp"
#include "support/cloud_adapter_test.hpp"
#include "support/ollama_double.hpp"

namespace orvanta::models {
namespace {

using namespace std::chrono_literals;
using orvanta::testing::Answer;
using orvanta::testing::Ending;
using orvanta::testing::Fails;
using orvanta::testing::Purpose;
using orvanta::testing::split_characters;
using orvanta::testing::StreamCase;
namespace double_ = orvanta::testing::anthropic;

constexpr const char* kKey = "sk-ant-api03-Zq7xTestKey-0042";
constexpr const char* kModel = "claude-sonnet-4-5";
constexpr const char* kPath = "/v1/messages";

Json text_message(std::string role, std::string text) {
    return Json{{"role", std::move(role)}, {"content", std::move(text)}};
}

Json marker() { return Json{{"type", "ephemeral"}, {"ttl", "1h"}}; }

Json image_block() {
    return Json{{"type", "image"},
                {"source", Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}};
}

Json lesson_tools() {
    return Json::array({Json{
        {"name", "lecturing"}, {"description", "Write the lesson."}, {"input_schema", Json{{"type", "object"}}}}});
}

class AnthropicTest : public testing::CloudAdapterTest {
protected:
    AnthropicTest() : CloudAdapterTest(kKey, "x-api-key") {}

    ChatRequest request(Json messages, std::string base_url = "") const {
        return chat_request(kModel, std::move(messages), std::move(base_url));
    }

    Ending call(Purpose purpose, ChatRequest chat_request) {
        return converse_with(*adapter, purpose, std::move(chat_request), "Anthropic");
    }

    void answer_with(Answer answer) { server.route("POST", kPath, std::move(answer)); }

    std::shared_ptr<ProviderAdapter> adapter = anthropic::make_adapter();
};

// --- the request -------------------------------------------------------------------------------------------------

struct RequestCase {
    const char* name;
    Purpose purpose;
    Json messages;
    std::optional<Json> tools;
    std::optional<Json> tool_choice;
    Json sent_messages;
    Json sent_system;  // null: no "system" member
    bool sent_tools;   // the tools and choice given are sent
    bool beta;         // the extended cache lifetime is asked for
};

class AnthropicRequests : public AnthropicTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(AnthropicRequests, SendTheBodyAndHeadersOfTheMessagesApi) {
    const RequestCase& c = GetParam();
    answer_with(double_::EventStream().start().text("ok").finish("end_turn").answer());
    ChatRequest chat_request = request(c.messages);
    chat_request.tools = c.tools;
    chat_request.tool_choice = c.tool_choice;
    const Ending ending = call(c.purpose, chat_request);
    ASSERT_EQ(ending.fails, Fails::no) << ending.message;

    Json expected{{"model", kModel}, {"messages", c.sent_messages}, {"max_tokens", 128000}, {"stream", true}};
    if (c.sent_tools) {
        expected["tools"] = *c.tools;
        if (c.tool_choice) {
            expected["tool_choice"] = *c.tool_choice;
        }
    }
    if (!c.sent_system.is_null()) {
        expected["system"] = c.sent_system;
    }
    ASSERT_EQ(server.requests().size(), 1u);
    const testing::RecordedRequest sent = server.requests().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, kPath);
    EXPECT_EQ(Json::parse(sent.body), expected);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("x-api-key"), kKey);
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.header("anthropic-beta"),
              c.beta ? std::optional<std::string>("extended-cache-ttl-2025-04-11") : std::nullopt);

    const std::vector<Json> plans = details_of("Sending Anthropic Request");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].at("url"), server.url(kPath));
    EXPECT_EQ(plans[0].at("headers").at("x-api-key"), "***");
    EXPECT_EQ(plans[0].at("headers").contains("anthropic-beta"), c.beta);
    EXPECT_EQ(plans[0].at("body"), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnthropicRequests,
                         ::testing::Values(RequestCase{"system_prompts_become_blocks_without_cache_points",
                                                       Purpose::chat,
                                                       Json::array({text_message("system", "You are Ada."),
                                                                    text_message("user", "Hi"),
                                                                    text_message("assistant", "Hello"),
                                                                    text_message("system", "Be brief."),
                                                                    text_message("user", "How are you?")}),
                                                       std::nullopt, std::nullopt,
                                                       Json::array({text_message("user", "Hi"),
                                                                    text_message("assistant", "Hello"),
                                                                    text_message("user", "How are you?")}),
                                                       Json::array({Json{{"type", "text"}, {"text", "You are Ada."}},
                                                                    Json{{"type", "text"}, {"text", "Be brief."}}}),
                                                       false, false},
                                           RequestCase{"cache_points_on_a_system_prompt_and_on_user_text",
                                                       Purpose::chat,
                                                       Json::array({Json{{"role", "system"},
                                                                         {"content", "Character"},
                                                                         {"cache_control", "ephemeral"}},
                                                                    Json{{"role", "user"},
                                                                         {"content", "Long history"},
                                                                         {"cache_control", "ephemeral"}},
                                                                    text_message("user", "Now?")}),
                                                       std::nullopt, std::nullopt,
                                                       Json::array(
                                                           {Json{{"role", "user"},
                                                                 {"content",
                                                                  Json::array({Json{{"type", "text"},
                                                                                    {"text", "Long history"},
                                                                                    {"cache_control", marker()}}})}},
                                                            text_message("user", "Now?")}),
                                                       Json::array({Json{
                                                           {"type", "text"},
                                                           {"text", "Character"},
                                                           {"cache_control", marker()}}}),
                                                       false, true},
                                           RequestCase{
                                               "cache_point_on_a_block_list_marks_its_last_block", Purpose::chat,
                                               Json::array({Json{
                                                   {"role", "user"},
                                                   {"content", Json::array({Json{{"type", "text"}, {"text", "Look"}},
                                                                            image_block()})},
                                                   {"cache_control", "ephemeral"}}}),
                                               std::nullopt, std::nullopt,
                                               Json::array({Json{
                                                   {"role", "user"},
                                                   {"content", Json::array({Json{{"type", "text"}, {"text", "Look"}},
                                                                            [] {
                                                                                Json block = image_block();
                                                                                block["cache_control"] = marker();
                                                                                return block;
                                                                            }()})}}}),
                                               nullptr, false, true},
                                           RequestCase{"cache_point_on_an_empty_list_places_no_marker", Purpose::chat,
                                                       Json::array({Json{{"role", "user"},
                                                                         {"content", Json::array()},
                                                                         {"cache_control", "ephemeral"}},
                                                                    text_message("user", "Hi")}),
                                                       std::nullopt, std::nullopt,
                                                       Json::array({Json{{"role", "user"}, {"content", Json::array()}},
                                                                    text_message("user", "Hi")}),
                                                       nullptr, false, false},
                                           RequestCase{
                                               "system_prompt_of_blocks_is_its_texts_joined", Purpose::chat,
                                               Json::array(
                                                   {Json{{"role", "system"},
                                                         {"content",
                                                          Json::array({Json{{"type", "text"}, {"text", "One"}},
                                                                       image_block(),
                                                                       Json{{"type", "text"}, {"text", "Two"}}})}},
                                                    text_message("user", "Hi")}),
                                               std::nullopt, std::nullopt, Json::array({text_message("user", "Hi")}),
                                               Json::array({Json{{"type", "text"}, {"text", "One\nTwo"}}}), false,
                                               false},
                                           RequestCase{"json_call_forces_its_tool", Purpose::json,
                                                       Json::array({text_message("system", "You are Ada."),
                                                                    text_message("user", "Lesson?")}),
                                                       lesson_tools(), Json{{"type", "tool"}, {"name", "lecturing"}},
                                                       Json::array({text_message("user", "Lesson?")}),
                                                       Json::array({Json{{"type", "text"}, {"text", "You are Ada."}}}),
                                                       true, false},
                                           RequestCase{"json_call_with_tools_and_no_choice_sends_the_tools_alone",
                                                       Purpose::json, Json::array({text_message("user", "Lesson?")}),
                                                       lesson_tools(), std::nullopt,
                                                       Json::array({text_message("user", "Lesson?")}), nullptr, true,
                                                       false},
                                           RequestCase{"chat_never_sends_tools", Purpose::chat,
                                                       Json::array({text_message("user", "Lesson?")}), lesson_tools(),
                                                       Json{{"type", "auto"}},
                                                       Json::array({text_message("user", "Lesson?")}), nullptr, false,
                                                       false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AnthropicTest, BaseUrlReachesTheMessagesPathWithOrWithoutVersionAndSlash) {
    answer_with(double_::EventStream().start().text("ok").finish("end_turn").answer());
    for (const char* suffix : {"", "/", "/v1", "/v1/"}) {
        const Ending ending =
            call(Purpose::chat, request(Json::array({text_message("user", "Hi")}), server.url(suffix)));
        EXPECT_EQ(ending.fails, Fails::no) << suffix << ": " << ending.message;
    }
    for (const testing::RecordedRequest& sent : server.requests()) {
        EXPECT_EQ(sent.target, kPath);
    }
}

// --- reading the stream ------------------------------------------------------------------------------------------

const std::string kGreeting = "Gr\u00fc\u00dfe, \u4e16\u754c \U0001F642!";  // 12 characters in 1 to 4 bytes each

class AnthropicStreams : public AnthropicTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(AnthropicStreams, HandOnChunksAndReportTheEnd) {
    const StreamCase& c = GetParam();
    answer_with(c.answer());
    const Ending ending = call(c.purpose, request(Json::array({text_message("user", "Hi")})));
    expect_stream(ending, c, "anthropic", "Anthropic", kModel);
}

const Json kUsualUsage{
    {"input_tokens", 25}, {"output_tokens", 15}, {"cache_read_tokens", 0}, {"cache_write_tokens", 0}};

INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicStreams,
    ::testing::Values(
        StreamCase{"text_split_at_awkward_byte_boundaries",
                   Purpose::chat,
                   [] { return double_::EventStream().start(25, 5, 7).ping().text(kGreeting, 3).finish("end_turn").answer(); },
                   split_characters(kGreeting, 3),
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"},
                    {"chars", 12},
                    {"stop_reason", "end_turn"},
                    {"event_types", Json::array({"message_start", "ping", "content_block_start", "content_block_delta",
                                                 "content_block_stop", "message_delta", "message_stop"})},
                    {"content_block_types", Json::array({"text"})},
                    {"delta_types", Json::array({"text_delta"})}},
                   {{"input_tokens", 25}, {"output_tokens", 15}, {"cache_read_tokens", 5}, {"cache_write_tokens", 7}}},
        StreamCase{"tool_input_in_json_deltas",
                   Purpose::json,
                   [] {
                       return double_::EventStream()
                           .start()
                           .tool_use("lecturing", R"({"intention": "greet"})", 3)
                           .finish("tool_use")
                           .answer();
                   },
                   split_characters(R"({"intention": "greet"})", 3),
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"},
                    {"stop_reason", "tool_use"},
                    {"content_block_types", Json::array({"tool_use"})},
                    {"delta_types", Json::array({"input_json_delta"})}},
                   kUsualUsage},
        StreamCase{"whole_tool_input_in_the_block_start",
                   Purpose::json,
                   [] {
                       return double_::EventStream()
                           .start()
                           .tool_use_whole("lecturing", R"({"intention":"greet","steps":[1,2]})")
                           .finish("tool_use")
                           .answer();
                   },
                   {R"({"intention": "greet", "steps": [1, 2]})"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}, {"delta_types", Json::array()}},
                   kUsualUsage},
        StreamCase{"whole_tool_input_is_not_text_in_chat",
                   Purpose::chat,
                   [] {
                       return double_::EventStream()
                           .start()
                           .tool_use_whole("lecturing", R"({"intention":"greet"})")
                           .finish("tool_use")
                           .answer();
                   },
                   {},
                   Fails::no,
                   nullptr,
                   {{"outcome", "empty"}},
                   kUsualUsage},
        StreamCase{"json_call_answered_in_text",
                   Purpose::json,
                   [] { return double_::EventStream().start().text(R"({"a": 1})").finish("end_turn").answer(); },
                   {R"({"a": 1})"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}},
                   kUsualUsage},
        StreamCase{"refusal_before_any_text",
                   Purpose::chat,
                   [] {
                       return double_::EventStream()
                           .start()
                           .finish("refusal", 3, R"({"category": "cyber", "explanation": "Not with that."})")
                           .answer();
                   },
                   {},
                   Fails::service,
                   "Anthropic refused the request (cyber): Not with that.",
                   {{"outcome", "empty"},
                    {"stop_reason", "refusal"},
                    {"stop_details", Json{{"category", "cyber"}, {"explanation", "Not with that."}}}},
                   {{"input_tokens", 25}, {"output_tokens", 3}, {"cache_read_tokens", 0}, {"cache_write_tokens", 0}}},
        StreamCase{"refusal_without_details",
                   Purpose::chat,
                   [] { return double_::EventStream().start().finish("refusal", 3).answer(); },
                   {},
                   Fails::service,
                   "Anthropic refused the request (unknown): no explanation provided",
                   {{"outcome", "empty"}, {"stop_reason", "refusal"}},
                   {{"input_tokens", 25}, {"output_tokens", 3}, {"cache_read_tokens", 0}, {"cache_write_tokens", 0}}},
        StreamCase{"max_tokens_before_any_text",
                   Purpose::json,
                   [] { return double_::EventStream().start().finish("max_tokens", 128000).answer(); },
                   {},
                   Fails::service,
                   "Anthropic response truncated at max_tokens before any usable content (output_tokens=128000)",
                   {{"outcome", "empty"}, {"stop_reason", "max_tokens"}},
                   {{"input_tokens", 25}, {"output_tokens", 128000}, {"cache_read_tokens", 0}, {"cache_write_tokens", 0}}},
        StreamCase{"context_window_exhausted",
                   Purpose::chat,
                   [] { return double_::EventStream().start().finish("model_context_window_exceeded", 0).answer(); },
                   {},
                   Fails::service,
                   "Anthropic context window exhausted before any usable content could be generated",
                   {{"outcome", "empty"}},
                   {{"input_tokens", 25}, {"output_tokens", 0}, {"cache_read_tokens", 0}, {"cache_write_tokens", 0}}},
        StreamCase{"max_tokens_after_text_is_a_normal_end",
                   Purpose::chat,
                   [] { return double_::EventStream().start().text("Par").finish("max_tokens").answer(); },
                   {"Par"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}, {"stop_reason", "max_tokens"}},
                   kUsualUsage},
        StreamCase{"empty_reply_that_ended_its_turn",
                   Purpose::chat,
                   [] { return double_::EventStream().start().text("").finish("end_turn").answer(); },
                   {},
                   Fails::no,
                   nullptr,
                   {{"outcome", "empty"}, {"chars", 0}},
                   kUsualUsage},
        StreamCase{"error_event_after_text",
                   Purpose::chat,
                   [] { return double_::EventStream().start().text("Hel").error("overloaded_error", "Overloaded").answer(); },
                   {"Hel"},
                   Fails::service,
                   "Anthropic stream error: Overloaded",
                   {{"outcome", "stream_error"}},
                   {{"input_tokens", 25}, {"output_tokens", 1}, {"cache_read_tokens", 0}, {"cache_write_tokens", 0}}},
        StreamCase{"error_event_without_a_message",
                   Purpose::chat,
                   [] { return double_::EventStream().error("api_error", nullptr).answer(); },
                   {},
                   Fails::service,
                   "Anthropic stream error: unknown error",
                   {{"outcome", "stream_error"}, {"event_types", Json::array({"error"})}},
                   nullptr},
        StreamCase{"lines_that_are_no_events_are_skipped",
                   Purpose::chat,
                   [] {
                       return double_::EventStream()
                           .start()
                           .line(": keep-alive")
                           .line("retry: 100")
                           .line("data: {\"type\": \"content_block_delta\", \"delta\": {\"text\": ")
                           .line(R"(data:{"type": "content_block_delta", "delta": {"type": "text_delta", "text": "no"}})")
                           .line("data: " + std::string(100000, '[') + std::string(100000, ']'))
                           .line(R"(data: ["not", "an", "object"])")
                           .line(R"(data: {"type": "content_block_delta", "delta": "wrong shape"})")
                           .line(R"(data: {"type": "message_delta", "delta": {"stop_reason": 7}, "usage": 3})")
                           .text("ok")
                           .finish("end_turn")
                           .answer();
                   },
                   {"ok"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}, {"stop_reason", "end_turn"}},
                   kUsualUsage},
        StreamCase{"stream_that_ends_without_message_stop",
                   Purpose::chat,
                   [] { return double_::EventStream().text("Hi").answer(); },
                   {"Hi"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}},
                   nullptr},
        StreamCase{"nothing_after_message_stop_is_read",
                   Purpose::chat,
                   [] { return double_::EventStream().start().text("A").finish("end_turn").text("B").answer(); },
                   {"A"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}},
                   kUsualUsage}),
    [](const auto& info) { return info.param.name; });

TEST_F(AnthropicTest, WholeToolInputIsLoggedWhenHandedOn) {
    answer_with(double_::EventStream()
                    .start()
                    .tool_use_whole("lecturing", R"({"intention":"greet"})")
                    .finish("tool_use")
                    .answer());
    const Ending ending = call(Purpose::json, request(Json::array({text_message("user", "Hi")})));
    ASSERT_EQ(ending.chunks, std::vector<std::string>{R"({"intention": "greet"})"});
    const auto lines = logged_as("Anthropic tool input from content_block_start");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logger::Level::debug);
    EXPECT_EQ(lines[0].context.storage(), (Json{{"model", kModel}, {"input", Json{{"intention", "greet"}}}}));
}

struct HttpErrorCase {
    const char* name;
    std::function<Answer()> answer;
    int status;
    std::string body;  // as the error quotes it
};

class AnthropicHttpErrors : public AnthropicTest, public ::testing::WithParamInterface<HttpErrorCase> {};

TEST_P(AnthropicHttpErrors, FailWithTheStatusAndTheWholeBody) {
    const HttpErrorCase& c = GetParam();
    answer_with(c.answer());
    const Ending ending = call(Purpose::chat, request(Json::array({text_message("user", "Hi")})));

    EXPECT_EQ(ending.fails, Fails::service);
    EXPECT_EQ(ending.message, "Anthropic HTTP " + std::to_string(c.status) + ": " + c.body);
    EXPECT_TRUE(ending.chunks.empty());
    EXPECT_EQ(details_of("Model Response"), (std::vector<Json>{Json{{"provider", "anthropic"},
                                                                    {"model", kModel},
                                                                    {"outcome", "http_error"},
                                                                    {"http_status", c.status},
                                                                    {"error", c.body}}}));
    const auto warnings = logged_as("Anthropic API error");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].context.storage(), (Json{{"status", c.status}, {"model", kModel}, {"body", c.body}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicHttpErrors,
    ::testing::Values(
        HttpErrorCase{"unauthorized", [] { return double_::error(401, "authentication_error", "invalid x-api-key"); },
                      401,
                      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"},)"
                      R"("request_id":"req_011CSHoEeqs5C35K2UUqR7Fy"})"},
        HttpErrorCase{"rate_limited", [] { return double_::rate_limited(30); }, 429,
                      R"({"type":"error","error":{"type":"rate_limit_error","message":"This request would exceed )"
                      R"(the rate limit for your organization of 50 requests per minute."},)"
                      R"("request_id":"req_011CSHoEeqs5C35K2UUqR7Fy"})"},
        HttpErrorCase{"server_error", [] { return double_::error(500, "api_error", "Internal server error"); }, 500,
                      R"({"type":"error","error":{"type":"api_error","message":"Internal server error"},)"
                      R"("request_id":"req_011CSHoEeqs5C35K2UUqR7Fy"})"},
        HttpErrorCase{"overloaded", [] { return double_::error(529, "overloaded_error", "Overloaded"); }, 529,
                      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},)"
                      R"("request_id":"req_011CSHoEeqs5C35K2UUqR7Fy"})"},
        HttpErrorCase{"gateway_page_that_is_not_json",
                      [] { return Answer::text(502, "<html><body>Bad Gateway</body></html>", "text/html"); }, 502,
                      "<html><body>Bad Gateway</body></html>"},
        HttpErrorCase{"body_with_invalid_utf8", [] { return Answer::text(503, "busy \xFF now"); }, 503,
                      "busy \xEF\xBF\xBD now"}),
    [](const auto& info) { return info.param.name; });

TEST_F(AnthropicTest, StreamCutMidAnswerIsATransportErrorReportedAfterTheEnd) {
    const double_::EventStream stream = double_::EventStream().start().text("one two three four", 4).finish("end_turn");
    answer_with(stream.answer(stream.bytes().find("hree")));
    const Ending ending = call(Purpose::chat, request(Json::array({text_message("user", "Hi")})));

    EXPECT_EQ(ending.fails, Fails::transport);
    EXPECT_FALSE(ending.message.empty());
    EXPECT_EQ(ending.chunks, (std::vector<std::string>{"one ", "two t"}));
    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].at("outcome"), "ok");
    EXPECT_EQ(reports[0].at("chunks"), 2);
    EXPECT_EQ(
        reports[1],
        (Json{
            {"provider", "anthropic"}, {"model", kModel}, {"outcome", "transport_error"}, {"error", ending.message}}));
    EXPECT_EQ(logged_as("Anthropic transport error").size(), 1u);
}

TEST_F(AnthropicTest, UnreachableServiceIsATransportErrorReportedOnce) {
    const testing::RefusingPort refusing;
    const Ending ending = call(Purpose::chat, request(Json::array({text_message("user", "Hi")}), refusing.url()));
    EXPECT_EQ(ending.fails, Fails::transport);
    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at("outcome"), "transport_error");
}

TEST_F(AnthropicTest, StreamThatFallsSilentEndsByTheReadTimeout) {
    answer_with(
        Answer::stream(200, "text/event-stream").chunk(double_::EventStream().start().text("Hel").bytes()).stall());
    expect_read_timeout(
        [this] { return adapter->chat(request(Json::array({text_message("user", "Hi")})), [](std::string) {}); });
}

TEST_F(AnthropicTest, CancellingEndsAStalledStreamAndClosesItsConnection) {
    answer_with(
        Answer::stream(200, "text/event-stream").chunk(double_::EventStream().start().text("Hel").bytes()).stall());
    expect_cancellation_closes([this](ChunkSink sink) {
        return adapter->chat(request(Json::array({text_message("user", "Hi")})), std::move(sink));
    });
}

// --- the key test ------------------------------------------------------------------------------------------------

TEST_F(AnthropicTest, VerifyKeyAsksForTheModelListWithTheKeyAndVersionOnly) {
    server.route("GET", "/v1/models", double_::models());
    const Ending ending = run(adapter->verify_key(server.url("/v1"), kKey));
    EXPECT_EQ(ending.fails, Fails::no) << ending.message;
    ASSERT_EQ(server.requests().size(), 1u);
    const testing::RecordedRequest sent = server.requests().front();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/v1/models");
    EXPECT_EQ(sent.header("x-api-key"), kKey);
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(sent.header("anthropic-beta"));
    EXPECT_TRUE(sent.body.empty());
}

TEST_F(AnthropicTest, VerifyKeyFailsWithTheServicesAnswerOrTheTransport) {
    server.route("GET", "/v1/models", double_::error(401, "authentication_error", "invalid x-api-key"));
    const Ending rejected = run(adapter->verify_key(server.url(), "sk-ant-wrong"));
    EXPECT_EQ(rejected.fails, Fails::service);
    EXPECT_EQ(rejected.message, R"(Anthropic HTTP 401: {"type":"error","error":{"type":"authentication_error",)"
                                R"("message":"invalid x-api-key"},"request_id":"req_011CSHoEeqs5C35K2UUqR7Fy"})");

    const testing::RefusingPort refusing;
    EXPECT_EQ(run(adapter->verify_key(refusing.url(), kKey)).fails, Fails::transport);
}

// --- through the model gateway -----------------------------------------------------------------------------------

Model claude(const testing::HttpDouble& server) {
    return Model{.name = kModel, .provider = "anthropic", .api_key = kKey, .url = server.url()};
}

TEST_F(AnthropicTest, GatewayToolCallGetsTheForcedToolsObject) {
    answer_with(double_::EventStream()
                    .start(1200, 1100, 0)
                    .tool_use("lecturing", R"({"intention": "greet", "steps": ["wave"]})", 4)
                    .finish("tool_use")
                    .answer());
    const Action lesson{.name = "lecturing",
                        .type = "object",
                        .description = "Write the lesson.",
                        .fields = {Action{.name = "intention", .type = "string", .required = true}}};
    const std::vector<Prompt> prompts{Prompt{.role = "system", .content = "You are Ada.", .cache_point = true},
                                      Prompt{.role = "user", .content = "We met yesterday.", .cache_point = false}};
    const std::optional<Json> result =
        testing::run_coro(io, models::tool(claude(server), prompts, "What now?", lesson));

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (Json{{"intention", "greet"}, {"steps", Json::array({"wave"})}}));
    ASSERT_EQ(server.requests().size(), 1u);
    const Json sent = Json::parse(server.requests().front().body);
    EXPECT_EQ(sent.at("tool_choice"), (Json{{"type", "tool"}, {"name", "lecturing"}}));
    EXPECT_EQ(sent.at("tools").at(0).at("name"), "lecturing");
    EXPECT_EQ(sent.at("system"),
              Json::array({Json{{"type", "text"}, {"text", "You are Ada."}, {"cache_control", marker()}}}));
    EXPECT_EQ(sent.at("messages").size(), 2u);
    EXPECT_EQ(server.requests().front().header("anthropic-beta"), "extended-cache-ttl-2025-04-11");
}

TEST_F(AnthropicTest, GatewayChatDropsVoiceNotesAndMapsServiceErrors) {
    answer_with(double_::EventStream().start().text("I see a cat.", 2).finish("end_turn").answer());
    const Json audio{{"type", "audio"},
                     {"source", Json{{"type", "base64"}, {"media_type", "audio/mp3"}, {"data", "SUQz"}}}};
    const std::vector<Prompt> prompts{
        Prompt{.role = "user", .content = Json::array({image_block(), audio}), .cache_point = false}};
    EXPECT_EQ(testing::run_coro(io, models::chat(claude(server), prompts, "What is in the picture?")), "I see a cat.");
    EXPECT_EQ(Json::parse(server.requests().at(0).body).at("messages").at(0).at("content"),
              Json::array({image_block()}));

    answer_with(double_::rate_limited(12));
    try {
        testing::run_coro(io, models::chat(claude(server), prompts, "And now?"));
        ADD_FAILURE() << "a rate-limited call succeeded";
    } catch (const EngineConnectionError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Model service returned an error: Anthropic HTTP 429: "))
            << e.what();
    }
}

}  // namespace
}  // namespace orvanta::models
