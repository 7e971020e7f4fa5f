#include "platform/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "support/file_text.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta {
namespace {

using testing::slurp;
using testing::spit;

namespace fs = std::filesystem;

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.insert(entry.path().lexically_relative(dir).generic_string());
    }
    return names;
}

struct Crafted {
    std::string name;
    std::string content;
    bool symlink = false;
};

// An archive holding exactly the given entries, names unchanged, contents stored uncompressed.
std::string craft(const fs::path& file, const std::vector<Crafted>& entries) {
    int code = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(archive, nullptr);
    for (const Crafted& entry : entries) {
        zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << entry.name;
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        if (entry.symlink) {
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        }
    }
    EXPECT_EQ(zip_close(archive), 0);
    return slurp(file);
}

struct Listed {
    std::string name;
    zip_uint16_t method;
};

// The entries of an archive as libzip reads them.
std::vector<Listed> entries_of(const fs::path& file) {
    int code = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    EXPECT_NE(archive, nullptr) << "libzip error " << code;
    std::vector<Listed> entries;
    if (archive == nullptr) {
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        entries.push_back({stat.name, stat.comp_method});
    }
    zip_discard(archive);
    return entries;
}

// The message a call fails with, or "" when it succeeds.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const ArchiveError& e) {
        return e.what();
    }
    return "";
}

class Archive : public ::testing::Test {
protected:
    testing::ScratchDir scratch{"orvanta-archive"};
    const fs::path dir = scratch.path();
};

TEST_F(Archive, PacksEveryFileAtAnyDepthAndUnpacksThemIntact) {
    std::string binary;
    for (int i = 0; i < 200000; ++i) {
        binary += static_cast<char>((i * 7919) % 251);
    }
    spit(dir / "home/config.json", "{\"name\": \"Ada\"}");
    spit(dir / "home/media/deep/er/photo.bin", binary);
    spit(dir / "home/media/voice.MP3", binary);
    fs::create_directories(dir / "home/empty");

    spit(dir / "home.zip", zip_bytes(dir / "home"));
    const auto entries = entries_of(dir / "home.zip");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "config.json");
    EXPECT_EQ(entries[1].name, "media/deep/er/photo.bin");
    EXPECT_EQ(entries[1].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[2].name, "media/voice.MP3");
    EXPECT_EQ(entries[2].method, ZIP_CM_STORE);  // compressed already: stored as it is

    unzip_bytes(slurp(dir / "home.zip"), dir / "restored");
    EXPECT_EQ(listing(dir / "restored"), (std::set<std::string>{"config.json", "media", "media/deep", "media/deep/er",
                                                                "media/deep/er/photo.bin", "media/voice.MP3"}));
    EXPECT_EQ(slurp(dir / "restored/media/deep/er/photo.bin"), binary);
    EXPECT_EQ(slurp(dir / "restored/media/voice.MP3"), binary);

    zip_directory(dir / "home", dir / "out/file.zip");
    EXPECT_EQ(entries_of(dir / "out/file.zip").size(), 3u);
    unzip_archive(dir / "out/file.zip", dir / "again/");
    EXPECT_EQ(slurp(dir / "again/config.json"), "{\"name\": \"Ada\"}");
    EXPECT_EQ(listing(dir / "out"), std::set<std::string>{"file.zip"});  // no temporaries left
}

TEST_F(Archive, PackingInPiecesGivesTheSameArchive) {
    std::string binary;
    for (std::uint32_t i = 0; i < 600'000; ++i) {
        binary += static_cast<char>((i * 7919) % 251);
    }
    spit(dir / "home/config.json", "{}");
    spit(dir / "home/media/photo.jpg", binary);
    std::string joined;
    std::size_t pieces = 0;
    zip_bytes(dir / "home", [&](std::string_view piece) {
        joined += piece;
        ++pieces;
    });
    EXPECT_EQ(joined, zip_bytes(dir / "home"));
    EXPECT_GT(pieces, 1u);
    fs::create_directories(dir / "empty");
    joined.clear();
    zip_bytes(dir / "empty", [&](std::string_view piece) { joined += piece; });
    EXPECT_EQ(joined, zip_bytes(dir / "empty"));
}

