#include "platform/archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using testing::HomeTest;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::tree;
namespace fs = std::filesystem;

constexpr const char* kId = "3e8b5c2d-1a7f-4e9b-8c6d-5f0a2b4c7e19";

// An archive holding `entries` (name, content) exactly as named, crafted with libzip.
std::string craft_zip(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path file = scratch / "crafted.zip";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    EXPECT_EQ(zip_close(archive), 0);
    return slurp(file);
}

// The entry names of an archive, sorted.
std::vector<std::string> entry_names(const fs::path& scratch, const std::string& bytes) {
    const fs::path file = scratch / "read.zip";
    spit(file, bytes);
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(archive, nullptr);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; archive != nullptr && i < zip_get_num_entries(archive, 0); ++i) {
        names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
    }
    if (archive != nullptr) {
        zip_discard(archive);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(HomeTest, ZipHomeStoresEveryFileUnderItsRelativePath) {
    spit(paths::persona_identity(kId), "{\"id\": \"x\"}");
    spit(paths::history(kId) / "conversation-2026-04-17.md", "[t] person: hi");
    spit(paths::screenshots(kId) / "20260417093012.png", std::string("\x89PNG\0\1", 6));
    fs::create_directories(paths::lessons(kId));  // empty: no entry
    spit(paths::workspace(kId) / "notes.txt", "not part of the home");
    const std::string bytes = paths::zip_home(kId);
    EXPECT_THAT(entry_names(scratch, bytes), ElementsAre("config.json", "history/conversation-2026-04-17.md",
                                                         "media/screenshots/20260417093012.png"));
    EXPECT_EQ(entries("Zipping persona's home directory")[0].context, (Json{{"persona_id", kId}}));
}

TEST_F(HomeTest, ARestoredArchiveHoldsTheSameFiles) {
    spit(paths::persona_identity(kId), "{\"id\": \"x\"}");
    spit(paths::memory(kId), "[]");
    spit(paths::history(kId) / "conversation-2026-04-17.md", "[t] person: Grüße");
    fs::create_directories(paths::lessons(kId));
    const std::string bytes = paths::zip_home(kId);
    const fs::path staging = paths::unzip(kId, bytes);
    EXPECT_EQ(staging, root / "temp" / kId);
    EXPECT_EQ(mode_of(staging), 0700u);
    EXPECT_THAT(tree(staging),
                ElementsAre("config.json", "history", "history/conversation-2026-04-17.md", "memory.json"))
        << "empty directories do not survive";
    EXPECT_EQ(slurp(staging / "history/conversation-2026-04-17.md"), "[t] person: Grüße");
    EXPECT_EQ(entries("Unzipping archive for persona")[0].context, (Json{{"persona_id", kId}}));
}

TEST_F(HomeTest, ZipHomeOfAMissingHomeFails) {
    try {
        paths::zip_home(kId);
        FAIL() << "expected NotFound";
    } catch (const paths::NotFound& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Persona home directory not found for persona_id: ") + kId);
    }
    ASSERT_EQ(entries("Persona home directory not found").size(), 1u);
    EXPECT_EQ(entries("Persona home directory not found")[0].level, logger::Level::error);
    EXPECT_EQ(entries("Persona home directory not found")[0].context, (Json{{"persona_id", kId}}));
}

TEST_F(HomeTest, ZipHomeOfARemovedHomeFails) {
    spit(paths::persona_identity(kId), "{}");
    paths::delete_recursively(paths::home(kId));
    EXPECT_THROW(paths::zip_home(kId), paths::NotFound);
}

TEST_F(HomeTest, UnzipConfinesEntryNamesToTheStagingDirectory) {
    const std::string bytes =
        craft_zip(scratch, {{"../../etc/x", "escaped"}, {"/abs/y", "absolute"}, {"a/../../b", "middle"}});
    const fs::path staging = paths::unzip(kId, bytes);
    EXPECT_EQ(slurp(staging / "etc/x"), "escaped");
    EXPECT_EQ(slurp(staging / "abs/y"), "absolute");
    EXPECT_FALSE(fs::exists(root / "etc"));
    EXPECT_FALSE(fs::exists(scratch / "etc"));
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        EXPECT_EQ(entry.path().string().rfind(staging.string(), 0), 0u) << entry.path() << " is outside";
    }
}

TEST_F(HomeTest, UnzipMergesIntoAnExistingStagingDirectory) {
    spit(paths::staging(kId) / "old.txt", "old");
    spit(paths::staging(kId) / "config.json", "stale");
    const fs::path staging = paths::unzip(kId, craft_zip(scratch, {{"config.json", "fresh"}}));
    EXPECT_EQ(slurp(staging / "config.json"), "fresh");
    EXPECT_EQ(slurp(staging / "old.txt"), "old");
}

TEST_F(HomeTest, ADamagedArchiveRaisesAndLeavesTheStagingDirectory) {
    spit(paths::staging(kId) / "old.txt", "old");
    EXPECT_THROW(paths::unzip(kId, "PK\x03\x04 this is not an archive"), ArchiveError);
    EXPECT_THAT(tree(paths::staging(kId)), ElementsAre("old.txt"));
}

}  // namespace
}  // namespace orvanta
