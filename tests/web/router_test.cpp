#include "web/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "support/run_coro.hpp"

namespace orvanta::web {
namespace {

using testing::run_coro;

Request request(std::string method, std::string target, Headers headers = {{"Host", "127.0.0.1:5000"}}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.path = split_target(r.target).first;
    r.query = split_target(r.target).second;
    r.headers = std::move(headers);
    return r;
}

// A handler answering with its route's name and the parameters it was given.
Handler echo(std::string name) {
    return [name](Request r) -> asio::awaitable<Response> {
        Json params = Json::object();
        for (const auto& [key, value] : r.params) {
            params[key] = value;
        }
        co_return Response::json(200, Json{{"route", name}, {"params", params}});
    };
}

Json answer_json(const Response& response) { return parse_json(response.body); }

struct MatchCase {
    const char* name;
    const char* pattern;
    const char* target;
    bool matches;
    Json params;
};

class RouteMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouteMatching, PatternAgainstPath) {
    const MatchCase& c = GetParam();
    Router router;
    router.add("GET", c.pattern, echo("r"));
    asio::io_context io;
    const Response response = run_coro(io, router.handle(request("GET", c.target)));
    if (c.matches) {
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(answer_json(response)["params"], c.params);
    } else {
        EXPECT_EQ(response.status, 404);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Router, RouteMatching,
    ::testing::Values(
        MatchCase{"Literal", "/api/personas", "/api/personas", true, Json::object()},
        MatchCase{"LiteralWithQuery", "/api/personas", "/api/personas?x=1", true, Json::object()},
        MatchCase{"TrailingSlashIsAnotherPath", "/api/personas", "/api/personas/", false, {}},
        MatchCase{"TwoParams", "/api/persona/{persona_id}/media/{filename}", "/api/persona/p1/media/a.mp3", true,
                  Json{{"filename", "a.mp3"}, {"persona_id", "p1"}}},
        MatchCase{"EncodedSlashStaysInOneSegment", "/media/{filename}", "/media/..%2Fconfig.json", true,
                  Json{{"filename", "../config.json"}}},
        MatchCase{"ParamNeverSpansSegments", "/media/{filename}", "/media/a/b", false, {}},
        MatchCase{"EmptySegmentIsNoParam", "/media/{filename}", "/media/", false, {}},
        MatchCase{"RestTakesSlashes", "/ui/{path...}", "/ui/js/app.js", true, Json{{"path", "js/app.js"}}},
        MatchCase{"RestMayBeEmpty", "/ui/{path...}", "/ui/", true, Json{{"path", ""}}},
        MatchCase{"RestIsDecoded", "/{path...}", "/persona/a%20b/inner", true, Json{{"path", "persona/a b/inner"}}},
        MatchCase{"RootOnly", "/", "/", true, Json::object()}, MatchCase{"RootIsNotAnyPath", "/", "/x", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Router, FirstMatchingRouteWins) {
    Router router;
    router.add("GET", "/ws/system", echo("system")).add("GET", "/ws/{persona_id}", echo("persona"));
    asio::io_context io;
    EXPECT_EQ(answer_json(run_coro(io, router.handle(request("GET", "/ws/system"))))["route"], "system");
    EXPECT_EQ(answer_json(run_coro(io, router.handle(request("GET", "/ws/p1"))))["route"], "persona");
}

TEST(Router, KnownPathWithAnotherMethodIs405AndCatchAllMakesEveryOtherMethod405) {
    Router router;
    router.add("POST", "/api/persona/{persona_id}/read", echo("read")).add("GET", "/{path...}", echo("page"));
    asio::io_context io;
    const Response wrong_method = run_coro(io, router.handle(request("DELETE", "/api/persona/p/read")));
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(answer_json(wrong_method), (Json{{"detail", "Method Not Allowed"}}));
    EXPECT_EQ(wrong_method.header("Allow"), "POST, GET");
    EXPECT_EQ(run_coro(io, router.handle(request("POST", "/api/does-not-exist"))).status, 405);
    EXPECT_EQ(answer_json(run_coro(io, router.handle(request("GET", "/api/does-not-exist"))))["route"], "page");
    EXPECT_EQ(answer_json(run_coro(io, router.handle(request("HEAD", "/anything"))))["route"], "page");
}

TEST(Router, WebSocketRoutesMatchInOrderAndFillParams) {
    Router router;
    router.websocket("/ws/system", {}).websocket("/ws/{persona_id}", {});
    Request system = request("GET", "/ws/system");
    Request persona = request("GET", "/ws/abc");
    Request other = request("GET", "/ws/a/b");
    EXPECT_TRUE(router.match_websocket(system));
    EXPECT_TRUE(system.params.empty());
    EXPECT_TRUE(router.match_websocket(persona));
    EXPECT_EQ(persona.param("persona_id"), "abc");
    EXPECT_FALSE(router.match_websocket(other));
}

class LastResort : public ::testing::Test {
protected:
    void SetUp() override {
        logger::default_media([this](const logger::LogMessage& message) { logged.push_back(message); });
    }
    void TearDown() override { logger::default_media({}); }
    std::vector<logger::LogMessage> logged;
};

asio::awaitable<Response> fail_with_model_error(Request) {
    throw ModelError("model said nonsense");
    co_return Response{};
}

TEST_F(LastResort, EscapingFailureIsAGeneric500WithTheDetailInOneLoggedTrace) {
    Router router;
    router.add("POST", "/api/persona/{persona_id}/boom", fail_with_model_error);
    asio::io_context io;
    const Response response = run_coro(io, router.handle(request("POST", "/api/persona/p/boom?x=1")));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(answer_json(response), (Json{{"detail", "Internal Server Error"}}));
    ASSERT_EQ(logged.size(), 1u);
    const logger::LogMessage& line = logged[0];
    EXPECT_EQ(line.title, "Unhandled exception");
    EXPECT_EQ(line.level, logger::Level::error);
    const Json context = line.context.storage();
    EXPECT_EQ(context["path"], "http://127.0.0.1:5000/api/persona/p/boom?x=1");
    EXPECT_EQ(context["method"], "POST");
    EXPECT_EQ(context["error"], "model said nonsense");
    EXPECT_EQ(context["type"], "ModelError");
    EXPECT_FALSE(context["trace"].get<std::string>().empty());
}

asio::awaitable<Response> cancelled_handler(Request) {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return Response{};
}

TEST_F(LastResort, CancellationPassesThroughUnlogged) {
    Router router;
    router.add("GET", "/slow", cancelled_handler);
    asio::io_context io;
    EXPECT_THROW(run_coro(io, router.handle(request("GET", "/slow"))), boost::system::system_error);
    EXPECT_TRUE(logged.empty());
}

TEST(Router, MultipartBodyIsParsedForTheHandlerAndAMalformedOneIs400) {
    Router router;
    router.add("POST", "/upload", [](Request r) -> asio::awaitable<Response> {
        const Part* file = r.part("file");
        co_return Response::json(200, Json{{"file", file ? file->data : ""}, {"name", file ? *file->filename : ""}});
    });
    asio::io_context io;
    Request upload =
        request("POST", "/upload", {{"Host", "127.0.0.1:5000"}, {"Content-Type", "multipart/form-data; boundary=XyZ"}});
    upload.body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n--XyZ--\r\n";
    EXPECT_EQ(answer_json(run_coro(io, router.handle(upload))), (Json{{"file", "hello"}, {"name", "a.txt"}}));
    upload.body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nhello";  // never closed
    const Response broken = run_coro(io, router.handle(upload));
    EXPECT_EQ(broken.status, 400);
}

TEST(Router, AfterHooksSeeTheRequestAndReshapeEveryAnswer) {
    Router router;
    router.add("GET", "/ui/{path...}", echo("ui"));
    router.after([](const Request& r, Response response) {
        response.set_header("X-Path", r.path);
        return response;
    });
    asio::io_context io;
    EXPECT_EQ(run_coro(io, router.handle(request("GET", "/ui/a%20b.js"))).header("X-Path"), "/ui/a b.js");
    EXPECT_EQ(run_coro(io, router.handle(request("GET", "/nothing"))).header("X-Path"), "/nothing");
}

}  // namespace
}  // namespace orvanta::web
