#include "models/conversation.hpp"

#include <gtest/gtest.h>

namespace orvanta::models {
namespace {

TEST(BuildConversation, LeavesOutEmptyPromptsAndEndsWithTheQuestion) {
    const std::vector<Prompt> prompts{
        Prompt{.role = "system", .content = "You are Ada.", .cache_point = true},
        Prompt{.role = "user", .content = "", .cache_point = true},
        Prompt{.role = "user", .content = Json::array(), .cache_point = false},
        Prompt{.role = "assistant", .content = nullptr, .cache_point = false},
        Prompt{.role = "user", .content = Json::array({{{"type", "text"}, {"text", "look"}}}), .cache_point = false},
    };
    const Json messages = build_conversation(prompts, "What now?");
    EXPECT_EQ(to_line(messages),
              to_line(Json::parse(R"([{"role": "system", "content": "You are Ada.", "cache_point": true},
                                      {"role": "user", "content": [{"type": "text", "text": "look"}]},
                                      {"role": "user", "content": "What now?"}])")));
}

// A user message carrying one block of every kind, after a cached system prompt.
Json mixed_conversation() {
    return Json::parse(R"([
        {"role": "system", "content": "You are Ada.", "cache_point": true},
        {"role": "user", "content": [
            {"type": "text", "text": "Look at this"},
            {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "PNG"}},
            {"type": "image", "source": {"type": "base64", "data": "JPG"}},
            {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": ""}},
            {"type": "audio", "source": {"type": "base64", "media_type": "audio/ogg", "data": "OGG"}},
            {"type": "audio", "source": {"type": "base64", "data": "WAV"}},
            {"type": "document", "source": {"type": "base64", "media_type": "application/pdf", "data": "PDF"}},
            {"type": "text", "text": "and listen"}
        ], "cache_point": true},
        {"role": "user", "content": "What now?"}
    ])");
}

constexpr const char* kLookText = R"({"type": "text", "text": "Look at this"})";
constexpr const char* kPngUrl = R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,PNG"}})";
constexpr const char* kJpgUrl = R"({"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,JPG"}})";
constexpr const char* kEmptyPngUrl = R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,"}})";

struct PrepareCase {
    const char* name;
    AdapterKind kind;
    Purpose purpose;
    std::string expected;
};

class Prepare : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, RewritesTheConversationForTheAdapter) {
    const PrepareCase& c = GetParam();
    EXPECT_EQ(to_line(prepare_conversation(mixed_conversation(), c.kind, c.purpose)), to_line(Json::parse(c.expected)));
}

std::string blocks(std::initializer_list<std::string> items) {
    std::string out = "[";
    for (const std::string& item : items) {
        out += (out.size() > 1 ? ", " : "") + item;
    }
    return out + "]";
}

std::string conversation(const std::string& system_extra, const std::string& user_content, const std::string& extra) {
    return R"([{"role": "system", "content": "You are Ada.")" + system_extra + R"(}, {"role": "user", "content": )" +
           user_content + extra + R"(}, {"role": "user", "content": "What now?"}])";
}

const std::string kOgg = R"({"type": "audio", "source": {"type": "base64", "media_type": "audio/ogg", "data": "OGG"}})";
const std::string kWav = R"({"type": "audio", "source": {"type": "base64", "data": "WAV"}})";
const std::string kPdf =
    R"({"type": "document", "source": {"type": "base64", "media_type": "application/pdf", "data": "PDF"}})";
const std::string kPng = R"({"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "PNG"}})";
const std::string kJpg = R"({"type": "image", "source": {"type": "base64", "data": "JPG"}})";
const std::string kEmptyPng =
    R"({"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": ""}})";
const std::string kListen = R"({"type": "text", "text": "and listen"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, Prepare,
    ::testing::Values(
        PrepareCase{"ollama_flattens_text_and_collects_images", AdapterKind::ollama, Purpose::chat,
                    conversation("", R"("Look at this\nand listen")", R"(, "images": ["PNG", "JPG"])")},
        PrepareCase{"ollama_same_for_tool", AdapterKind::ollama, Purpose::tool,
                    conversation("", R"("Look at this\nand listen")", R"(, "images": ["PNG", "JPG"])")},
        PrepareCase{
            "anthropic_chat_marks_cache_and_drops_audio", AdapterKind::anthropic, Purpose::chat,
            conversation(R"(, "cache_control": "ephemeral")", blocks({kLookText, kPng, kJpg, kEmptyPng, kPdf, kListen}),
                         R"(, "cache_control": "ephemeral")")},
        PrepareCase{"anthropic_tool_keeps_audio", AdapterKind::anthropic, Purpose::tool,
                    conversation(R"(, "cache_control": "ephemeral")",
                                 blocks({kLookText, kPng, kJpg, kEmptyPng, kOgg, kWav, kPdf, kListen}),
                                 R"(, "cache_control": "ephemeral")")},
        PrepareCase{"xai_chat_rewrites_images_and_drops_audio", AdapterKind::xai, Purpose::chat,
                    conversation("", blocks({kLookText, kPngUrl, kJpgUrl, kEmptyPngUrl, kPdf, kListen}), "")},
        PrepareCase{
            "xai_tool_rewrites_images_only", AdapterKind::xai, Purpose::tool,
            conversation("", blocks({kLookText, kPngUrl, kJpgUrl, kEmptyPngUrl, kOgg, kWav, kPdf, kListen}), "")},
        PrepareCase{"gemini_passes_blocks_unchanged", AdapterKind::gemini, Purpose::chat,
                    conversation("", blocks({kLookText, kPng, kJpg, kEmptyPng, kOgg, kWav, kPdf, kListen}), "")},
        PrepareCase{"openai_chat_rewrites_every_media_block", AdapterKind::openai, Purpose::chat,
                    conversation("",
                                 blocks({kLookText, kPngUrl, kJpgUrl, kEmptyPngUrl,
                                         R"({"type": "input_audio", "input_audio": {"data": "OGG", "format": "ogg"}})",
                                         R"({"type": "input_audio", "input_audio": {"data": "WAV", "format": "wav"}})",
                                         R"({"type": "file", "file": {"filename": "document.pdf",
                                             "file_data": "data:application/pdf;base64,PDF"}})",
                                         kListen}),
                                 "")},
        PrepareCase{
            "openai_tool_rewrites_images_only", AdapterKind::openai, Purpose::tool,
            conversation("", blocks({kLookText, kPngUrl, kJpgUrl, kEmptyPngUrl, kOgg, kWav, kPdf, kListen}), "")}),
    [](const auto& info) { return info.param.name; });

TEST(Prepare, OllamaSetsNoImagesWithoutImageData) {
    const Json messages = Json::parse(R"([{"role": "user", "content": [
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": ""}},
        {"type": "document", "source": {"type": "base64", "media_type": "application/pdf", "data": "PDF"}}]}])");
    EXPECT_EQ(to_line(prepare_conversation(messages, AdapterKind::ollama, Purpose::chat)),
              R"([{"role": "user", "content": ""}])");
}

TEST(Prepare, DocumentWithoutMediaTypeDefaultsToPdf) {
    const Json messages =
        Json::parse(R"([{"role": "user", "content": [{"type": "document", "source": {"data": "PDF"}}]}])");
    EXPECT_EQ(prepare_conversation(messages, AdapterKind::openai, Purpose::chat)[0]["content"][0]["file"]["file_data"],
              "data:application/pdf;base64,PDF");
}

}  // namespace
}  // namespace orvanta::models
