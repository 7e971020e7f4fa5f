#include "models/report.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "runtime/logger.hpp"
#include "runtime/text.hpp"
#include "support/run_coro.hpp"

namespace orvanta::models {
namespace {

using orvanta::testing::run_coro;

constexpr const char* kKey = "sk-ant-secret-key-123";

struct Seen {
    Kind kind;
    std::string title;
    Json details;
};

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        bus::clear();
        bus::set_loop(&io);
        bus::subscribe(recorder_);
        logger::default_media([this](const logger::LogMessage& m) { logged.push_back(m); });
    }
    void TearDown() override {
        logger::default_media({});
        bus::clear();
    }

    std::shared_ptr<StreamReport> report(std::string label, std::string provider) {
        return std::make_shared<StreamReport>(std::move(label), std::move(provider), "model-x", kKey);
    }

    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const Seen& s : seen) {
            out.push_back(s.title);
        }
        return out;
    }

    // No signal or log line may carry the key in full.
    void expect_key_hidden() const {
        for (const Seen& s : seen) {
            EXPECT_EQ(to_line(s.details).find(kKey), std::string::npos) << s.title;
        }
        for (const logger::LogMessage& m : logged) {
            EXPECT_EQ(to_line(m.context.storage()).find(kKey), std::string::npos) << m.title;
        }
    }

    asio::io_context io;
    std::vector<Seen> seen;
    std::vector<logger::LogMessage> logged;

private:
    Handler recorder_ = make_handler({Kind::Signal}, [this](const SignalPtr& signal) {
        seen.push_back(Seen{.kind = signal->kind, .title = signal->title, .details = signal->details.storage()});
    });
};

// The request is on the wire between the Plan and the first chunk.
asio::awaitable<void> wait_for_answer() {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<void> stream_two_chunks(std::shared_ptr<StreamReport> report) {
    report->request(
        "http://127.0.0.1:9/v1/messages",
        Json{{"Content-Type", "application/json"}, {"x-api-key", kKey}, {"anthropic-version", "2023-06-01"}},
        Json{{"model", "model-x"}, {"stream", true}});
    co_await wait_for_answer();
    report->set_http_status(200);
    co_await bus::send(report->chunk("H\u00e9llo"));
    co_await bus::send(report->chunk(" there"));
    report->finished(StreamEnd{
        .stop_reason = "end_turn",
        .stop_details = Json{{"category", "none"}},
        .extra = {{"event_types", Json::array({"message_start", "content_block_delta"})}},
        .usage = Usage{.input_tokens = 12, .output_tokens = 3, .cache_read_tokens = 5, .cache_write_tokens = 7},
    });
}

TEST_F(Report, SuccessfulStreamReportsRequestChunksResponseAndUsage) {
    run_coro(io, stream_two_chunks(report("Anthropic", "anthropic")));

    ASSERT_EQ(titles(),
              (std::vector<std::string>{"Sending Anthropic Request", "Anthropic stream chunk received",
                                        "Anthropic stream chunk received", "Model Response", "Cloud Model Usage"}));
    EXPECT_EQ(seen[0].kind, Kind::Plan);
    EXPECT_EQ(
        to_line(seen[0].details),
        R"({"url": "http://127.0.0.1:9/v1/messages", "headers": {"Content-Type": "application/json", )"
        R"("x-api-key": "***", "anthropic-version": "2023-06-01"}, "body": {"model": "model-x", "stream": true}})");
    EXPECT_EQ(seen[1].kind, Kind::Message);
    EXPECT_EQ(seen[1].details, (Json{{"chunk", "H\u00e9llo"}}));
    EXPECT_EQ(to_line(seen[3].details),
              R"({"provider": "anthropic", "model": "model-x", "outcome": "ok", "http_status": 200, "chunks": 2, )"
              R"("chars": 11, "stop_reason": "end_turn", "stop_details": {"category": "none"}, )"
              R"("event_types": ["message_start", "content_block_delta"]})");
    EXPECT_EQ(to_line(seen[4].details), to_line(Json{{"provider", "anthropic"},
                                                     {"model", "model-x"},
                                                     {"api_key", mask_sensitive(std::string(kKey))},
                                                     {"input_tokens", 12},
                                                     {"output_tokens", 3},
                                                     {"cache_read_tokens", 5},
                                                     {"cache_write_tokens", 7}}));
    expect_key_hidden();
}

TEST_F(Report, EmptyStreamWithoutUsageReportsEmptyOnly) {
    const std::shared_ptr<StreamReport> empty = report("OpenAI", "openai");
    empty->set_http_status(200);
    empty->finished(StreamEnd{});
    run_loop(io);
    ASSERT_EQ(titles(), std::vector<std::string>{"Model Response"});
    EXPECT_EQ(to_line(seen[0].details),
              R"({"provider": "openai", "model": "model-x", "outcome": "empty", "http_status": 200, "chunks": 0, )"
              R"("chars": 0})");
}

TEST_F(Report, HttpErrorWarnsReportsAndNamesStatusAndBody) {
    const ServiceError error = report("OpenAI", "openai")->http_error(429, R"({"error": "rate limited"})");
    run_loop(io);
    EXPECT_STREQ(error.what(), R"(OpenAI HTTP 429: {"error": "rate limited"})");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].title, "OpenAI API error");
    EXPECT_EQ(logged[0].level, logger::Level::warning);
    EXPECT_EQ(to_line(logged[0].context.storage()),
              R"({"status": 429, "model": "model-x", "body": "{\"error\": \"rate limited\"}"})");
    ASSERT_EQ(titles(), std::vector<std::string>{"Model Response"});
    EXPECT_EQ(to_line(seen[0].details),
              R"({"provider": "openai", "model": "model-x", "outcome": "http_error", "http_status": 429, )"
              R"("error": "{\"error\": \"rate limited\"}"})");
}

