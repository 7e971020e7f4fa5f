#include "models/ollama.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/adapter.hpp"
#include "models/gateway.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"
#include "support/bus_recorder.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"

namespace orvanta::models {
namespace {

using namespace std::chrono_literals;
using orvanta::testing::OllamaDouble;
using orvanta::testing::OllamaReply;
using orvanta::testing::OllamaRule;
using orvanta::testing::RefusingPort;
using orvanta::testing::run_coro;

// Nesting this deep would exhaust the stack of anything that copies or writes the value out.
std::string deeply_nested(std::size_t depth = 100000) { return std::string(depth, '[') + std::string(depth, ']'); }

Json user_says(std::string text) { return Json::array({Json{{"role", "user"}, {"content", std::move(text)}}}); }

enum class Fails { no, ollama, transport };

// What a call ended with.
struct Ending {
    Fails fails = Fails::no;
    std::string message;
};

Ending ending_of(const std::function<void()>& call) {
    try {
        call();
        return {};
    } catch (const OllamaError& e) {
        return {Fails::ollama, e.what()};
    } catch (const TransportError& e) {
        return {Fails::transport, e.what()};
    }
}

// An engine double, a loop and every signal the bus delivers.
class OllamaTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus::clear();
        bus::set_loop(&io);
        recorded.subscribe();
    }
    void TearDown() override { bus::clear(); }

    // The details of every signal titled `title`, in order.
    std::vector<Json> details_of(std::string_view title) const { return recorded.details_of(title); }

    // Streams a reply through `chat` (or `chat_json`); the chunks handed on.
    std::vector<std::string> converse(bool json_mode = false, std::string url = "") {
        std::vector<std::string> chunks;
        ChunkSink sink = [&chunks](std::string chunk) { chunks.push_back(std::move(chunk)); };
        std::string base = url.empty() ? engine.url() : url;
        run_coro(io, json_mode ? ollama::chat_json(base, "llama3", user_says("Hello?"), sink)
                               : ollama::chat(base, "llama3", user_says("Hello?"), sink));
        return chunks;
    }

    void reply_with(OllamaReply reply, std::string path = "/api/chat") {
        engine.on(OllamaRule{.path = std::move(path), .reply = std::move(reply)});
    }

    asio::io_context io;
    OllamaDouble engine;
    testing::BusRecorder recorded;
};

// --- conversation streams --------------------------------------------------------------------------------------

struct StreamCase {
    const char* name;
    std::function<OllamaReply()> reply;
    std::vector<std::string> chunks;  // handed on before the end
    Fails fails;
    const char* message;                    // the error's message; for transport failures only required to be non-empty
    Json report;                            // members "Model Response" must carry with these values
    std::vector<const char*> not_reported;  // members it must not carry
};

