#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/file_text.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta {
namespace {

using testing::slurp;

class AtomicFile : public ::testing::Test {
protected:
    testing::ScratchDir scratch{"orvanta-atomic"};
    const std::filesystem::path dir = scratch.path() / "dir";
};

TEST_F(AtomicFile, SweepingRemovesOnlyTheTargetsLeftoverReplacements) {
    std::filesystem::create_directories(dir);
    for (const char* name :
         {"a.json", ".a.json.1f2e.tmp", ".a.json.77.tmp", ".b.json.1f2e.tmp", ".a.json.tmp", "a.json.x.tmp"}) {
        std::ofstream(dir / name) << "x";
    }
    EXPECT_EQ(sweep_staged(dir / "a.json"), 2u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".a.json.tmp", ".b.json.1f2e.tmp", "a.json", "a.json.x.tmp"}));
    EXPECT_EQ(sweep_staged(scratch.path() / "missing" / "a.json"), 0u);
}

TEST_F(AtomicFile, ReplacesContentWithTheGivenMode) {
    const auto file = dir / "a" / "config.json";
    write_file_atomic(file, "first", 0600);
    write_file_atomic(file, "second", 0600);
    EXPECT_EQ(slurp(file), "second");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a"), {}), 1);  // no temporaries left
}

TEST_F(AtomicFile, FailureNamesThePathAndKeepsTheOldFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only directories";
    }
    const auto file = dir / "memory.json";
    write_file_atomic(file, "old");
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    try {
        write_file_atomic(file, "new");
        FAIL() << "expected a failure";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("memory.json"), std::string::npos);
    }
    EXPECT_EQ(slurp(file), "old");
}

TEST_F(AtomicFile, ContentProducedInPiecesIsJoined) {
    const auto file = dir / "memory.json";
    write_file_atomic(file, [](const ContentSink& sink) {
        sink("[");
        sink("");
        sink("1, 2");
        sink("]");
    });
    EXPECT_EQ(slurp(file), "[1, 2]");
}

TEST_F(AtomicFile, AProducerThatFailsLeavesTheOldFileAndNoTemporary) {
    const auto file = dir / "memory.json";
    write_file_atomic(file, "old");
    EXPECT_THROW(write_file_atomic(file,
                                   [](const ContentSink& sink) {
                                       sink(std::string(200 * 1024, 'x'));
                                       throw std::runtime_error("serialisation failed");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(slurp(file), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(AtomicFile, FailsWhenTheTargetIsADirectory) {
    std::filesystem::create_directories(dir / "taken");
    EXPECT_THROW(write_file_atomic(dir / "taken", "x"), std::filesystem::filesystem_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(AtomicFile, FailsWhenTheParentIsAFile) {
    write_file_atomic(dir / "plain", "x");
    EXPECT_THROW(write_file_atomic(dir / "plain" / "child.json", "y"), std::filesystem::filesystem_error);
    EXPECT_EQ(slurp(dir / "plain"), "x");
}

TEST_F(AtomicFile, AStagedFileDroppedUncommittedLeavesTheOldFileAndNothingElse) {
    const auto file = dir / "memory.json";
    write_file_atomic(file, "old");
    {
        StagedFile staged = StagedFile::stage(
            file, [](const ContentSink& sink) { sink("new"); }, 0600);
        StagedFile moved = std::move(staged);
        EXPECT_EQ(slurp(file), "old");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);  // the file and its successor
    }
    EXPECT_EQ(slurp(file), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

}  // namespace
}  // namespace orvanta
