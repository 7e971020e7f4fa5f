#include "models/openai.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/cloud.hpp"
#include "models/gateway.hpp"
#include "models/openai_fixture.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"
#include "support/ollama_double.hpp"
#include "support/scoped_env.hpp"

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

ChatRequest request_to(const std::string& base_url, Json messages = user_says("Hi")) {
    return ChatRequest{.base_url = base_url,
                       .api_key = kKey,
                       .model = "gpt-4o",
                       .messages = std::move(messages),
                       .tools = std::nullopt,
                       .tool_choice = std::nullopt};
}

Json deciding_tools() {
    return Json::array({Json{{"type", "function"},
                             {"function",
                              {{"name", "deciding"},
                               {"description", "Decide."},
                               {"parameters", {{"type", "object"}, {"properties", Json::object()}}},
                               {"strict", true}}}}});
}

class OpenAITest : public WireTest {
protected:
    // OpenAIStreams a reply through the adapter; the chunks handed on.
    std::vector<std::string> converse(ChatRequest request, bool json = false) {
        const std::size_t before = handed_on.size();
        ChunkSink sink = [this](std::string chunk) { handed_on.push_back(std::move(chunk)); };
        const std::shared_ptr<ProviderAdapter> adapter = openai::make_adapter();
        run_coro(io, json ? adapter->chat_json(std::move(request), sink) : adapter->chat(std::move(request), sink));
        return {handed_on.begin() + static_cast<std::ptrdiff_t>(before), handed_on.end()};
    }

    std::vector<std::string> converse(bool json = false) { return converse(request_to(server.url()), json); }

    void answer_chat(Answer answer) { server.route("POST", kChatPath, std::move(answer)); }
};

// --- conversation streams ----------------------------------------------------------------------------------------

struct StreamCase {
    const char* name;
    bool json;
    CompletionStream stream;
    std::vector<std::string> chunks;
    Fails fails;
    const char* message;
    Json report;                            // members "Model Response" must carry with these values
    std::vector<const char*> not_reported;  // members it must not carry
    std::optional<Json> usage;              // "Cloud Model Usage" token counts, when dispatched
};

class OpenAIStreams : public OpenAITest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(OpenAIStreams, HandOnChunksAndReportTheEnd) {
    const StreamCase& c = GetParam();
    answer_chat(c.stream.answer());
    const Ending ending = ending_of([&] { converse(c.json); });

    EXPECT_EQ(handed_on, c.chunks);
    EXPECT_EQ(ending.fails, c.fails) << ending.message;
    EXPECT_EQ(ending.message, c.message);

    std::vector<std::string> announced;
    for (const Json& d : details_of("OpenAI stream chunk received")) {
        announced.push_back(d.at("chunk").get<std::string>());
    }
    EXPECT_EQ(announced, c.chunks);

    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at("provider"), "openai");
    EXPECT_EQ(reports[0].at("model"), "gpt-4o");
    EXPECT_EQ(reports[0].at("http_status"), 200);
    EXPECT_EQ(reports[0].at("chunks"), c.chunks.size());
    for (const auto& [key, value] : c.report.items()) {
        EXPECT_EQ(reports[0].value(key, Json()), value) << key << " in " << to_line(reports[0]);
    }
    for (const char* key : c.not_reported) {
        EXPECT_FALSE(reports[0].contains(key)) << key << " in " << to_line(reports[0]);
    }

    const std::vector<Json> usage = details_of("Cloud Model Usage");
    if (c.usage) {
        ASSERT_EQ(usage.size(), 1u);
        Json counts = usage[0];
        EXPECT_EQ(counts.at("provider"), "openai");
        EXPECT_EQ(counts.at("api_key"), mask_sensitive(std::string(kKey)));
        counts.erase("provider");
        counts.erase("model");
        counts.erase("api_key");
        EXPECT_EQ(counts, *c.usage);
    } else {
        EXPECT_TRUE(usage.empty());
    }
}

