// What the chat services send, read without a transport: which Telegram updates and Discord frames reach a persona,
// and what of them she gets. Input from outside may be any JSON; the readers answer none for what they cannot use.
#include "agents/chat_messages.hpp"

#include <gtest/gtest.h>

namespace orvanta::agents {
namespace {

Json json(std::string_view text) { return *parse_foreign_json(text); }

struct UpdateCase {
    const char* name;
    const char* update;
    const char* persona;
    std::optional<TelegramMessage> expected;
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class ReadUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(ReadUpdate, TakesOnlyMessagesMeantForHer) {
    const UpdateCase& c = GetParam();
    const std::optional<TelegramMessage> read = read_update(json(c.update), c.persona);
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
        EXPECT_EQ(read->chat, c.expected->chat);
        EXPECT_EQ(read->text, c.expected->text);
        EXPECT_EQ(read->command, c.expected->command);
        EXPECT_EQ(read->file_id, c.expected->file_id);
        EXPECT_EQ(read->default_extension, c.expected->default_extension);
        EXPECT_EQ(read->file_name, c.expected->file_name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadUpdate,
    ::testing::Values(
        UpdateCase{"private_text", R"({"message": {"chat": {"id": 5, "type": "private"}, "text": "hi"}})", "Ada",
                   TelegramMessage{.chat = "5", .text = "hi"}},
        UpdateCase{"command_cut_at_the_bot_name",
                   R"({"message": {"chat": {"id": 5}, "text": "/hello@ada_bot",
                       "entities": [{"type": "bot_command", "offset": 0, "length": 14}]}})",
                   "", TelegramMessage{.chat = "5", .text = "/hello@ada_bot", .command = "hello"}},
        UpdateCase{
            "largest_photo_with_caption",
            R"({"message": {"chat": {"id": 5}, "caption": "look", "photo": [{"file_id": "s"}, {"file_id": "L"}]}})", "",
            TelegramMessage{.chat = "5", .text = "look", .file_id = "L", .default_extension = "jpg"}},
        UpdateCase{"document_with_its_name",
                   R"({"message": {"chat": {"id": 5}, "document": {"file_id": "D", "file_name": "report.pdf"}}})", "",
                   TelegramMessage{.chat = "5", .file_id = "D", .default_extension = "bin", .file_name = "report.pdf"}},
        UpdateCase{"file_id_that_could_leave_the_folder",
                   R"({"message": {"chat": {"id": 5}, "document": {"file_id": "../x"}}})", "",
                   TelegramMessage{.chat = "5"}},
        UpdateCase{"group_message_naming_her", R"({"message": {"chat": {"id": -1, "type": "group"}, "text": "ADA?"}})",
                   "Ada", TelegramMessage{.chat = "-1", .text = "ADA?"}},
        UpdateCase{"group_message_for_others", R"({"message": {"chat": {"id": -1, "type": "group"}, "text": "hm"}})",
                   "Ada", std::nullopt},
        UpdateCase{"an_edit", R"({"edited_message": {"chat": {"id": 5}, "text": "hi"}})", "", std::nullopt},
        UpdateCase{"message_not_an_object", R"({"message": [1, 2]})", "", std::nullopt},
        UpdateCase{"update_not_an_object", R"("update")", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NextOffset, IsOnePastTheLastUsableId) {
    EXPECT_EQ(next_offset(json(R"([{"update_id": 3}, {"update_id": 9}])")), 10);
    for (const char* unusable : {R"([])", R"([{"update_id": "9"}])", R"([{"update_id": 3}, 7])", R"({"a": 1})",
                                 R"([{"update_id": 9223372036854775807}])"}) {
        EXPECT_EQ(next_offset(json(unusable)), std::nullopt) << unusable;
    }
}

TEST(ReadFrame, KeepsOpSequenceEventAndDataAndRefusesTheRest) {
    const std::optional<discord::Frame> frame = discord::read_frame(R"({"op": 9, "d": true, "s": null})");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->op, 9);
    EXPECT_EQ(frame->sequence, std::nullopt);
    EXPECT_EQ(frame->data, Json(true));
    for (const char* refused :
         {"", "not json", R"([1])", R"({"op": "0"})", R"({"op": -1})", R"({"op": 1e3})", R"({"op": 99999999999})"}) {
        EXPECT_FALSE(discord::read_frame(refused)) << refused;
    }
}

struct MessageCase {
    const char* name;
    const char* data;
    std::optional<discord::Message> expected;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class ReadMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ReadMessage, TakesPeoplesMessagesAndOnlySafeFiles) {
    const MessageCase& c = GetParam();
    const std::optional<discord::Message> read = discord::read_message(json(c.data), "1", "Ada");
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
        EXPECT_EQ(read->id, c.expected->id);
        EXPECT_EQ(read->channel, c.expected->channel);
        EXPECT_EQ(read->text, c.expected->text);
        ASSERT_EQ(read->attachment.has_value(), c.expected->attachment.has_value());
        if (read->attachment) {
            EXPECT_EQ(read->attachment->id, c.expected->attachment->id);
            EXPECT_EQ(read->attachment->url, c.expected->attachment->url);
            EXPECT_EQ(read->attachment->extension, c.expected->attachment->extension);
            EXPECT_EQ(read->attachment->name, c.expected->attachment->name);
        }
    }
}

discord::Attachment file(std::string id, std::string url, std::string extension, std::string name = "") {
    return discord::Attachment{
        .id = std::move(id), .url = std::move(url), .extension = std::move(extension), .name = std::move(name)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMessage,
    ::testing::Values(
        MessageCase{"direct_message", R"({"id": "10", "channel_id": "20", "content": "hi", "author": {"id": "7"}})",
                    discord::Message{.id = "10", .channel = "20", .text = "hi"}},
        MessageCase{"file_named_in_capitals",
                    R"({"id": "10", "channel_id": "20", "author": {"id": "7"},
                        "attachments": [{"id": "30", "url": "https://cdn/x.PNG", "filename": "x.PNG", "size": 5}]})",
                    discord::Message{
                        .id = "10", .channel = "20", .attachment = file("30", "https://cdn/x.PNG", "png", "x.PNG")}},
        MessageCase{
            "file_without_extension_or_with_a_bad_one",
            R"({"id": "10", "channel_id": "20", "author": {"id": "7"},
                        "attachments": [{"id": "30", "url": "http://cdn/x", "filename": "x.a/b"}]})",
            discord::Message{.id = "10", .channel = "20", .attachment = file("30", "http://cdn/x", "bin", "x.a/b")}},
        MessageCase{"files_that_cannot_be_fetched_safely",
                    R"({"id": "10", "channel_id": "20", "author": {"id": "7"},
                        "attachments": [{"id": "../30", "url": "https://cdn/x.png"}]})",
                    discord::Message{.id = "10", .channel = "20"}},
        MessageCase{"file_too_large",
                    R"({"id": "10", "channel_id": "20", "author": {"id": "7"},
                        "attachments": [{"id": "30", "url": "https://cdn/x.png", "size": 999999999999}]})",
                    discord::Message{.id = "10", .channel = "20"}},
        MessageCase{"file_entry_not_an_object",
                    R"({"id": "10", "channel_id": "20", "author": {"id": "7"}, "attachments": ["x"]})",
                    discord::Message{.id = "10", .channel = "20"}},
        MessageCase{"a_bot", R"({"id": "10", "channel_id": "20", "author": {"id": "8", "bot": true}})", std::nullopt},
        MessageCase{"her_own_bot", R"({"id": "10", "channel_id": "20", "author": {"id": "1"}})", std::nullopt},
        MessageCase{"bot_flag_that_is_not_a_flag",
                    R"({"id": "10", "channel_id": "20", "content": "x", "author": {"id": "7", "bot": "yes"}})",
                    discord::Message{.id = "10", .channel = "20", .text = "x"}},
        MessageCase{"guild_message_for_others",
                    R"({"id": "10", "channel_id": "20", "guild_id": "3", "content": "hm", "author": {"id": "7"}})",
                    std::nullopt},
        MessageCase{"no_channel", R"({"id": "10", "content": "hi", "author": {"id": "7"}})", std::nullopt},
        // Ids go into REST routes and are compared as snowflakes.
        MessageCase{"id_not_a_string", R"({"id": 10, "channel_id": "20", "content": "hi", "author": {"id": "7"}})",
                    std::nullopt},
        MessageCase{"channel_not_a_snowflake",
                    R"({"id": "10", "channel_id": "20/../../users", "content": "hi", "author": {"id": "7"}})",
                    std::nullopt},
        MessageCase{"id_with_a_leading_zero",
                    R"({"id": "010", "channel_id": "20", "content": "hi", "author": {"id": "7"}})", std::nullopt},
        MessageCase{"data_not_an_object", R"("MESSAGE_CREATE")", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Snowflakes, LaterComparesByValueNotByText) {
    EXPECT_TRUE(discord::later("10", "9"));
    EXPECT_TRUE(discord::later("1300000000000000000", "999999999999999999"));
    EXPECT_FALSE(discord::later("9", "10"));
    EXPECT_FALSE(discord::later("42", "42"));
}

TEST(ReadHistory, HandsOverTheMessagesOldestFirstWithTheNewestId) {
    const std::optional<discord::HistoryPage> page = discord::read_history(json(
        R"([{"id": "100", "content": "c"}, {"id": "10", "content": "b"}, "junk", {"id": 11}, {"id": "9", "content": "a"}])"));
    ASSERT_TRUE(page);
    std::vector<std::string> contents;
    for (const Json& message : page->messages) {
        contents.push_back(message["content"]);
    }
    EXPECT_EQ(contents, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(page->newest, "100");
    EXPECT_EQ(page->entries, 5u);
    for (const char* refused : {R"({"messages": []})", R"("[]")", "null"}) {
        EXPECT_FALSE(discord::read_history(json(refused))) << refused;
    }
    EXPECT_EQ(discord::read_history(json("[]"))->newest, "");
}

}  // namespace
}  // namespace orvanta::agents
