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
// value leaves the text exactly as serialising it would; a fitting cache is handed on as it stands (a marker shows it
// was used).
TEST(WholeFileForm, CachedElementTextsAreUsedOnlyWhereTheyFit) {
    const Json value = Json::array({Json{{"messages", Json::array({Json{{"n", 1}, {"tags", Json::array({"a"})}},
                                                                   Json{{"n", 2}, {"tags", Json::array()}}})},
                                         {"archive", Json::array({Json::array({3}), Json::array({4})})}}});
    const Json& messages = value[0]["messages"];
    PrettyElements texts(3);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        texts.set(i, messages[i]);
    }
    const auto written = [&](const PrettyCache& cache) {
        std::string joined;
        write_pretty(
            value, [&](std::string_view text) { joined += text; }, cache);
        return joined;
    };
    EXPECT_EQ(written(texts.cache(messages)), to_pretty(value));

    PrettyElements marked = texts;
    marked.set(1, Json{{"n", 22}, {"tags", Json::array()}});
    EXPECT_EQ(
        written(marked.cache(messages)),
        to_pretty(Json::array({Json{{"messages", Json::array({messages[0], Json{{"n", 22}, {"tags", Json::array()}}})},
                                    {"archive", value[0]["archive"]}}})));

    PrettyCache wrong_depth = marked.cache(messages);
    wrong_depth.depth = 2;
    PrettyCache wrong_count = marked.cache(messages);
    wrong_count.count = 1;
    const Json equal_elsewhere = messages;  // an equal array, but not the one inside the value
    for (const PrettyCache& misfit : {wrong_depth, wrong_count, marked.cache(equal_elsewhere)}) {
        EXPECT_EQ(written(misfit), to_pretty(value));
    }
}

// The kept text follows every kind of change to the array it stands for: appends, a change of the first, a middle
// and the last element (longer and shorter than before), and cutting the array short, down to nothing.
TEST(WholeFileForm, KeptElementTextsFollowEveryChange) {
    Json value = Json::array({Json{{"messages", Json::array()}}});
    Json& messages = value[0]["messages"];
    PrettyElements texts(3);
    const auto check = [&](const char* step) {
        std::string joined;
        write_pretty(
            value, [&](std::string_view text) { joined += text; }, texts.cache(messages));
        EXPECT_EQ(joined, to_pretty(value)) << step;
    };
    const auto set = [&](std::size_t index, Json element) {
        texts.set(index, element);
        if (index == messages.size()) {
            messages.push_back(std::move(element));
        } else {
            messages[index] = std::move(element);
        }
    };
    for (int n = 0; n < 5; ++n) {
        set(static_cast<std::size_t>(n), Json{{"n", n}, {"text", std::string(static_cast<std::size_t>(n), 'x')}});
    }
    check("appended");
    set(0, Json{{"first", Json::array({1, 2, 3})}});
    check("first changed");
    set(2, "short");
    check("middle made shorter");
    set(3, Json{{"longer", std::string(200, 'y')}, {"nested", Json{{"k", "\u65e5"}}}});
    check("middle made longer");
    set(4, Json::array());
    check("last changed");
    texts.truncate(2);
    while (messages.size() > 2) {
        messages.erase(messages.size() - 1);
    }
    check("cut short");
    set(2, "appended after a cut");
    check("appended after a cut");
    texts.truncate(0);
    messages = Json::array();
    check("emptied");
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