Json counts(int input, int output, int cache_read) {
    return Json{{"input_tokens", input},
                {"output_tokens", output},
                {"cache_read_tokens", cache_read},
                {"cache_write_tokens", 0}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIStreams,
    ::testing::Values(
        StreamCase{"text_split_inside_characters_and_prefixes",
                   false,
                   CompletionStream().content("H\u00e9l").content("lo \u2713").finish("stop").usage(12, 3, 5).done(),
                   {"H\u00e9l", "lo \u2713"},
                   Fails::no,
                   "",
                   {{"outcome", "ok"}, {"chars", 7}, {"stop_reason", "stop"}},
                   {"stop_details"},
                   counts(12, 3, 5)},
        StreamCase{"function_arguments_piece_by_piece",
                   true,
                   CompletionStream()
                       .arguments("")
                       .arguments("{\"deci")
                       .arguments("sion\": \"rest\"}")
                       .finish("stop")
                       .usage(40, 9, 0)
                       .done(),
                   {"{\"deci", "sion\": \"rest\"}"},
                   Fails::no,
                   "",
                   {{"outcome", "ok"}},
                   {},
                   counts(40, 9, 0)},
        StreamCase{"json_mode_reads_content",
                   true,
                   CompletionStream().content("{}").finish("stop").done(),
                   {"{}"},
                   Fails::no,
                   "",
                   {{"outcome", "ok"}},
                   {},
                   std::nullopt},
        StreamCase{"empty_stream_is_a_normal_end",
                   false,
                   CompletionStream().finish("stop").done(),
                   {},
                   Fails::no,
                   "",
                   {{"outcome", "empty"}, {"chars", 0}},
                   {},
                   std::nullopt},
        StreamCase{"refusal_only",
                   false,
                   CompletionStream().refusal("I can't help ").refusal("with that.").finish("stop").done(),
                   {},
                   Fails::service,
                   "OpenAI refused the request: I can't help with that.",
                   {{"outcome", "empty"}, {"stop_details", {{"refusal", "I can't help with that."}}}},
                   {},
                   std::nullopt},
        StreamCase{"content_filter_before_content",
                   false,
                   CompletionStream().finish("content_filter").usage(10, 0).done(),
                   {},
                   Fails::service,
                   "OpenAI content filter blocked the response before any usable content",
                   {{"outcome", "empty"}, {"stop_reason", "content_filter"}},
                   {},
                   counts(10, 0, 0)},
        StreamCase{"length_before_content",
                   false,
                   CompletionStream().finish("length").usage(10, 64).done(),
                   {},
                   Fails::service,
                   "OpenAI response truncated at the completion limit before any usable content "
                   "(completion_tokens=64)",
                   {{"outcome", "empty"}},
                   {},
                   counts(10, 64, 0)},
        StreamCase{"length_without_usage",
                   false,
                   CompletionStream().finish("length").done(),
                   {},
                   Fails::service,
                   "OpenAI response truncated at the completion limit before any usable content "
                   "(completion_tokens=0)",
                   {{"outcome", "empty"}},
                   {},
                   std::nullopt},
        StreamCase{"length_after_content_is_an_answer",
                   false,
                   CompletionStream().content("Once upon").finish("length").done(),
                   {"Once upon"},
                   Fails::no,
                   "",
                   {{"outcome", "ok"}, {"stop_reason", "length"}},
                   {},
                   std::nullopt},
        StreamCase{"stream_error_event",
                   false,
                   CompletionStream().content("par").error(R"({"message": "The server had an error", "type": "x"})"),
                   {"par"},
                   Fails::service,
                   "OpenAI stream error: The server had an error",
                   {{"outcome", "stream_error"}},
                   {},
                   std::nullopt},
        StreamCase{"error_event_without_message",
                   false,
                   CompletionStream().error(R"({"type": "overloaded"})"),
                   {},
                   Fails::service,
                   "OpenAI stream error: unknown error",
                   {{"outcome", "stream_error"}},
                   {},
                   std::nullopt},
        StreamCase{"unusable_lines_are_skipped",
                   false,
                   CompletionStream()
                       .raw(": keep-alive")
                       .raw("event: ping")
                       .raw("data: {\"choices\": [{\"delta\": {\"content\": ")
                       .raw("data: [1, 2]")
                       .raw("data: {\"choices\": [{\"delta\": {\"content\": 7}}]}")
                       .raw("data: {\"choices\": \"none\", \"usage\": []}")
                       .raw("data: " + std::string(20000, '[') + std::string(20000, ']'))
                       .raw("data: {\"error\": " + std::string(20000, '[') + std::string(20000, ']') + "}")
                       .content("ok")
                       .done(),
                   {"ok"},
                   Fails::no,
                   "",
                   {{"outcome", "ok"}},
                   {},
                   std::nullopt},
        StreamCase{"events_after_done_are_not_read",
                   false,
                   CompletionStream().content("a").done().content("late").error(R"({"message": "late"})"),
                   {"a"},
                   Fails::no,
                   "",
                   {{"outcome", "ok"}},
                   {},
                   std::nullopt},
        StreamCase{"null_cache_details_count_zero",
                   false,
                   CompletionStream().content("a").usage(5, 1).done(),
                   {"a"},
                   Fails::no,
                   "",
                   {{"outcome", "ok"}},
                   {"stop_reason"},
                   counts(5, 1, 0)}),
    [](const auto& info) { return info.param.name; });

TEST_F(OpenAITest, CutMidStreamIsATransportErrorAfterTheEndReport) {
    answer_chat(CompletionStream().content("par").content("tial").answer(5, true));
    const Ending ending = ending_of([&] { converse(); });
    EXPECT_EQ(ending.fails, Fails::transport);
    EXPECT_FALSE(ending.message.empty());
    EXPECT_EQ(handed_on, (std::vector<std::string>{"par", "tial"}));
    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].at("outcome"), "ok");
    EXPECT_EQ(reports[1].at("outcome"), "transport_error");
    EXPECT_EQ(reports[1].at("error"), ending.message);
    EXPECT_EQ(warnings(), std::vector<std::string>{"OpenAI transport error"});
}

