#include "runtime/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta {
namespace {

struct LineCase {
    const char* name;
    Json value;
    std::string line;
};

class OneLineForm : public ::testing::TestWithParam<LineCase> {};

TEST_P(OneLineForm, WritesTheConvention) { EXPECT_EQ(to_line(GetParam().value), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OneLineForm,
    ::testing::Values(
        LineCase{"separators", Json{{"a", 1}, {"b", Json::array({true, nullptr})}}, R"({"a": 1, "b": [true, null]})"},
        LineCase{"empty_containers", Json{{"o", Json::object()}, {"l", Json::array()}}, R"({"o": {}, "l": []})"},
        LineCase{"key_order_kept", Json{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})"},
        LineCase{"latin_escaped", Json("caf\u00e9"), R"("caf\u00e9")"},
        LineCase{"beyond_basic_plane_is_surrogate_pair", Json("\U0001F600"), R"("\ud83d\ude00")"},
        LineCase{"controls", Json("a\nb\t\"c\"\\\x01"), R"("a\nb\t\"c\"\\\u0001")"},
        LineCase{"invalid_utf8_replaced", Json(std::string("a\xff\xc3")), R"("a\ufffd\ufffd")"},
        LineCase{"overlong_utf8_replaced", Json(std::string("\xc0\xaf")), R"("\ufffd\ufffd")"},
        LineCase{"encoded_surrogate_replaced", Json(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")"},
        LineCase{"numbers", Json::array({-3, 18446744073709551615ULL, 0.5, 1e-05}),
                 "[-3, 18446744073709551615, 0.5, 1e-05]"},
        LineCase{"empty_string", Json(""), R"("")"}),
    [](const auto& info) { return info.param.name; });

TEST(WholeFileForm, IndentsByTwoAndEscapes) {
    const Json value = {{"messages", Json::array({Json{{"content", "\u00fc"}}})}, {"empty", Json::array()}};
    EXPECT_EQ(to_pretty(value),
              "{\n  \"messages\": [\n    {\n      \"content\": \"\\u00fc\"\n    }\n  ],\n  \"empty\": []\n}");
}

TEST(WholeFileForm, WrittenInPiecesJoinsToTheSameText) {
    Json messages = Json::array();
    for (int i = 0; i < 300; ++i) {
        messages.push_back({{"content", "message " + std::to_string(i) + " \u00e9t\u00e9"}, {"n", i}});
    }
    const Json value = {{"messages", messages}, {"context", nullptr}, {"archive", Json::array()}};
    for (const std::size_t piece : {std::size_t(1), std::size_t(100), std::size_t(64 * 1024)}) {
        std::string joined;
        std::size_t pieces = 0;
        write_pretty(
            value,
            [&](std::string_view text) {
                joined += text;
                ++pieces;
            },
            piece);
        EXPECT_EQ(joined, to_pretty(value)) << piece;
        EXPECT_GT(pieces, piece < 1000 ? 100u : 0u) << piece;  // small pieces really are handed on early
    }
}

// A cache is used only where it fits: the wrong depth, a count that differs from the array's or an array outside the
// value leaves the text exactly as serialising it would; a fitting cache is copied in (a marker shows it was used).
TEST(WholeFileForm, CachedElementTextsAreUsedOnlyWhereTheyFit) {
    const Json value = Json::array({Json{{"messages", Json::array({Json{{"n", 1}, {"tags", Json::array({"a"})}},
                                                                   Json{{"n", 2}, {"tags", Json::array()}}})},
                                         {"archive", Json::array({Json::array({3}), Json::array({4})})}}});
    const Json& messages = value[0]["messages"];
    std::vector<std::string> texts;
    for (const Json& message : messages) {
        texts.push_back(to_pretty(message, 3));
    }
    const auto written = [&](const PrettyCache& cache) {
        std::string joined;
        write_pretty(
            value, [&](std::string_view text) { joined += text; }, cache);
        return joined;
    };
    EXPECT_EQ(written(PrettyCache{.array = &messages, .depth = 3, .elements = texts}), to_pretty(value));

    std::vector<std::string> marked = texts;
    marked[1].replace(marked[1].find("2"), 1, "22");
    EXPECT_EQ(
        written(PrettyCache{.array = &messages, .depth = 3, .elements = marked}),
        to_pretty(Json::array({Json{{"messages", Json::array({messages[0], Json{{"n", 22}, {"tags", Json::array()}}})},
                                    {"archive", value[0]["archive"]}}})));

    const std::vector<std::string> one(texts.begin(), texts.begin() + 1);
    const Json equal_elsewhere = messages;  // an equal array, but not the one inside the value
    for (const PrettyCache& misfit : {PrettyCache{.array = &messages, .depth = 2, .elements = marked},
                                      PrettyCache{.array = &messages, .depth = 3, .elements = one},
                                      PrettyCache{.array = &equal_elsewhere, .depth = 3, .elements = marked}}) {
        EXPECT_EQ(written(misfit), to_pretty(value));
    }
}

TEST(OneLineForm, RoundTripsThroughTheParser) {
    const Json value = {{"text", "\u65e5\u672c \U0001F600 \"q\""}, {"n", 1.25}, {"nested", {{"k", Json::array({1})}}}};
    EXPECT_EQ(parse_json(to_line(value)), value);
    EXPECT_EQ(parse_json(to_pretty(value)), value);
}

TEST(OneLineForm, HugeLineStaysOneLine) {
    const std::string big(1 << 20, 'x');
    const std::string line = to_line(Json{{"big", big + "\n"}});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.size(), big.size() + 13);
}

TEST(ParseJson, RejectsMalformedText) {
    EXPECT_THROW(parse_json("{\"a\": "), Json::parse_error);
    EXPECT_THROW(parse_json(""), Json::parse_error);
}

// Both forms share one writer; the whole-file one is left out here only because its indentation grows with the
// square of the depth.
TEST(OneLineForm, WritesAnyDepthWithoutExhaustingTheStack) {
    constexpr int kDepth = 200000;
    Json deep = Json::object();
    Json* inner = &deep;
    for (int i = 0; i < kDepth; ++i) {
        inner = &((*inner)["k"] = Json::array({1, Json::object()}))[1];
    }
    const std::string line = to_line(deep);
    EXPECT_EQ(line.size(), std::size_t(kDepth) * std::string(R"({"k": [1, )").size() + 2 + std::size_t(kDepth) * 2);
    EXPECT_TRUE(line.starts_with(R"({"k": [1, {"k": [1, )"));
    std::string closing = "{}";
    for (int i = 0; i < kDepth; ++i) {
        closing += "]}";
    }
    EXPECT_TRUE(line.ends_with(closing));
}

TEST(ForeignJson, NestingBeyondTheLimitIsRefusedStringsAside) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_foreign_json(nested(kMaxForeignJsonDepth)));
    EXPECT_FALSE(parse_foreign_json(nested(kMaxForeignJsonDepth + 1)));
    EXPECT_FALSE(parse_foreign_json(nested(50000)));
    EXPECT_FALSE(parse_foreign_json("{\"a\": "));
    const std::string brackets_in_text = "{\"a\": \"" + std::string(1000, '[') + "\\\"{\"}";
    EXPECT_EQ(parse_foreign_json(brackets_in_text), (Json{{"a", std::string(1000, '[') + "\"{"}}));
}

}  // namespace
}  // namespace orvanta