class ChatStreams : public OllamaTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ChatStreams, HandOnContentAndReportTheEnd) {
    const StreamCase& c = GetParam();
    reply_with(c.reply());
    std::vector<std::string> chunks;
    ChunkSink sink = [&chunks](std::string chunk) { chunks.push_back(std::move(chunk)); };
    const Ending ending = ending_of([&] { run_coro(io, ollama::chat(engine.url(), "llama3", user_says("Hi"), sink)); });

    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(ending.fails, c.fails) << ending.message;
    if (c.fails == Fails::transport) {
        EXPECT_FALSE(ending.message.empty());
    } else if (c.message != nullptr) {
        EXPECT_EQ(ending.message, c.message);
    }

    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 1u);
    const Json& report = reports.front();
    EXPECT_EQ(report.at("provider"), "ollama");
    EXPECT_EQ(report.at("model"), "llama3");
    EXPECT_FALSE(report.contains("http_status"));
    for (const auto& [key, value] : c.report.items()) {
        EXPECT_EQ(report.value(key, Json()), value) << key << " in " << to_line(report);
    }
    for (const char* key : c.not_reported) {
        EXPECT_FALSE(report.contains(key)) << key << " in " << to_line(report);
    }
    const Json outcome = report.value("outcome", Json());
    if (outcome == "stream_error" || outcome == "transport_error") {
        EXPECT_EQ(report.value("error", ""), ending.message);
    }

    const std::vector<Json> usage = details_of("Local Model Usage");
    if (c.chunks.empty()) {
        EXPECT_TRUE(usage.empty());
    } else {
        ASSERT_EQ(usage.size(), 1u);
        const Json expected = {{"provider", "ollama"},
                               {"model", "llama3"},
                               {"input_tokens", report.value("input_tokens", 0)},
                               {"output_tokens", report.value("output_tokens", 0)},
                               {"cache_read_tokens", 0},
                               {"cache_write_tokens", 0}};
        EXPECT_EQ(usage.front(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatStreams,
    ::testing::Values(
        StreamCase{"reply_in_pieces",
                   [] { return OllamaReply::text("Hello there, friend", 3); },
                   {"Hello ", "there,", " friend"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"},
                    {"chunks", 3},
                    {"chars", 19},
                    {"stop_reason", "stop"},
                    {"input_tokens", 12},
                    {"output_tokens", 34}},
                   {"error"}},
        StreamCase{"characters_are_counted_not_bytes",
                   [] { return OllamaReply().content("h\xC3\xA9llo \xF0\x9F\x99\x82").done(); },
                   {"h\xC3\xA9llo \xF0\x9F\x99\x82"},
                   Fails::no,
                   nullptr,
                   {{"chunks", 1}, {"chars", 7}},
                   {}},
        StreamCase{"load_before_any_content",
                   [] { return OllamaReply().done("load", 0, 0); },
                   {},
                   Fails::ollama,
                   "ollama response ended with done_reason='load' before any usable content",
                   {{"outcome", "empty"}, {"chunks", 0}, {"chars", 0}, {"stop_reason", "load"}},
                   {"error"}},
        StreamCase{"length_before_any_content",
                   [] { return OllamaReply().content("").done("length"); },
                   {},
                   Fails::ollama,
                   "ollama response truncated at num_predict before any usable content",
                   {{"outcome", "empty"}, {"stop_reason", "length"}},
                   {"error"}},
        StreamCase{"length_after_content_is_a_normal_end",
                   [] { return OllamaReply().content("Hel").done("length"); },
                   {"Hel"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}, {"stop_reason", "length"}},
                   {}},
        StreamCase{"empty_reply_stopped_normally",
                   [] { return OllamaReply().done("stop", 5, 0); },
                   {},
                   Fails::no,
                   nullptr,
                   {{"outcome", "empty"}, {"input_tokens", 5}, {"output_tokens", 0}},
                   {"error"}},
        StreamCase{"stream_without_a_done_chunk",
                   [] { return OllamaReply().content("a").content("b"); },
                   {"a", "b"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}, {"chunks", 2}},
                   {"stop_reason", "input_tokens", "output_tokens"}},
        StreamCase{
            "error_member_in_the_middle",
            [] { return OllamaReply().content("Hi").error("model runner has unexpectedly stopped").content("x"); },
            {"Hi"},
            Fails::ollama,
            "model runner has unexpectedly stopped",
            {{"outcome", "stream_error"}, {"chunks", 1}},
            {"stop_reason"}},
        StreamCase{"error_member_that_is_an_object",
                   [] { return OllamaReply().line(R"({"error": {"code": 7, "message": "busy"}})"); },
                   {},
                   Fails::ollama,
                   R"({"code": 7, "message": "busy"})",
                   {{"outcome", "stream_error"}},
                   {}},
        StreamCase{"empty_error_members_are_no_errors",
                   [] {
                       return OllamaReply()
                           .line(R"({"error": "", "message": {"content": "a"}, "done": false})")
                           .line(R"({"error": null, "message": {"content": "b"}, "done": false})")
                           .done();
                   },
                   {"a", "b"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}},
                   {}},
        StreamCase{"blank_lines_and_chunks_without_content_are_skipped",
                   [] {
                       return OllamaReply()
                           .line("")
                           .line("   ")
                           .line(R"({"message": {"content": 42}, "done": false})")
                           .line(R"({"message": "hi", "done": "yes"})")
                           .content("fine")
                           .done();
                   },
                   {"fine"},
                   Fails::no,
                   nullptr,
                   {{"outcome", "ok"}, {"chunks", 1}, {"stop_reason", "stop"}},
                   {}},
        // A line that is not a chunk means the stream is broken: what came so far may be a fragment, so the whole
        // answer is a fault rather than text for the person.
        StreamCase{"a_line_that_is_not_json_fails_the_answer",
                   [] { return OllamaReply().content("{\"decision\":").line("this is not json").content("x"); },
                   {"{\"decision\":"},
                   Fails::ollama,
                   "malformed stream line: this is not json",
                   {{"outcome", "stream_error"}, {"chunks", 1}},
                   {}},
        StreamCase{"a_line_that_is_a_list_fails_the_answer",
                   [] { return OllamaReply().line("[1, 2, 3]").content("x"); },
                   {},
                   Fails::ollama,
                   "malformed stream line: [1, 2, 3]",
                   {{"outcome", "stream_error"}},
                   {}},
        StreamCase{"a_line_nested_too_deeply_fails_the_answer",
                   [] { return OllamaReply().line(R"({"error": )" + deeply_nested() + "}").content("x"); },
                   {},
                   Fails::ollama,
                   nullptr,
                   {{"outcome", "stream_error"}},
                   {}},
        StreamCase{"a_line_with_invalid_utf8_fails_the_answer",
                   [] { return OllamaReply().line("{\"message\": {\"content\": \"\xFF\"}}").content("x"); },
                   {},
                   Fails::ollama,
                   nullptr,
                   {{"outcome", "stream_error"}},
                   {}},
        StreamCase{"stream_cut_in_the_middle",
                   [] { return OllamaReply().content("Hel").content("lo").cut(); },
                   {"Hel", "lo"},
                   Fails::transport,
                   nullptr,
                   {{"outcome", "transport_error"}, {"chunks", 2}, {"chars", 5}},
                   {"input_tokens"}},
        StreamCase{
            "http_500_with_an_html_body",
            [] { return OllamaReply::whole(500, "<html><body>Internal Server Error</body></html>", "text/html"); },
            {},
            Fails::ollama,
            "HTTP 500: <html><body>Internal Server Error</body></html>",
            {{"outcome", "stream_error"}, {"chunks", 0}},
            {"stop_reason"}},
        StreamCase{"http_error_body_with_invalid_utf8",
                   [] { return OllamaReply::whole(503, "busy \xFF\xFE now", "text/plain"); },
                   {},
                   Fails::ollama,
                   "HTTP 503: busy \xEF\xBF\xBD\xEF\xBF\xBD now",
                   {{"outcome", "stream_error"}},
                   {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(OllamaTest, ARunawayAnswerIsAFaultAtTheLimit) {
    const std::size_t limit = static_cast<std::size_t>(settings().model_answer_limit);
    const std::string piece(64 * 1024, 'a');
    OllamaReply reply;
    for (std::size_t sent = 0; sent <= limit; sent += piece.size()) {
        reply.content(piece);
    }
    reply_with(reply.done());
    std::size_t received = 0;
    const Ending ending = ending_of([&] {
        run_coro(io, ollama::chat(engine.url(), "llama3", user_says("Hi"),
                                  [&received](std::string chunk) { received += chunk.size(); }));
    });
    EXPECT_EQ(ending.fails, Fails::ollama);
    EXPECT_EQ(ending.message, "the answer grew past " + std::to_string(limit) + " bytes");
    EXPECT_LE(received, limit);
}

TEST_F(OllamaTest, UnknownModelIsTheEnginesOwnError) {
    const Ending ending =
        ending_of([&] { run_coro(io, ollama::chat(engine.url(), "mistral", user_says("Hi"), [](std::string) {})); });
    EXPECT_EQ(ending.fails, Fails::ollama);
    EXPECT_EQ(ending.message, R"(HTTP 404: {"error":"model \"mistral\" not found, try pulling it first"})");
}

TEST_F(OllamaTest, UnreachableEngineIsATransportErrorReportedOnce) {
    const RefusingPort refusing;
    const Ending ending = ending_of([&] { converse(false, refusing.url()); });
    EXPECT_EQ(ending.fails, Fails::transport);
    EXPECT_FALSE(ending.message.empty());
    const std::vector<Json> reports = details_of("Model Response");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front().at("outcome"), "transport_error");
    EXPECT_EQ(reports.front().at("error"), ending.message);
}

TEST_F(OllamaTest, RequestCarriesModelAndMessagesAndJsonModeOnlyWhenAsked) {
    for (const bool json_mode : {false, true}) {
        converse(json_mode);
    }
    const auto requests = engine.requests("/api/chat");
    ASSERT_EQ(requests.size(), 2u);
    const Json expected = {{"model", "llama3"}, {"messages", user_says("Hello?")}};
    EXPECT_EQ(Json::parse(requests[0].body), expected);
    Json with_format = expected;
    with_format["format"] = "json";
    EXPECT_EQ(Json::parse(requests[1].body), with_format);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

    const std::vector<Json> plans = details_of("Sending Ollama Request");
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].at("url"), engine.url("/api/chat"));
    EXPECT_EQ(plans[0].at("headers"), Json({{"Content-Type", "application/json"}}));
    EXPECT_EQ(plans[0].at("body"), expected);
    EXPECT_EQ(plans[1].at("body"), with_format);
}