TEST_F(OpenAITest, UnreachableServiceIsATransportErrorReportedOnce) {
    const testing::RefusingPort refusing;
    const Ending ending = ending_of([&] { converse(request_to(refusing.url())); });
    EXPECT_EQ(ending.fails, Fails::transport);
    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at("outcome"), "transport_error");
}

TEST_F(OpenAITest, EachChunkIsSentToItsHandlersBeforeItIsHandedOn) {
    answer_chat(CompletionStream().content("one ").content("two").done().answer());
    std::vector<std::string> announced_first;
    ChunkSink sink = [&](std::string chunk) {
        const std::vector<Json> announced = details_of("OpenAI stream chunk received");
        ASSERT_FALSE(announced.empty());
        EXPECT_EQ(announced.back(), Json({{"chunk", chunk}}));
        announced_first.push_back(std::move(chunk));
    };
    run_coro(io, openai::make_adapter()->chat(request_to(server.url()), sink));
    EXPECT_EQ(announced_first, (std::vector<std::string>{"one ", "two"}));
}

TEST_F(OpenAITest, CancellingEndsASlowStreamAndClosesTheConnection) {
    answer_chat(CompletionStream().content("first").answer().delay(30s).chunk("data: [DONE]\n\n"));
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool finished = false;
    ChunkSink sink = [this](std::string chunk) { handed_on.push_back(std::move(chunk)); };
    asio::co_spawn(io, openai::make_adapter()->chat(request_to(server.url()), sink),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       finished = true;
                   }));
    while (handed_on.empty() && !finished) {
        io.run_one();
    }
    ASSERT_EQ(handed_on, std::vector<std::string>{"first"});
    const auto cancelled = std::chrono::steady_clock::now();
    cancel.emit(asio::cancellation_type::terminal);
    run_loop(io);

    ASSERT_TRUE(finished);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    const std::optional<std::chrono::steady_clock::time_point> closed = server.wait_for_close(0);
    ASSERT_TRUE(closed.has_value()) << "the service never saw the connection close";
    EXPECT_LT(*closed - cancelled, 5s);
}