TEST_F(Archive, AnEmptyDirectoryGivesAValidEmptyArchive) {
    fs::create_directories(dir / "empty/only/dirs");
    const std::string bytes = zip_bytes(dir / "empty");
    spit(dir / "bytes.zip", bytes);
    EXPECT_TRUE(entries_of(dir / "bytes.zip").empty());
    zip_directory(dir / "empty", dir / "file.zip");
    EXPECT_EQ(slurp(dir / "file.zip"), bytes);
    unzip_bytes(bytes, dir / "dest");
    EXPECT_TRUE(fs::is_directory(dir / "dest"));
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
}

TEST_F(Archive, AFailedPackKeepsTheOldArchive) {
    spit(dir / "out.zip", "the old archive");
    EXPECT_NE(failure([&] { zip_directory(dir / "missing", dir / "out.zip"); }), "");
    spit(dir / "not-a-dir", "x");
    EXPECT_NE(failure([&] { zip_directory(dir / "not-a-dir", dir / "out.zip"); }), "");
    EXPECT_EQ(slurp(dir / "out.zip"), "the old archive");
    EXPECT_EQ(listing(dir), (std::set<std::string>{"out.zip", "not-a-dir"}));
}

struct NameCase {
    const char* name;
    std::string entry;
    std::string lands_at;  // relative to the destination
    bool escapes;          // reaches outside the destination as written
};

class EntryName : public ::testing::TestWithParam<NameCase> {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("orvanta-entry-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "box");
        archive = craft(root / "crafted.zip", {{GetParam().entry, "payload"}, {"plain.txt", "plain"}});
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
    std::string archive;
};

TEST_P(EntryName, IsConfinedToTheDestination) {
    unzip_bytes(archive, root / "box/dest");
    EXPECT_EQ(slurp(root / "box/dest" / GetParam().lands_at), "payload");
    EXPECT_EQ(slurp(root / "box/dest/plain.txt"), "plain");
    for (const std::string& name : listing(root)) {
        EXPECT_TRUE(name == "crafted.zip" || name == "box" || name.starts_with("box/dest")) << name;
    }
    EXPECT_FALSE(fs::exists(root / "etc"));
}

TEST_P(EntryName, IsRefusedWhenAskedToRefuse) {
    const std::string message = failure([&] { unzip_bytes(archive, root / "box/dest", EntryNames::refuse); });
    if (!GetParam().escapes) {
        EXPECT_EQ(message, "");
        EXPECT_EQ(slurp(root / "box/dest" / GetParam().lands_at), "payload");
        return;
    }
    EXPECT_EQ(message, "the archive entry '" + GetParam().entry + "' points outside the destination");
    EXPECT_TRUE(fs::is_empty(root / "box"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryName,
                         ::testing::Values(NameCase{"parent_steps", "../../etc/x", "etc/x", true},
                                           NameCase{"absolute", "/abs/y", "abs/y", true},
                                           NameCase{"inner_parent_step", "a/../b", "a/b", true},
                                           NameCase{"drive", "C:/win/z", "win/z", true},
                                           NameCase{"dots_and_doubled_slashes", "./dot//./w", "dot/w", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Archive, SymbolicLinkEntriesAreRefusedBeforeAnythingIsWritten) {
    const std::string bytes =
        craft(dir / "links.zip", {{"first.txt", "x"}, {"escape", "/etc", true}, {"escape/passwd", "owned"}});
    EXPECT_EQ(failure([&] { unzip_bytes(bytes, dir / "dest"); }),
              "the archive entry 'escape' is a symbolic link, which is not unpacked");
    EXPECT_EQ(listing(dir), std::set<std::string>{"links.zip"});
}

TEST_F(Archive, DamagedArchivesLeaveTheDestinationAsItWas) {
    spit(dir / "dest/keep.txt", "mine");
    const std::string good = craft(dir / "good.zip", {{"a.txt", "first entry"}, {"keep.txt", "theirs, corrupted"}});
    std::string corrupted = good;
    const std::size_t at = corrupted.find("theirs");
    ASSERT_NE(at, std::string::npos);
    corrupted[at] = 'T';  // the stored data no longer matches its checksum
    fs::remove(dir / "good.zip");

    for (const std::string& bytes :
         {corrupted, good.substr(0, good.size() / 2), std::string("not a zip at all, no"), std::string()}) {
        EXPECT_NE(failure([&] { unzip_bytes(bytes, dir / "dest"); }), "");
        EXPECT_EQ(listing(dir), (std::set<std::string>{"dest", "dest/keep.txt"}));
        EXPECT_EQ(slurp(dir / "dest/keep.txt"), "mine");
    }
    EXPECT_NE(failure([&] { unzip_archive(dir / "absent.zip", dir / "dest"); }), "");
}

// An archive that expands past the bounds is refused whole, with nothing written: the bytes counted are the ones
// extracted, so a highly compressed entry (a "zip bomb") is caught as it expands.
TEST_F(Archive, ArchivesBeyondTheLimitsAreRefusedWhole) {
    spit(dir / "dest/keep.txt", "mine");
    const std::string zeros =
        craft(dir / "bomb.zip", {{"a.txt", "small"}, {"zeros.bin", std::string(2 * 1024 * 1024, '\0')}});
    fs::remove(dir / "bomb.zip");
    EXPECT_EQ(
        failure([&] { unzip_bytes(zeros, dir / "dest", EntryNames::confine, UnpackLimits{.bytes = 1024 * 1024}); }),
        "the archive unpacks to more than 1048576 bytes, which is refused");
    const std::string many = craft(dir / "many.zip", {{"1.txt", "a"}, {"2.txt", "b"}, {"3.txt", "c"}});
    fs::remove(dir / "many.zip");
    EXPECT_EQ(failure([&] { unzip_bytes(many, dir / "dest", EntryNames::confine, UnpackLimits{.entries = 2}); }),
              "the archive holds more than 2 entries, which is refused");
    EXPECT_EQ(listing(dir), (std::set<std::string>{"dest", "dest/keep.txt"}));

    unzip_bytes(zeros, dir / "dest");  // within the default bounds
    EXPECT_EQ(fs::file_size(dir / "dest/zeros.bin"), 2u * 1024 * 1024);
}

TEST_F(Archive, UnpackingMergesIntoAnExistingDestination) {
    spit(dir / "dest/own.txt", "stays");
    spit(dir / "dest/same.txt", "old");
    spit(dir / "dest/sub/older.txt", "stays too");
    unzip_bytes(craft(dir / "a.zip", {{"same.txt", "new"}, {"sub/n.txt", "added"}, {"fresh/", ""}}), dir / "dest");
    EXPECT_EQ(slurp(dir / "dest/own.txt"), "stays");
    EXPECT_EQ(slurp(dir / "dest/same.txt"), "new");
    EXPECT_EQ(slurp(dir / "dest/sub/older.txt"), "stays too");
    EXPECT_EQ(slurp(dir / "dest/sub/n.txt"), "added");
    EXPECT_TRUE(fs::is_directory(dir / "dest/fresh"));
    EXPECT_EQ(listing(dir), (std::set<std::string>{"a.zip", "dest", "dest/own.txt", "dest/same.txt", "dest/sub",
                                                   "dest/sub/older.txt", "dest/sub/n.txt", "dest/fresh"}));
}

TEST_F(Archive, LinksInsideTheDestinationAreNeverWrittenThrough) {
    fs::create_directories(dir / "outside");
    spit(dir / "outside/file.txt", "untouched");
    spit(dir / "dest/own.txt", "x");
    fs::create_directory_symlink(dir / "outside", dir / "dest/d");
    fs::create_symlink(dir / "outside/file.txt", dir / "dest/f.txt");

    const std::string message = failure([&] {
        unzip_bytes(craft(dir / "a.zip", {{"d/planted.txt", "evil"}}), dir / "dest");
    });
    EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(dir / "outside/planted.txt"));

    unzip_bytes(craft(dir / "b.zip", {{"f.txt", "replaces the link"}}), dir / "dest");
    EXPECT_FALSE(fs::is_symlink(dir / "dest/f.txt"));
    EXPECT_EQ(slurp(dir / "dest/f.txt"), "replaces the link");
    EXPECT_EQ(slurp(dir / "outside/file.txt"), "untouched");
}

}  // namespace
}  // namespace orvanta