TEST_F(OllamaTest, TrailingSlashOfTheBaseUrlIsNotDoubled) {
    converse(false, engine.url("/"));
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests().front().target, "/api/chat");
}

TEST_F(OllamaTest, EachChunkIsSentToItsHandlersBeforeItIsHandedOn) {
    reply_with(OllamaReply::text("one two three", 3));
    std::vector<std::string> announced_before;
    ChunkSink sink = [&](std::string chunk) {
        const std::vector<Json> announced = details_of("Ollama stream chunk received");
        ASSERT_FALSE(announced.empty());
        EXPECT_EQ(announced.back(), Json({{"chunk", chunk}}));
        announced_before.push_back(chunk);
    };
    run_coro(io, ollama::chat(engine.url(), "llama3", user_says("Count"), sink));
    EXPECT_EQ(announced_before, (std::vector<std::string>{"one ", "two ", "three"}));
    EXPECT_EQ(details_of("Ollama stream chunk received").size(), 3u);
}

TEST_F(OllamaTest, CancellingEndsASlowStreamAndClosesTheConnection) {
    reply_with(OllamaReply().content("first").delay(30s).content("late").done());
    std::vector<std::string> chunks;
    ChunkSink sink = [&chunks](std::string chunk) { chunks.push_back(std::move(chunk)); };
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(io, ollama::chat(engine.url(), "llama3", user_says("Hi"), sink),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       finished = true;
                   }));
    while (chunks.empty() && !finished) {
        io.run_one();
    }
    ASSERT_EQ(chunks, std::vector<std::string>{"first"});
    cancel.emit(asio::cancellation_type::terminal);
    run_loop(io);

    ASSERT_TRUE(finished);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(chunks, std::vector<std::string>{"first"});
    EXPECT_TRUE(engine.wait_for_close(0).has_value()) << "the engine never saw the connection close";
}