TEST_F(OpenAITest, SilentServiceEndsByTheReadTimeout) {
    testing::ScopedEnv timeout("MODEL_READ_TIMEOUT", "1");
    if (settings().model_read_timeout != 1) {
        GTEST_SKIP() << "the settings were read before this test; run it in a process of its own (ctest does)";
    }
    server.route("*", "*", Answer::hang());
    const std::shared_ptr<ProviderAdapter> adapter = openai::make_adapter();
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"chat", [&] { converse(); }},
        {"speech", [&] { run_coro(io, adapter->speech(SpeechRequest{.base_url = server.url(), .text = "Hi"})); }},
        {"image", [&] { run_coro(io, adapter->image(ImageRequest{.base_url = server.url(), .prompt = "A cat"})); }}};
    for (const auto& [name, call] : calls) {
        const auto started = std::chrono::steady_clock::now();
        const Ending ending = ending_of(call);
        EXPECT_EQ(ending.fails, Fails::transport) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << name;
    }
}

TEST_F(OpenAITest, ARedirectToAnotherOriginNeverCarriesTheKey) {
    testing::HttpDouble elsewhere;
    elsewhere.route("POST", kChatPath, CompletionStream().content("moved").done().answer());
    answer_chat(Answer::redirect(307, elsewhere.url(kChatPath)));
    ending_of([&] { converse(); });
    EXPECT_EQ(server.requests().at(0).header("Authorization"), std::string("Bearer ") + kKey);
    for (const RecordedRequest& request : elsewhere.requests()) {
        EXPECT_FALSE(request.header("Authorization").has_value());
    }
}

// --- requests ----------------------------------------------------------------------------------------------------

struct BodyCase {
    const char* name;
    bool json;
    bool tools;
    Json extra;  // members beyond model, messages, stream and stream_options, in order
};

class OpenAIBodies : public OpenAITest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(OpenAIBodies, CarryExactlyWhatTheCallAsksFor) {
    const BodyCase& c = GetParam();
    answer_chat(CompletionStream().content("{}").done().answer());
    ChatRequest request = request_to(server.url());
    if (c.tools) {
        request.tools = deciding_tools();
        request.tool_choice = Json{{"type", "function"}, {"function", {{"name", "deciding"}}}};
    }
    converse(std::move(request), c.json);

    Json expected = {{"model", "gpt-4o"},
                     {"messages", user_says("Hi")},
                     {"stream", true},
                     {"stream_options", {{"include_usage", true}}}};
    for (const auto& [key, value] : c.extra.items()) {
        expected[key] = value;
    }
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kChatPath);
    EXPECT_EQ(Json::parse(requests[0].body), expected);
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

    const std::vector<Json> plans = details_of("Sending OpenAI Request");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].at("url"), server.url(kChatPath));
    EXPECT_EQ(plans[0].at("headers"), (Json{{"Content-Type", "application/json"}, {"Authorization", "Bearer ***"}}));
    EXPECT_EQ(plans[0].at("body"), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenAIBodies,
                         ::testing::Values(BodyCase{"chat", false, false, Json::object()},
                                           BodyCase{"chat_ignores_tools", false, true, Json::object()},
                                           BodyCase{"json_with_tools_forces_the_function", true, true,
                                                    Json{{"tools", deciding_tools()},
                                                         {"tool_choice",
                                                          {{"type", "function"}, {"function", {{"name", "deciding"}}}}},
                                                         {"parallel_tool_calls", false}}},
                                           BodyCase{"json_without_tools_asks_for_an_object", true, false,
                                                    Json{{"response_format", {{"type", "json_object"}}}}}),
                         [](const auto& info) { return info.param.name; });

