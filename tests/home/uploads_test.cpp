#include "home/uploads.hpp"

#include "home/home_fixture.hpp"

namespace orvanta::testing {
namespace {

class Uploads : public HomeTest {};

TEST_F(Uploads, AreKeptPrivatelyAndRemovedOnceTakenIn) {
    const fs::path file = uploads::keep("bytes", ".jpg");
    EXPECT_EQ(file.parent_path(), root / "uploads");
    EXPECT_EQ(file.extension(), ".jpg");
    EXPECT_EQ(slurp(file), "bytes");
    EXPECT_EQ(mode_of(root / "uploads"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    const fs::path elsewhere = scratch / "received.jpg";
    spit(elsewhere, "not an upload");
    uploads::release(elsewhere);
    EXPECT_TRUE(fs::exists(elsewhere));
    uploads::release(file);
    EXPECT_FALSE(fs::exists(file));
}

// A large upload arrives in a file of its own and is then moved, not copied, to where it is kept.
TEST_F(Uploads, AReceivedFileIsMovedToItsPlace) {
    const fs::path received = uploads::receiving();
    EXPECT_EQ(received.parent_path(), root / "uploads");
    EXPECT_EQ(mode_of(received), 0600u);
    spit(received, "arrived");
    const fs::path kept = uploads::keep(uploads::Received{received}, ".webm");
    EXPECT_EQ(kept.extension(), ".webm");
    EXPECT_EQ(slurp(kept), "arrived");
    EXPECT_FALSE(fs::exists(received));

    const fs::path diary = uploads::receiving();
    spit(diary, "sealed");
    const fs::path named = uploads::keep_named(uploads::Received{diary}, "0d1e.diary");
    EXPECT_EQ(named.filename(), "0d1e.diary");
    EXPECT_EQ(slurp(named), "sealed");

    // Only a file of the uploads directory is ever moved.
    const fs::path elsewhere = scratch / "mine.txt";
    spit(elsewhere, "stays");
    EXPECT_THROW(uploads::keep(uploads::Received{elsewhere}, ".txt"), std::runtime_error);
    EXPECT_EQ(slurp(elsewhere), "stays");
}

TEST_F(Uploads, AnUnusableExtensionIsLeftOff) {
    const std::vector<std::string> unusable{"." + std::string(300, 'x'), "." + std::string(40, 'a'), ".a/b", ".", "jpg",
                                            std::string(".j\0g", 4)};
    for (const std::string& extension : unusable) {
        EXPECT_EQ(uploads::keep("x", extension).extension(), "") << extension.size();
    }
}

TEST_F(Uploads, APlantedLinkIsRefusedNotFollowed) {
    fs::create_directories(root);
    fs::create_directories(scratch / "trap");
    fs::create_directory_symlink(scratch / "trap", root / "uploads");
    try {
        uploads::keep("x", ".jpg");
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).find(scratch.string()), std::string::npos) << error.what();
    }
    EXPECT_TRUE(fs::is_empty(scratch / "trap"));
}

// A diary keeps its name (the name is its persona's id) in a folder of its own, which goes with it.
TEST_F(Uploads, ANamedUploadKeepsItsNameInItsOwnFolder) {
    const fs::path file = uploads::keep_named("token", "0b7c.diary");
    EXPECT_EQ(file.filename(), "0b7c.diary");
    EXPECT_EQ(file.parent_path().parent_path(), root / "uploads");
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(slurp(file), "token");
    uploads::release(file);
    EXPECT_TRUE(fs::is_empty(root / "uploads"));

    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "..\\x", std::string("a\0b", 3)}) {
        EXPECT_THROW(uploads::keep_named("x", name), std::runtime_error) << name.size();
    }
    EXPECT_TRUE(fs::is_empty(root / "uploads"));
}

TEST_F(Uploads, LeftoversAreSweptAtStartUp) {
    uploads::keep("a", ".png");
    uploads::keep("b", ".webm");
    uploads::keep_named("c", "x.diary");
    uploads::sweep();
    EXPECT_TRUE(fs::is_empty(root / "uploads"));
    EXPECT_EQ(entries("Removed uploads left from an earlier run").size(), 1u);
    EXPECT_EQ(entries("Removed uploads left from an earlier run").front().context.at("count"), 3);
    uploads::sweep();  // nothing left: nothing logged
    fs::remove(root / "uploads");
    uploads::sweep();  // no directory at all
    EXPECT_EQ(entries("Removed uploads left from an earlier run").size(), 1u);
}

}  // namespace
}  // namespace orvanta::testing