// --- plain requests and the line stream --------------------------------------------------------------------------

struct PlainCase {
    const char* name;
    const char* method;  // "GET", "POST" or "DELETE"
    std::function<OllamaReply()> reply;
    std::optional<Json> result;
    const char* error;  // the OllamaError's message otherwise
};

class PlainRequests : public OllamaTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainRequests, ParseTheBodyOrFailWithTheEnginesAnswer) {
    const PlainCase& c = GetParam();
    reply_with(c.reply(), "/api/thing");
    const std::string method = c.method;
    const Json data = {{"name", "llama3"}};
    Json result;
    const Ending ending = ending_of([&] {
        if (method == "GET") {
            result = run_coro(io, ollama::get(engine.url(), "/api/thing"));
        } else if (method == "POST") {
            result = run_coro(io, ollama::post(engine.url(), "/api/thing", data));
        } else {
            result = run_coro(io, ollama::del(engine.url(), "/api/thing", data));
        }
    });
    if (c.result) {
        EXPECT_EQ(ending.fails, Fails::no) << ending.message;
        EXPECT_EQ(result, *c.result);
    } else {
        EXPECT_EQ(ending.fails, Fails::ollama);
        EXPECT_EQ(ending.message, c.error);
    }
    ASSERT_EQ(engine.requests().size(), 1u);
    const auto request = engine.requests().front();
    EXPECT_EQ(request.method, method);
    if (method == "GET") {
        EXPECT_EQ(request.body, "");
    } else {
        EXPECT_EQ(Json::parse(request.body), data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainRequests,
    ::testing::Values(
        PlainCase{"get_json", "GET", [] { return OllamaReply::whole(200, R"({"models": []})"); },
                  Json{{"models", Json::array()}}, nullptr},
        PlainCase{"post_json", "POST", [] { return OllamaReply::whole(200, R"({"response": "hi"})"); },
                  Json{{"response", "hi"}}, nullptr},
        PlainCase{"post_empty_body", "POST", [] { return OllamaReply::whole(200, ""); }, Json::object(), nullptr},
        PlainCase{"delete_white_space_body", "DELETE", [] { return OllamaReply::whole(200, " \r\n"); }, Json::object(),
                  nullptr},
        PlainCase{"get_empty_body", "GET", [] { return OllamaReply::whole(200, ""); }, std::nullopt,
                  "Ollama API returned a body that is not JSON: "},
        PlainCase{"post_body_not_json", "POST", [] { return OllamaReply::whole(200, "<html>ok</html>", "text/html"); },
                  std::nullopt, "Ollama API returned a body that is not JSON: <html>ok</html>"},
        PlainCase{"get_500_html", "GET",
                  [] { return OllamaReply::whole(500, "<html><h1>500</h1></html>", "text/html"); }, std::nullopt,
                  "Ollama API error 500: <html><h1>500</h1></html>"},
        PlainCase{"delete_404_json", "DELETE",
                  [] { return OllamaReply::whole(404, R"({"error":"model 'llama3' not found"})"); }, std::nullopt,
                  R"(Ollama API error 404: {"error":"model 'llama3' not found"})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(OllamaTest, PlainRequestsToAnUnreachableEngineAreTransportErrors) {
    const RefusingPort refusing;
    const std::string url = refusing.url();
    const std::vector<std::function<void()>> calls{
        [&] { run_coro(io, ollama::get(url, "/api/tags")); },
        [&] { run_coro(io, ollama::post(url, "/api/generate", Json::object())); },
        [&] { run_coro(io, ollama::del(url, "/api/delete", Json::object())); },
    };
    for (const auto& call : calls) {
        const Ending ending = ending_of(call);
        EXPECT_EQ(ending.fails, Fails::transport);
        EXPECT_TRUE(ending.message.starts_with("Could not reach Ollama: ")) << ending.message;
    }
}

// The chunks read until the stream ended or failed; `failure` gets the failure's message.
asio::awaitable<std::vector<Json>> read_stream(std::string url, std::string* failure) {
    ollama::Stream lines = co_await ollama::stream(url, "/api/pull", Json{{"name", "llama3"}});
    std::vector<Json> chunks;
    try {
        while (std::optional<Json> chunk = co_await lines.next()) {
            chunks.push_back(std::move(*chunk));
        }
    } catch (const models::OllamaError& error) {
        *failure = error.what();
    }
    co_return chunks;
}

TEST_F(OllamaTest, StreamHandsOnObjectLinesAndStopsAtABrokenOne) {
    std::string failure;
    reply_with(OllamaReply().content("pulling manifest").line("").line("oops").line(R"({"status": "success"})"), "/api/pull");
    EXPECT_EQ(run_coro(io, read_stream(engine.url(), &failure)), (std::vector<Json>{{{"status", "pulling manifest"}}}));
    EXPECT_EQ(failure, "malformed stream line: oops");
}

TEST_F(OllamaTest, IsServingOnlyWhenTheRootAnswers200) {
    EXPECT_TRUE(run_coro(io, ollama::is_serving(engine.url())));
    reply_with(OllamaReply::whole(503, "starting"), "/");
    EXPECT_FALSE(run_coro(io, ollama::is_serving(engine.url())));
    const RefusingPort refusing;
    EXPECT_FALSE(run_coro(io, ollama::is_serving(refusing.url())));
    EXPECT_FALSE(run_coro(io, ollama::is_serving("not a url")));
}

// --- through the model gateway ---------------------------------------------------------------------------------

Model local_model(const OllamaDouble& engine) {
    return Model{.name = "llama3", .provider = std::nullopt, .api_key = std::nullopt, .url = engine.url()};
}

Action decision() {
    return Action{.name = "deciding",
                  .type = "object",
                  .description = "Decide the next step.",
                  .fields = {Action{.name = "decision", .type = "string", .required = true}}};
}

TEST_F(OllamaTest, GatewayChatsWithTheEngineByDefault) {
    reply_with(OllamaReply::text("<think>plan</think> Hello, Ada! ", 4));
    const std::string reply = run_coro(io, models::chat(local_model(engine), {}, "Greet Ada."));
    EXPECT_EQ(reply, "Hello, Ada!");
    const Json body = Json::parse(engine.requests("/api/chat").at(0).body);
    EXPECT_FALSE(body.contains("format"));
    EXPECT_EQ(body.at("messages").back().at("content"), "Greet Ada.");
}

struct ToolCase {
    const char* name;
    const char* reply;
    const char* object;  // one-line JSON
};

class GatewayTool : public OllamaTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(GatewayTool, FindsTheObjectTheModelMeant) {
    const ToolCase& c = GetParam();
    reply_with(OllamaReply::text(c.reply, 5));
    const std::optional<Json> object = run_coro(io, models::tool(local_model(engine), {}, "Decide.", decision()));
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(to_line(*object), c.object);
    EXPECT_EQ(Json::parse(engine.requests("/api/chat").at(0).body).at("format"), "json");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayTool,
    ::testing::Values(
        ToolCase{"prose_around_the_object", "Sure! {\"decision\": \"rest\"} Anything else?", R"({"decision": "rest"})"},
        ToolCase{"array_of_objects", R"([{"decision": "write"}, {"decision": "rest"}])", R"({"decision": "write"})"},
        ToolCase{"nested_stringified_json", R"({"decision": "{\"tools.write\": \"{\\\"text\\\": 1}\"}"})",
                 R"({"decision": {"tools.write": {"text": 1}}})"}),
    [](const auto& info) { return info.param.name; });

struct GatewayFailure {
    const char* name;
    std::function<OllamaReply()> reply;
    const char* prefix;  // of the EngineConnectionError's message
};

class GatewayFailures : public OllamaTest, public ::testing::WithParamInterface<GatewayFailure> {};

TEST_P(GatewayFailures, BecomeEngineConnectionErrors) {
    const GatewayFailure& c = GetParam();
    reply_with(c.reply());
    try {
        run_coro(io, models::chat(local_model(engine), {}, "Hi"));
        FAIL() << "no error";
    } catch (const EngineConnectionError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
        ASSERT_TRUE(e.model.has_value());
        EXPECT_EQ(e.model->name, "llama3");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayFailures,
    ::testing::Values(
        GatewayFailure{"load", [] { return OllamaReply().done("load"); },
                       "Model service returned an error: ollama response ended with done_reason='load' before any "
                       "usable content"},
        GatewayFailure{"error_member", [] { return OllamaReply().content("a").error("out of memory"); },
                       "Model service returned an error: out of memory"},
        GatewayFailure{"http_500", [] { return OllamaReply::whole(500, "<html>oops</html>", "text/html"); },
                       "Model service returned an error: HTTP 500: <html>oops</html>"},
        GatewayFailure{"cut", [] { return OllamaReply().content("a").cut(); }, "Could not reach model service: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta::models