struct StreamErrorCase {
    const char* name;
    Json error;
    const char* message;
};

class StreamErrors : public Report, public ::testing::WithParamInterface<StreamErrorCase> {};

TEST_P(StreamErrors, FailTheStreamWithTheErrorsMessage) {
    const std::shared_ptr<StreamReport> stream = report("xAI", "xai");
    stream->set_http_status(200);
    static_cast<void>(stream->chunk("partial"));
    const ServiceError error = stream->stream_error(GetParam().error);
    stream->finished(StreamEnd{});
    run_loop(io);

    EXPECT_STREQ(error.what(), GetParam().message);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].title, "xAI stream error event");
    EXPECT_EQ(to_line(logged[0].context.storage()), to_line(Json{{"model", "model-x"}, {"error", GetParam().error}}));
    ASSERT_EQ(titles(), std::vector<std::string>{"Model Response"});
    EXPECT_EQ(seen[0].details["outcome"], "stream_error");
    EXPECT_EQ(seen[0].details["chunks"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamErrors,
    ::testing::Values(StreamErrorCase{"object_with_message", Json{{"type", "overloaded"}, {"message", "Overloaded"}},
                                      "xAI stream error: Overloaded"},
                      StreamErrorCase{"object_without_message", Json{{"type", "overloaded"}},
                                      "xAI stream error: unknown error"},
                      StreamErrorCase{"null_message", Json{{"message", nullptr}}, "xAI stream error: unknown error"},
                      StreamErrorCase{"plain_text", Json("quota exceeded"), "xAI stream error: quota exceeded"},
                      StreamErrorCase{"other_value", Json(503), "xAI stream error: 503"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Report, TransportFailureMidStreamReportsTwice) {
    const std::shared_ptr<StreamReport> stream = report("Gemini", "gemini");
    stream->set_http_status(200);
    static_cast<void>(stream->chunk("par"));
    stream->finished(StreamEnd{});
    const TransportError error = stream->transport_error("Connection reset by peer");
    run_loop(io);

    EXPECT_STREQ(error.what(), "Connection reset by peer");
    ASSERT_EQ(titles(), (std::vector<std::string>{"Model Response", "Model Response"}));
    EXPECT_EQ(seen[0].details["outcome"], "ok");
    EXPECT_EQ(to_line(seen[1].details), R"({"provider": "gemini", "model": "model-x", "outcome": "transport_error", )"
                                        R"("error": "Connection reset by peer"})");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].title, "Gemini transport error");
    EXPECT_EQ(to_line(logged[0].context.storage()), R"({"model": "model-x", "error": "Connection reset by peer"})");
}

TEST(MaskedHeaders, HidesEveryCredentialHeader) {
    const Json headers{{"Content-Type", "application/json"},
                       {"Authorization", "Bearer sk-1"},
                       {"X-Api-Key", "k"},
                       {"x-goog-api-key", "g"},
                       {"anthropic-version", "2023-06-01"}};
    EXPECT_EQ(to_line(masked_headers(headers)),
              R"({"Content-Type": "application/json", "Authorization": "Bearer ***", "X-Api-Key": "***", )"
              R"("x-goog-api-key": "***", "anthropic-version": "2023-06-01"})");
}

struct SseCase {
    const char* name;
    const char* line;
    SseLine::Kind kind;
    const char* payload;  // one-line JSON of an event
};

class SseLines : public ::testing::TestWithParam<SseCase> {};

TEST_P(SseLines, ReadsDataPayloadsOnly) {
    const SseLine line = read_sse_line(GetParam().line);
    EXPECT_EQ(line.kind, GetParam().kind);
    if (GetParam().kind == SseLine::Kind::event) {
        EXPECT_EQ(to_line(line.payload), GetParam().payload);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SseLines,
    ::testing::Values(SseCase{"event", R"(data: {"type": "ping"})", SseLine::Kind::event, R"({"type": "ping"})"},
                      SseCase{"padded", "  data:   {\"a\": 1}  \r", SseLine::Kind::event, R"({"a": 1})"},
                      SseCase{"done", "data: [DONE]", SseLine::Kind::done, nullptr},
                      SseCase{"event_name", "event: message_start", SseLine::Kind::skip, nullptr},
                      SseCase{"no_space_after_colon", R"(data:{"a": 1})", SseLine::Kind::skip, nullptr},
                      SseCase{"not_json", "data: {\"a\": ", SseLine::Kind::skip, nullptr},
                      SseCase{"blank", "", SseLine::Kind::skip, nullptr}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta::models
