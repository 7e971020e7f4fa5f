#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace orvanta {
namespace {

using testing::PrintTo;

struct MaskCase {
    const char* name;
    std::optional<std::string> secret;
    std::string masked;
};

class MaskSensitive : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSensitive, ShowsAThirdAtMostFourAtEachEnd) {
    EXPECT_EQ(mask_sensitive(GetParam().secret), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(Cases, MaskSensitive,
                         ::testing::Values(MaskCase{"thirty", "sk-ant-0123456789abcdefghijklm", "sk-a*jklm"},
                                           MaskCase{"six", "abcdef", "ab*ef"},
                                           MaskCase{"two", "ab", "*"},
                                           MaskCase{"three", "abc", "a*c"},
                                           MaskCase{"empty", "", ""},
                                           MaskCase{"missing", std::nullopt, ""},
                                           MaskCase{"multibyte_not_split", "\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc",
                                                    "\u00e4\u00f6*\u00f6\u00fc"}),
                         [](const auto& info) { return info.param.name; });

struct BracesCase {
    const char* name;
    std::string text;
    std::size_t start;
    std::optional<std::string> object;
};

class ExtractBraces : public ::testing::TestWithParam<BracesCase> {};

TEST_P(ExtractBraces, FindsTheFirstCompleteObject) {
    EXPECT_EQ(extract_braces(GetParam().text, GetParam().start), GetParam().object);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractBraces,
    ::testing::Values(
        BracesCase{"brace_inside_string", R"(before {"a": "}"} after)", 0, R"({"a": "}"})"},
        BracesCase{"no_brace", "just words", 0, std::nullopt},
        BracesCase{"skips_non_json", R"(set {x} then {"ok": true})", 0, R"({"ok": true})"},
        BracesCase{"nested", R"(x {"a": {"b": [1, {"c": 2}]}} y)", 0, R"({"a": {"b": [1, {"c": 2}]}})"},
        BracesCase{"unclosed", R"({"a": 1)", 0, std::nullopt},
        BracesCase{"start_position", R"({"a": 1} {"b": 2})", 1, R"({"b": 2})"},
        BracesCase{"escaped_quote", R"({"a": "say \"}\""})", 0, R"({"a": "say \"}\""})"},
        BracesCase{"start_past_end", "{}", 10, std::nullopt},
        BracesCase{"object_after_an_open_quote", R"(say "hi {"k": 1} please)", 0, R"({"k": 1})"},
        BracesCase{"many_unclosed_braces", std::string(40000, '{') + R"({"a": 1})", 0, R"({"a": 1})"},
        BracesCase{"nested_invalid_then_inner_valid", R"({x {"b": 2} y})", 0, R"({"b": 2})"}),
    [](const auto& info) { return info.param.name; });

TEST(StripTag, RemovesMultilineBlocksAndTrims) {
    EXPECT_EQ(strip_tag("<think>\nstep one\nstep two\n</think>\n\n  The answer.  ", "think"), "The answer.");
    EXPECT_EQ(strip_tag("a <think>x</think> b <think>y</think> c", "think"), "a  b  c");
    EXPECT_EQ(strip_tag("<think>never closed", "think"), "<think>never closed");
    EXPECT_EQ(strip_tag("", "think"), "");
}

TEST(FirstCharacters, CountsCodePointsAndNeverSplitsOne) {
    EXPECT_EQ(first_characters("h\u00e9llo \U0001F600!", 7), "h\u00e9llo \U0001F600");
    EXPECT_EQ(first_characters("abc", 10), "abc");
    EXPECT_EQ(first_characters("", 3), "");
}

TEST(ReplacementCharacters, ReplaceEachBadByteAndKeepGoodText) {
    EXPECT_EQ(with_replacement_characters("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(with_replacement_characters("a\xff" "b\xc3"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    EXPECT_EQ(code_point_count(with_replacement_characters("a\xff" "b")), 3u);
    EXPECT_EQ(code_point_count("h\u00e9\U0001F600"), 3u);
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

struct GivenName {
    const char* name;
    std::string given;
    std::string shown;
};

class DisplayFileName : public ::testing::TestWithParam<GivenName> {};

TEST_P(DisplayFileName, IsOneCleanBoundedName) {
    const std::string shown = display_file_name(GetParam().given);
    EXPECT_EQ(shown, GetParam().shown);
    EXPECT_LE(shown.size(), kDisplayNameBytes);
    EXPECT_FALSE(invalid_utf8_offset(shown));
}

INSTANTIATE_TEST_SUITE_P(
    Names, DisplayFileName,
    ::testing::Values(
        GivenName{"Plain", "notes.txt", "notes.txt"}, GivenName{"KeepsCase", "photo.JPG", "photo.JPG"},
        GivenName{"UnixPath", "../../etc/passwd", "passwd"}, GivenName{"AbsolutePath", "/abs/x.txt", "x.txt"},
        GivenName{"WindowsPath", "C:\\Users\\me\\a.pdf", "a.pdf"}, GivenName{"DotDot", "..", ""},
        GivenName{"Dot", ".", ""}, GivenName{"Directory", "dir/", ""}, GivenName{"Empty", "", ""},
        GivenName{"OnlySpaces", "   ", ""},
        GivenName{"ControlCharacters",
                  std::string("no\0t\x01"
                              "e\ns\x7f.\x1btxt",
                              14),
                  "notes.txt"},
        GivenName{"C1Controls",
                  "a\xc2\x85\xc2\x9b"
                  "b.md",
                  "ab.md"},
        GivenName{"BrokenUtf8", "caf\xc3.txt", "caf\xef\xbf\xbd.txt"},
        // 200 two-byte characters: with ".txt" kept, the cut at 251 bytes would split the 126th, so 125 remain.
        GivenName{"LongMultibyte", repeated("\xc3\xa9", 200) + ".txt", repeated("\xc3\xa9", 125) + ".txt"},
        GivenName{"LongWithoutExtension", repeated("\xc3\xa9", 200), repeated("\xc3\xa9", 127)}),
    [](const ::testing::TestParamInfo<GivenName>& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta
