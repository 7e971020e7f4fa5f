// What realize hands an organ with its own provider: the media block each kind of file becomes, and the organ's
// identity. An in-process adapter stands in for the provider and keeps every request it receives.
#include <gtest/gtest.h>

#include "mind/cognition_fixture.hpp"
#include "models/adapter.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::CognitionTest;

class RecordingProvider : public models::ProviderAdapter {
public:
    asio::awaitable<void> chat(models::ChatRequest request, models::ChunkSink on_chunk) override {
        requests.push_back(request);
        on_chunk("perceived");
        co_return;
    }
    asio::awaitable<void> chat_json(models::ChatRequest request, models::ChunkSink on_chunk) override {
        return chat(std::move(request), std::move(on_chunk));
    }
    asio::awaitable<void> verify_key(std::string, std::string) override { co_return; }

    std::vector<models::ChatRequest> requests;
};

struct MediaCase {
    std::string name;
    std::string file;
    std::string media_type;  // what the request names for the file
    std::string tool;
};

class RealizeMedia : public CognitionTest, public ::testing::WithParamInterface<MediaCase> {
protected:
    void SetUp() override {
        CognitionTest::SetUp();
        previous_ = models::install_adapter(models::AdapterKind::openai, provider);
        const Model organ{.name = "senses", .provider = "openai", .api_key = "sk-test", .url = "http://127.0.0.1:9"};
        persona->eye = organ;
        persona->ear = organ;
        persona->researcher = organ;
    }
    void TearDown() override {
        models::install_adapter(models::AdapterKind::openai, previous_);
        CognitionTest::TearDown();
    }

    std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();

private:
    std::shared_ptr<models::ProviderAdapter> previous_;
};

TEST_P(RealizeMedia, TheOrganReceivesTheFileAsItsKindOfBlock) {
    const fs::path file = workspace / GetParam().file;
    testing::spit(file, "bytes of the file");
    memory->remember(std::make_shared<Message>(
        MessageFields{.content = "", .media = Media{.source = file.string(), .question = "What is it?"}}));

    EXPECT_EQ(run(&Cognition::realize), Json::array());

    ASSERT_EQ(provider->requests.size(), 1u);
    const std::string sent = to_line(provider->requests[0].messages);
    EXPECT_NE(sent.find(GetParam().media_type), std::string::npos) << sent;
    EXPECT_NE(sent.find("What is it?"), std::string::npos);
    EXPECT_EQ(provider->requests[0].model, "senses");
    const auto report = message_at<ToolResult>(1);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->tool, GetParam().tool);
    EXPECT_EQ(report->result, "perceived");  // a question of its own: no "File:" heading
    EXPECT_FALSE(report->profound);
    // A capture with no words renders an empty content line before its source.
    const std::string prompt = message_at(0)->prompt->content.get<std::string>();
    EXPECT_NE(prompt.find("\n\nSource at: " + file.string() + "\n\n"), std::string::npos) << prompt;
    EXPECT_TRUE(engine.requests().empty());  // the thinking model was not asked
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RealizeMedia,
    ::testing::Values(MediaCase{"GifIsSentAsJpeg", "anim.gif", "data:image/jpeg;base64,", "look_at"},
                      MediaCase{"PngKeepsItsType", "shot.PNG", "data:image/png;base64,", "look_at"},
                      MediaCase{"NoExtensionIsAnImage", "blob", "data:image/jpeg;base64,", "look_at"},
                      MediaCase{"OggIsAudio", "voice.ogg", "\"format\": \"ogg\"", "listen_to"},
                      MediaCase{"MarkdownIsReadAsText", "notes.md", "Document `notes.md` (17 chars):", "research_into"}),
    [](const ::testing::TestParamInfo<MediaCase>& info) { return info.param.name; });

// A file that is there but cannot be read is reported to her as a failed look, not a step that throws and loses it.
TEST_F(RealizeMedia, AnUnreadableFileIsAnErrorReport) {
    // A regular file whose read fails for every user, root included: reading this process's memory at offset 0.
    const std::string unreadable = "/proc/self/mem";
    memory->remember(std::make_shared<Message>(MessageFields{.content = "", .media = Media{.source = unreadable}}));

    EXPECT_EQ(run(&Cognition::realize), Json::array());

    EXPECT_TRUE(provider->requests.empty());
    const auto report = message_at<ToolResult>(1);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->tool, "look_at");
    EXPECT_EQ(report->status, "error");
    EXPECT_TRUE(report->result.starts_with("your eye couldn't take this in: ")) << report->result;
    EXPECT_NE(report->result.find("The image is still at /proc/self/mem"), std::string::npos) << report->result;
}

}  // namespace
}  // namespace orvanta