struct BaseUrlCase {
    const char* name;
    const char* suffix;  // after "http://127.0.0.1:{port}"
};

class OpenAIBaseUrls : public OpenAITest, public ::testing::WithParamInterface<BaseUrlCase> {};

TEST_P(OpenAIBaseUrls, AllReachTheChatCompletionsPath) {
    answer_chat(CompletionStream().content("ok").done().answer());
    EXPECT_EQ(converse(request_to(server.url(GetParam().suffix))), std::vector<std::string>{"ok"});
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, kChatPath);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenAIBaseUrls,
                         ::testing::Values(BaseUrlCase{"bare", ""}, BaseUrlCase{"trailing_slash", "/"},
                                           BaseUrlCase{"v1", "/v1"}, BaseUrlCase{"v1_trailing_slash", "/v1/"}),
                         [](const auto& info) { return info.param.name; });

TEST(OpenAIBaseUrl, JoinsEveryFormOfTheServiceUrl) {
    for (const char* base : {"https://api.openai.com", "https://api.openai.com/", "https://api.openai.com/v1",
                             "https://api.openai.com/v1/"}) {
        EXPECT_EQ(cloud::join(base, kChatPath), "https://api.openai.com/v1/chat/completions") << base;
    }
    EXPECT_EQ(cloud::join("http://127.0.0.1:1234/v1", kChatPath), "http://127.0.0.1:1234/v1/chat/completions");
}

// --- HTTP errors -------------------------------------------------------------------------------------------------

struct HttpErrorCase {
    const char* name;
    int status;
    Answer answer;
    std::string body;  // as quoted in the error
};

class OpenAIHttpErrors : public OpenAITest, public ::testing::WithParamInterface<HttpErrorCase> {};

TEST_P(OpenAIHttpErrors, EndTheCallWithStatusAndBody) {
    const HttpErrorCase& c = GetParam();
    answer_chat(c.answer);
    const Ending ending = ending_of([&] { converse(); });
    EXPECT_EQ(ending.fails, Fails::service);
    EXPECT_EQ(ending.message, "OpenAI HTTP " + std::to_string(c.status) + ": " + c.body);
    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Json{{"provider", "openai"},
                                {"model", "gpt-4o"},
                                {"outcome", "http_error"},
                                {"http_status", c.status},
                                {"error", c.body}}));
    EXPECT_EQ(warnings(), std::vector<std::string>{"OpenAI API error"});
}

const char* const kUnauthorized =
    R"({"error":{"message":"Incorrect API key provided: sk-proj-****7730.","type":"invalid_request_error",)"
    R"("param":null,"code":"invalid_api_key"}})";
const char* const kRateLimited =
    R"({"error":{"message":"Rate limit reached for gpt-4o","type":"requests","param":null,)"
    R"("code":"rate_limit_exceeded"}})";
const char* const kServerError =
    R"({"error":{"message":"The server had an error while processing your request.","type":"server_error",)"
    R"("param":null,"code":null}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIHttpErrors,
    ::testing::Values(
        HttpErrorCase{"unauthorized", 401,
                      testing::openai_error(401, "invalid_api_key", "Incorrect API key provided: sk-proj-****7730."),
                      kUnauthorized},
        HttpErrorCase{"rate_limited", 429,
                      testing::openai_error(429, "rate_limit_exceeded", "Rate limit reached for gpt-4o", 20),
                      kRateLimited},
        HttpErrorCase{"server_error", 500, Answer::json(500, kServerError), kServerError},
        HttpErrorCase{"gateway_page_with_invalid_utf8", 502,
                      Answer::text(502, "<html>bad \xff gateway</html>", "text/html"),
                      "<html>bad \xEF\xBF\xBD gateway</html>"}),
    [](const auto& info) { return info.param.name; });

