#include "web/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_dir.hpp"

namespace orvanta::web {
namespace {

namespace fs = std::filesystem;

class MediaFiles : public ::testing::Test {
protected:
    void SetUp() override {
        media = scratch.path() / "home" / "media";
        fs::create_directories(media / "screenshots");
        std::ofstream(media / "voice-20260504-091244.mp3") << "mp3";
        std::ofstream(scratch.path() / "home" / "config.json") << "{\"api_key\": \"secret\"}";
        fs::create_symlink(scratch.path() / "home" / "config.json", media / "leak.json");
        fs::create_symlink(media / "voice-20260504-091244.mp3", media / "alias.mp3");
    }
    testing::ScratchDir scratch;
    fs::path media;
};

TEST_F(MediaFiles, ResolvesOnlyRegularFilesInsideTheDirectory) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"voice-20260504-091244.mp3", true},
        {"alias.mp3", true},   // a link that stays inside
        {"leak.json", false},  // a link that leaves
        {"..", false},         // the home directory
        {"../config.json", false},
        {"screenshots/../../config.json", false},
        {"screenshots", false},  // a directory
        {".", false},
        {"", false},
        {"missing.mp3", false},
        {(media / "voice-20260504-091244.mp3").string(), false},  // absolute names are refused
        {std::string("voice-20260504-091244.mp3\0.png", 30), false},
    };
    for (const auto& [name, found] : cases) {
        EXPECT_EQ(file_inside(media, name).has_value(), found) << name;
    }
    EXPECT_EQ(file_inside(media, "alias.mp3"), fs::canonical(media / "voice-20260504-091244.mp3"));
}

TEST_F(MediaFiles, PrefixOfTheDirectoryNameIsNotInside) {
    // "media-other" starts with the text "media" but is not inside it.
    fs::create_directories(scratch.path() / "home" / "media-other");
    std::ofstream(scratch.path() / "home" / "media-other" / "x.txt") << "x";
    EXPECT_FALSE(file_inside(media, "../media-other/x.txt"));
    EXPECT_EQ(confine(media, "screenshots"), fs::canonical(media / "screenshots"));
    EXPECT_EQ(confine(media, ""), fs::canonical(media));
}

TEST(ContentTypes, ByExtensionInAnyCase) {
    EXPECT_EQ(content_type_for("a/voice.MP3"), "audio/mpeg");
    EXPECT_EQ(content_type_for("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("x.unknown"), "application/octet-stream");
    EXPECT_EQ(content_type_for("noextension"), "application/octet-stream");
}

TEST(UntrustedFiles, OnlyPassiveMediaIsServedInline) {
    struct Case {
        std::string file;
        std::string type;
        std::string disposition;  // empty: inline
    };
    const std::vector<Case> cases{
        {"photo.PNG", "image/png", ""},
        {"voice.mp3", "audio/mpeg", ""},
        {"clip.webm", "video/webm", ""},
        {"paper.pdf", "application/pdf", ""},
        {"page.html", "application/octet-stream", "attachment; filename*=UTF-8''page.html"},
        {"drawing.svg", "application/octet-stream", "attachment; filename*=UTF-8''drawing.svg"},
        {"notes.txt", "application/octet-stream", "attachment; filename*=UTF-8''notes.txt"},
        {"a \"b\"; c\xC3\xA9.md", "application/octet-stream",
         "attachment; filename*=UTF-8''a%20%22b%22%3B%20c%C3%A9.md"},
    };
    for (const Case& c : cases) {
        const Response response = untrusted_file(fs::path("/media") / c.file, "bytes");
        EXPECT_EQ(response.status, 200) << c.file;
        EXPECT_EQ(response.body, "bytes") << c.file;
        EXPECT_EQ(response.header("Content-Type"), c.type) << c.file;
        EXPECT_EQ(response.header("Content-Disposition").value_or(""), c.disposition) << c.file;
    }
}

}  // namespace
}  // namespace orvanta::web
