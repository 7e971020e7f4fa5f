// Reading other assistants' exports: Claude's chat_messages and ChatGPT's mapping of nodes, into conversations of
// user and assistant lines; anything that is not such an export fails as a whole.
#include "models/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/errors.hpp"

namespace orvanta::models {
namespace {

using Conversations = std::vector<HistoryConversation>;

struct ReadCase {
    const char* name;
    const char* source;
    std::string data;
    Conversations expected;
};

class ReadsExport : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadsExport, IntoConversations) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(read_external_history(c.data, c.source), c.expected);
    EXPECT_EQ(check_external_history(c.data, c.source), c.expected.size());
}

HistoryMessage user(std::string text) { return {"user", std::move(text)}; }
HistoryMessage assistant(std::string text) { return {"assistant", std::move(text)}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadsExport,
    ::testing::Values(
        ReadCase{"ClaudeSendersAndMissingText",
                 "claude",
                 R"([{"uuid": "c1", "chat_messages": [
                      {"sender": "human", "text": "Hi, I am Ana."},
                      {"sender": "assistant", "text": "Hello Ana!"},
                      {"sender": "system", "text": "ignored"},
                      {"text": "no sender"},
                      {"sender": null, "text": "null sender"},
                      {"sender": "assistant"}]}])",
                 {{user("Hi, I am Ana."), assistant("Hello Ana!"), assistant("")}}},
        ReadCase{"ClaudeOnlyOtherSendersGiveNothing",
                 "claude",
                 R"([{"chat_messages": [{"sender": "bot", "text": "x"}]}, {"name": "no messages"}])",
                 {}},
        ReadCase{"ClaudeEmptyConversationsLeftOutOthersInOrder",
                 "claude",
                 R"([{"chat_messages": [{"sender": "human", "text": "first"}]},
                     {"chat_messages": []},
                     {"chat_messages": [{"sender": "human", "text": "second"}]}])",
                 {{user("first")}, {user("second")}}},
        ReadCase{"TextWithBracketsQuotesAndUnicode",
                 "claude",
                 R"([{"chat_messages": [{"sender": "human", "text": "a } ] \" { [ \\ \u00e9 \u2014 日本"}]}])",
                 {{user("a } ] \" { [ \\ \xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC")}}},
        ReadCase{"ChatGptNodesInFileOrder",
                 "chatgpt",
                 R"([{"title": "t", "mapping": {
                      "zz": {"id": "zz", "message": null, "children": ["b"]},
                      "b": {"message": {"author": {"role": "system"}, "content": {"parts": ["be nice"]}}},
                      "a": {"message": {"author": {"role": "user"}, "content": {"content_type": "text", "parts": ["Two", "parts"]}}},
                      "c": {"message": {"author": {"role": "tool"}, "content": {"parts": [{"asset_pointer": "file-1"}]}}},
                      "d": {"message": {"author": {"role": "assistant"}, "content": {"parts": []}}},
                      "e": {"message": {"author": {"role": "assistant"}, "content": null}},
                      "f": {},
                      "g": {"message": {"author": {"role": "assistant"}, "content": {"parts": ["Answer"]}}}}}])",
                 {{user("Two parts"), assistant("Answer")}}},
        ReadCase{"ChatGptWithoutMappingGivesNothing", "chatgpt", R"([{"title": "empty"}, {"mapping": {}}])", {}},
        ReadCase{"AnyOtherSourceIsChatGpt",
                 "",
                 R"([{"mapping": {"a": {"message": {"author": {"role": "user"},
                  "content": {"parts": ["hi"]}}}}, "chat_messages": [{"sender": "human", "text": "not read"}]}])",
                 {{user("hi")}}},
        ReadCase{"SourceNameIsExact", "Claude", R"([{"chat_messages": [{"sender": "human", "text": "x"}]}])", {}},
        ReadCase{"EmptyArrayWithSpaceAndByteOrderMark", "claude", "\xEF\xBB\xBF \n[ \t]\n", {}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

struct RefusedCase {
    const char* name;
    const char* source;
    std::string data;
};

class RefusesExport : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusesExport, AsAWhole) {
    const RefusedCase& c = GetParam();
    try {
        read_external_history(c.data, c.source);
        FAIL() << "read";
    } catch (const ModelError& error) {
        EXPECT_EQ(std::string(error.what()), "Could not parse external data");
    }
    EXPECT_THROW(check_external_history(c.data, c.source), ModelError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusesExport,
    ::testing::Values(
        RefusedCase{"NotJson", "claude", "Dear diary, today I talked to a robot."},
        RefusedCase{"EmptyText", "chatgpt", ""}, RefusedCase{"TopLevelObject", "claude", R"({"chat_messages": []})"},
        RefusedCase{"ArrayOfNumbers", "chatgpt", "[1, 2]"},
        RefusedCase{"ObjectThenString", "claude", R"([{"chat_messages": []}, "x"])"},
        RefusedCase{"CutOff", "claude", R"([{"chat_messages": [{"sender": "human", "text": "hi"})"},
        RefusedCase{"CutAfterElement", "claude", R"([{"chat_messages": []})"},
        RefusedCase{"MissingComma", "claude", "[{} {}]"}, RefusedCase{"TrailingComma", "claude", "[{},]"},
        RefusedCase{"GarbageAfterArray", "claude", "[] []"},
        RefusedCase{"MismatchedBrackets", "claude", R"([{"chat_messages": [}]])"},
        RefusedCase{"BadJsonInsideElement", "chatgpt", R"([{"mapping": {"a": nope}}])"},
        RefusedCase{"InvalidUtf8InText", "claude",
                    "[{\"chat_messages\": [{\"sender\": \"human\", \"text\": \"\xFF\"}]}]"},
        RefusedCase{"ChatMessagesNotAList", "claude", R"([{"chat_messages": {"sender": "human"}}])"},
        RefusedCase{"TextNotText", "claude", R"([{"chat_messages": [{"sender": "human", "text": 5}]}])"},
        RefusedCase{"ImagePartOfUser", "chatgpt",
                    R"([{"mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts":
                       ["look", {"content_type": "image_asset_pointer"}]}}}}}])"},
        RefusedCase{"KeptNodeWithoutRole", "chatgpt",
                    R"([{"mapping": {"a": {"message": {"author": {}, "content": {"parts": ["hi"]}}}}}])"},
        RefusedCase{"LaterConversationBroken", "chatgpt",
                    R"([{"mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": ["ok"]}}}}},
                        {"mapping": {"b": {"message": {"content": {"parts": ["no author"]}}}}}])"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(HistoryReader, HandsOutEachConversationBeforeReadingTheNext) {
    const std::string data = R"([{"chat_messages": [{"sender": "human", "text": "one"}]}, {"chat_messages": [)";
    HistoryReader reader(data, "claude");
    EXPECT_EQ(reader.next(), HistoryConversation{user("one")});
    EXPECT_THROW(reader.next(), ModelError);
}

TEST(HistoryReader, ReadsAHundredThousandConversations) {
    std::string data = "[";
    constexpr std::size_t kCount = 100000;
    for (std::size_t i = 0; i < kCount; ++i) {
        data += i == 0 ? "" : ",";
        data += R"({"chat_messages": [{"sender": "human", "text": "message )" + std::to_string(i) + R"("}]})";
    }
    data += "]";
    EXPECT_EQ(check_external_history(data, "claude"), kCount);
    HistoryReader reader(data, "claude");
    std::size_t seen = 0;
    std::optional<HistoryConversation> last;
    while (auto conversation = reader.next()) {
        last = std::move(conversation);
        ++seen;
    }
    EXPECT_EQ(seen, kCount);
    EXPECT_EQ(last, HistoryConversation{user("message 99999")});
}

}  // namespace
}  // namespace orvanta::models