TEST_F(OpenAITest, ServesOverTls) {
    answer_chat(CompletionStream().content("secure").done().answer());
    testing::TlsFront front(server.port());
    testing::ScopedEnv roots("SSL_CERT_FILE", front.cert_file().string());
    EXPECT_EQ(converse(request_to(front.url("/v1"))), std::vector<std::string>{"secure"});
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
}

// --- key test ----------------------------------------------------------------------------------------------------

TEST_F(OpenAITest, VerifyKeyAsksForTheModelList) {
    server.route("GET", "/v1/models", testing::model_list());
    run_coro(io, openai::make_adapter()->verify_key(server.url("/v1"), kKey));
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/models");
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_FALSE(requests[0].header("Content-Type").has_value());
}

TEST_F(OpenAITest, VerifyKeyFailsWithTheServicesAnswer) {
    server.route("GET", "/v1/models", testing::openai_error(401, "invalid_api_key", "Incorrect API key provided."));
    const Ending refused = ending_of([&] { run_coro(io, openai::make_adapter()->verify_key(server.url(), kKey)); });
    EXPECT_EQ(refused.fails, Fails::service);
    EXPECT_TRUE(refused.message.starts_with("OpenAI HTTP 401: {\"error\"")) << refused.message;

    const testing::RefusingPort refusing;
    const Ending unreachable =
        ending_of([&] { run_coro(io, openai::make_adapter()->verify_key(refusing.url(), kKey)); });
    EXPECT_EQ(unreachable.fails, Fails::transport);
}

// --- speech ------------------------------------------------------------------------------------------------------

SpeechRequest speech_to(const std::string& base_url, std::string text, std::optional<std::string> instructions) {
    return SpeechRequest{.base_url = base_url,
                         .api_key = kKey,
                         .model = "gpt-4o-mini-tts",
                         .text = std::move(text),
                         .voice = "coral",
                         .instructions = std::move(instructions)};
}

TEST_F(OpenAITest, SpeechSendsTheTextAndReturnsTheAudio) {
    server.route("POST", "/v1/audio/speech", testing::audio_answer("ID3\x04mp3-bytes"));
    const std::string text(81, 'a');
    const std::string audio =
        run_coro(io, openai::make_adapter()->speech(speech_to(server.url("/v1"), text, "Tone: warm")));
    EXPECT_EQ(audio, "ID3\x04mp3-bytes");

    const Json sent = Json::parse(server.requests().at(0).body);
    EXPECT_EQ(sent, (Json{{"model", "gpt-4o-mini-tts"},
                          {"input", text},
                          {"voice", "coral"},
                          {"response_format", "mp3"},
                          {"instructions", "Tone: warm"}}));
    const std::vector<Json> plans = details_of("Sending OpenAI Speech Request");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].at("url"), server.url("/v1/audio/speech"));
    EXPECT_EQ(plans[0].at("headers").at("Authorization"), "Bearer ***");
    EXPECT_EQ(plans[0].at("body").at("input"), std::string(80, 'a') + "...");
    EXPECT_EQ(
        details_of("OpenAI TTS audio received"),
        std::vector<Json>{(Json{{"model", "gpt-4o-mini-tts"}, {"voice", "coral"}, {"format", "mp3"}, {"bytes", 13}})});
    EXPECT_TRUE(details_of("Model Response").empty());
}

TEST_F(OpenAITest, SpeechWithoutInstructionsSendsNone) {
    server.route("POST", "/v1/audio/speech", testing::audio_answer("mp3"));
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        run_coro(io, openai::make_adapter()->speech(speech_to(server.url(), "Hello", none)));
    }
    for (const RecordedRequest& request : server.requests()) {
        EXPECT_FALSE(Json::parse(request.body).contains("instructions"));
    }
}

struct MediaFailureCase {
    const char* name;
    Answer answer;
    Fails fails;
    const char* message;
    std::vector<std::string> warnings;
};

class OpenAISpeechFailures : public OpenAITest, public ::testing::WithParamInterface<MediaFailureCase> {};

TEST_P(OpenAISpeechFailures, EndWithTheirOwnErrors) {
    const MediaFailureCase& c = GetParam();
    server.route("POST", "/v1/audio/speech", c.answer);
    const Ending ending =
        ending_of([&] { run_coro(io, openai::make_adapter()->speech(speech_to(server.url(), "Hi", std::nullopt))); });
    EXPECT_EQ(ending.fails, c.fails);
    if (c.fails == Fails::service) {
        EXPECT_EQ(ending.message, c.message);
    }
    EXPECT_EQ(warnings(), c.warnings);
    EXPECT_TRUE(details_of("OpenAI TTS audio received").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAISpeechFailures,
    ::testing::Values(
        MediaFailureCase{
            "zero_length_audio", testing::audio_answer(""), Fails::service, "OpenAI TTS returned empty audio", {}},
        MediaFailureCase{"refused",
                         Answer::json(400, R"({"error":{"message":"Invalid voice"}})"),
                         Fails::service,
                         R"(OpenAI TTS HTTP 400: {"error":{"message":"Invalid voice"}})",
                         {"OpenAI TTS error"}},
        MediaFailureCase{
            "cut", Answer::hang().delay(10ms).cut(), Fails::transport, "", {"OpenAI TTS transport error"}}),
    [](const auto& info) { return info.param.name; });

// --- images ------------------------------------------------------------------------------------------------------

ImageRequest image_of(const std::string& base_url, std::string model = "dall-e-3") {
    return ImageRequest{
        .base_url = base_url, .api_key = kKey, .model = std::move(model), .prompt = "A harbour at dawn", .n = 1};
}

TEST_F(OpenAITest, ImageAsksForBase64AndDecodesEachImage) {
    const std::string png = "\x89PNG\r\n\x1a\nfirst";
    server.route("POST", "/v1/images/generations", testing::image_answer({png, "second"}));
    const std::vector<std::string> images = run_coro(io, openai::make_adapter()->image(image_of(server.url("/v1/"))));
    EXPECT_EQ(images, (std::vector<std::string>{png, "second"}));
    EXPECT_EQ(
        Json::parse(server.requests().at(0).body),
        (Json{{"model", "dall-e-3"}, {"prompt", "A harbour at dawn"}, {"n", 1}, {"response_format", "b64_json"}}));
    EXPECT_EQ(details_of("Sending OpenAI Image Request").at(0).at("headers").at("Authorization"), "Bearer ***");
    EXPECT_EQ(details_of("OpenAI image bytes received"),
              std::vector<Json>{(Json{{"model", "dall-e-3"}, {"count", 2}, {"total_bytes", png.size() + 6}})});
}

TEST_F(OpenAITest, ImageModelsThatAnswerInBase64AreNotAskedTo) {
    server.route("POST", "/v1/images/generations", testing::image_answer({"img"}));
    run_coro(io, openai::image(image_of(server.url(), "gpt-image-1"), "1024x1024", "high"));
    EXPECT_EQ(Json::parse(server.requests().at(0).body), (Json{{"model", "gpt-image-1"},
                                                               {"prompt", "A harbour at dawn"},
                                                               {"n", 1},
                                                               {"size", "1024x1024"},
                                                               {"quality", "high"}}));
}

class OpenAIImageFailures : public OpenAITest, public ::testing::WithParamInterface<MediaFailureCase> {};

TEST_P(OpenAIImageFailures, EndWithTheirOwnErrors) {
    const MediaFailureCase& c = GetParam();
    server.route("POST", "/v1/images/generations", c.answer);
    const Ending ending = ending_of([&] { run_coro(io, openai::make_adapter()->image(image_of(server.url()))); });
    EXPECT_EQ(ending.fails, c.fails);
    if (c.fails == Fails::service) {
        EXPECT_EQ(ending.message, c.message);
    }
    EXPECT_EQ(warnings(), c.warnings);
    EXPECT_TRUE(details_of("OpenAI image bytes received").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIImageFailures,
    ::testing::Values(
        MediaFailureCase{"empty_data",
                         Answer::json(200, R"({"created": 1, "data": []})"),
                         Fails::service,
                         "OpenAI image returned no data",
                         {}},
        MediaFailureCase{
            "no_data", Answer::json(200, R"({"created": 1})"), Fails::service, "OpenAI image returned no data", {}},
        MediaFailureCase{"not_json", Answer::text(200, "<html>"), Fails::service, "OpenAI image returned no data", {}},
        MediaFailureCase{"truncated_json",
                         Answer::json(200, R"({"data": [{"b64_json": "aGk=")"),
                         Fails::service,
                         "OpenAI image returned no data",
                         {}},
        MediaFailureCase{"entry_without_image",
                         Answer::json(200, R"({"data": [{"url": "https://x/y.png"}]})"),
                         Fails::service,
                         "OpenAI image entry missing b64_json",
                         {}},
        MediaFailureCase{"entry_not_base64",
                         Answer::json(200, R"({"data": [{"b64_json": "***"}]})"),
                         Fails::service,
                         "OpenAI image entry is not base64",
                         {}},
        MediaFailureCase{"refused",
                         testing::openai_error(400, "content_policy_violation", "Rejected"),
                         Fails::service,
                         R"(OpenAI image HTTP 400: {"error":{"message":"Rejected","type":"server_error","param":null,)"
                         R"("code":"content_policy_violation"}})",
                         {"OpenAI image API error"}},
        MediaFailureCase{
            "cut", Answer::hang().delay(10ms).cut(), Fails::transport, "", {"OpenAI image transport error"}}),
    [](const auto& info) { return info.param.name; });

// --- through the gateway -----------------------------------------------------------------------------------------

Model cloud_model(const std::string& provider, const std::string& url) {
    return Model{.name = "gpt-4o", .provider = provider, .api_key = kKey, .url = url};
}

TEST_F(OpenAITest, GatewayToolForcesTheFunctionAndReadsItsArguments) {
    answer_chat(CompletionStream().arguments("{\"decision\": ").arguments("\"rest\"}").finish("stop").done().answer(3));
    const Action action{.name = "deciding",
                        .type = "object",
                        .description = "Decide the next step.",
                        .fields = {Action{.name = "decision", .type = "string", .required = true}}};
    const std::optional<Json> object =
        run_coro(io, models::tool(cloud_model("openai", server.url("/v1")), {}, "Decide.", action));
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(*object, (Json{{"decision", "rest"}}));
    const Json body = Json::parse(server.requests().at(0).body);
    EXPECT_EQ(body.at("tools").at(0).at("function").at("name"), "deciding");
    EXPECT_EQ(body.at("tool_choice"), (Json{{"type", "function"}, {"function", {{"name", "deciding"}}}}));
    EXPECT_FALSE(body.contains("response_format"));
}

TEST_F(OpenAITest, GatewayServesAnyOtherProviderAtItsOwnUrl) {
    answer_chat(CompletionStream().content("<think>hm</think> Hello").content(", Ada!").done().answer());
    const std::string reply = run_coro(io, models::chat(cloud_model("lmstudio", server.url("/v1/")), {}, "Greet."));
    EXPECT_EQ(reply, "Hello, Ada!");
    EXPECT_EQ(server.requests().at(0).target, kChatPath);
    EXPECT_EQ(details_of("Model Response").at(0).at("provider"), "openai");
}

TEST_F(OpenAITest, GatewayTurnsFailuresIntoEngineConnectionErrors) {
    answer_chat(testing::openai_error(429, "rate_limit_exceeded", "Slow down", 20));
    try {
        run_coro(io, models::chat(cloud_model("openai", server.url()), {}, "Hi"));
        FAIL() << "no error";
    } catch (const EngineConnectionError& e) {
        errors.push_back(e.what());
        EXPECT_TRUE(std::string(e.what()).starts_with("Model service returned an error: OpenAI HTTP 429: "))
            << e.what();
    }
}

}  // namespace
}  // namespace orvanta::models
