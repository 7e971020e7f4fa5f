#include "web/validation.hpp"

#include <gtest/gtest.h>

namespace orvanta::web {
namespace {

Request with_body(std::string body) {
    Request request;
    request.method = "POST";
    request.body = std::move(body);
    return request;
}

TEST(Validation, EveryInvalidFieldIsNamedWithItsLocationAndReason) {
    const Request request = with_body(R"({"thinking_model": 5, "thinking_url": null, "telegram_token": []})");
    Validation input = Validation::json_body(request);
    EXPECT_EQ(input.required_string("name"), "");
    EXPECT_EQ(input.required_string("thinking_model"), "");
    EXPECT_EQ(input.optional_string("thinking_url"), std::nullopt);
    EXPECT_EQ(input.optional_string("eye_model"), std::nullopt);
    EXPECT_EQ(input.optional_string("telegram_token"), std::nullopt);
    ASSERT_FALSE(input.ok());
    const Response response = input.response();
    EXPECT_EQ(response.status, 422);
    const Json detail = parse_json(response.body)["detail"];
    ASSERT_EQ(detail.size(), 3u);
    EXPECT_EQ(detail[0], (Json{{"type", "missing"}, {"loc", {"body", "name"}}, {"msg", "Field required"}}));
    EXPECT_EQ(detail[1]["loc"], (Json{"body", "thinking_model"}));
    EXPECT_EQ(detail[1]["type"], "string_type");
    EXPECT_EQ(detail[2]["loc"], (Json{"body", "telegram_token"}));
}

TEST(Validation, ValidBodyPassesAndUnknownKeysAreIgnored) {
    const Request request = with_body(R"({"name": "Ada", "thinking_model": "llama3", "extra": 1})");
    Validation input = Validation::json_body(request);
    EXPECT_EQ(input.required_string("name"), "Ada");
    EXPECT_EQ(input.required_string("thinking_model"), "llama3");
    EXPECT_TRUE(input.ok());
}

TEST(Validation, TextBeyondItsLengthIsAProblemNamingTheField) {
    const std::string at_limit(Validation::kMaxFieldLength, 'a');
    const std::string multibyte_at_limit = [] {
        std::string text;
        for (std::size_t i = 0; i < Validation::kMaxFieldLength; ++i) {
            text += "\xC3\xA9";  // one character, two bytes
        }
        return text;
    }();
    const Request request = with_body(Json{
        {"name", at_limit + "a"},
        {"thinking_model", multibyte_at_limit},
        {"thinking_url", at_limit},
        {"message",
         std::string(20000, 'm')}}.dump());
    Validation input = Validation::json_body(request);
    EXPECT_EQ(input.required_string("name"), "");
    EXPECT_EQ(input.required_string("thinking_model"), multibyte_at_limit);
    EXPECT_EQ(input.optional_string("thinking_url"), at_limit);
    EXPECT_EQ(input.required_string("message", Validation::kMaxTextLength).size(), 20000u);
    EXPECT_EQ(input.optional_string("message", 100), std::nullopt);
    const Json detail = parse_json(input.response().body)["detail"];
    ASSERT_EQ(detail.size(), 2u);
    EXPECT_EQ(detail[0], (Json{{"type", "string_too_long"},
                               {"loc", {"body", "name"}},
                               {"msg", "String should have at most 4096 characters"},
                               {"ctx", {{"max_length", 4096}}}}));
    EXPECT_EQ(detail[1]["loc"], (Json{"body", "message"}));
}

TEST(Validation, BodyThatIsNoObjectIsTheOneProblem) {
    for (const std::string body : {"", "{broken", "[1, 2]", "\"text\""}) {
        const Request request = with_body(body);
        Validation input = Validation::json_body(request);
        input.required_string("message");
        const Json detail = parse_json(input.response().body)["detail"];
        ASSERT_EQ(detail.size(), 1u) << body;
        EXPECT_EQ(detail[0]["loc"], Json::array({"body"})) << body;
    }
}

TEST(Validation, QueryAndFormInput) {
    Request request;
    request.query = {{"date", "2026-05-04"}};
    request.parts = {Part{.name = "caption", .data = "hi"}};
    Validation input = Validation::form(request);
    EXPECT_EQ(input.required_query("date"), "2026-05-04");
    EXPECT_EQ(input.required_query("limit"), "");
    EXPECT_EQ(input.required_part("audio"), nullptr);
    EXPECT_EQ(input.form_field("caption"), "hi");
    EXPECT_EQ(input.form_field("other", "fallback"), "fallback");
    const Json detail = parse_json(input.response().body)["detail"];
    ASSERT_EQ(detail.size(), 2u);
    EXPECT_EQ(detail[0]["loc"], (Json{"query", "limit"}));
    EXPECT_EQ(detail[1]["loc"], (Json{"body", "audio"}));
}

}  // namespace
}  // namespace orvanta::web
