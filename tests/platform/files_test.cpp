#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "runtime/json_text.hpp"
#include "support/file_text.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta::files {
namespace {

using testing::slurp;
using testing::spit;

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The message a call fails with, or "" when it succeeds.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class Files : public ::testing::Test {
protected:
    testing::ScratchDir scratch{"orvanta-files"};
    const fs::path dir = scratch.path();
    std::string at(const std::string& relative) const { return (dir / relative).string(); }
};

// ---- Absolute-path rule ----

struct RelativeCase {
    const char* name;
    std::function<void()> call;
    std::string message;
};

class RelativePaths : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(RelativePaths, FailWithTheRuleAndTouchNothing) {
    const fs::path cwd = fs::current_path();
    const fs::path scratch = fs::temp_directory_path() / ("orvanta-relative-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch / "there");
    spit(scratch / "notes.txt", "kept");
    fs::current_path(scratch);  // where a relative path would land
    const std::string message = failure(GetParam().call);
    fs::current_path(cwd);
    EXPECT_EQ(message, GetParam().message);
    EXPECT_EQ(slurp(scratch / "notes.txt"), "kept");
    EXPECT_TRUE(fs::exists(scratch / "there"));
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch), {}), 2);
    fs::remove_all(scratch);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, RelativePaths,
    ::testing::Values(
        RelativeCase{"read", [] { read("notes.txt"); }, "path must be absolute, got 'notes.txt'"},
        RelativeCase{"write", [] { write("notes.txt", "lost"); }, "path must be absolute, got 'notes.txt'"},
        RelativeCase{"append", [] { append("./notes.txt", "more"); }, "path must be absolute, got './notes.txt'"},
        RelativeCase{"metadata", [] { file_metadata("notes.txt"); }, "path must be absolute, got 'notes.txt'"},
        RelativeCase{"delete", [] { delete_file("notes.txt"); }, "path must be absolute, got 'notes.txt'"},
        RelativeCase{"create_dir", [] { create_dir("made"); }, "path must be absolute, got 'made'"},
        RelativeCase{"delete_dir", [] { delete_dir("there"); }, "path must be absolute, got 'there'"},
        RelativeCase{"empty", [] { read(""); }, "path must be absolute, got ''"},
        RelativeCase{"copy_source", [] { copy_dir("there", "/tmp/x"); }, "source must be absolute, got 'there'"},
        RelativeCase{"copy_destination", [] { copy_dir("/tmp", "copy"); }, "destination must be absolute, got 'copy'"}),
    [](const auto& info) { return info.param.name; });

// ---- Metadata ----

struct SizeCase {
    const char* name;
    std::uintmax_t bytes;
    std::string text;
};

class SizeText : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeText, UsesTheUnitOfItsRange) { EXPECT_EQ(size_text(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, SizeText,
                         ::testing::Values(SizeCase{"zero", 0, "0 B"}, SizeCase{"just_below_kb", 1023, "1023 B"},
                                           SizeCase{"one_kb", 1024, "1.0 KB"},
                                           SizeCase{"kb_and_a_half", 1536, "1.5 KB"},
                                           SizeCase{"just_below_mb", 1048575, "1024.0 KB"},
                                           SizeCase{"one_mb", 1048576, "1.0 MB"},
                                           SizeCase{"gigabytes", 5368709120, "5120.0 MB"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Files, MetadataNamesTheFileAndItsSize) {
    spit(dir / "report.pdf", std::string(1536, 'x'));
    const Json metadata = file_metadata(at("report.pdf"));
    EXPECT_EQ(to_line(metadata), R"({"name": "report.pdf", "size": "1.5 KB", "size_bytes": 1536})");
    EXPECT_EQ(failure([&] { file_metadata(at("missing.pdf")); }), "file not found: " + at("missing.pdf"));
}

// ---- Text files ----

TEST_F(Files, WriteCreatesParentsReplacesContentAndReadsBack) {
    const std::string path = at("a/b/notes.txt");
    EXPECT_EQ(write(path, "first version, much longer than the second"), "Written to " + path);
    EXPECT_EQ(write(path, "second \u00e9\u65e5"), "Written to " + path);
    EXPECT_EQ(read(path), "second \u00e9\u65e5");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), {}), 1);  // no temporaries left
}

TEST_F(Files, ReadTurnsEveryLineBreakIntoNewline) {
    spit(dir / "mixed.txt", "dos\r\nmac\rold\r\r\nunix\n\r");
    EXPECT_EQ(read(at("mixed.txt")), "dos\nmac\nold\n\nunix\n\n");
}

TEST_F(Files, RewritingKeepsTheModeAndTheSymbolicLink) {
    const fs::path secret = dir / "config.json";
    spit(secret, "{}");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(secret, dir / "link.json");
    write(at("link.json"), "{\"new\": 1}");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(slurp(secret), "{\"new\": 1}");
    EXPECT_EQ(mode_of(secret), 0600u);
}

struct EncodingCase {
    const char* name;
    std::string encoding;
    std::string text;
    std::string bytes;  // the file's expected content
};

class Encodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encodings, WriteEncodesAndReadDecodes) {
    const fs::path file = fs::temp_directory_path() / ("orvanta-encoding-" + std::to_string(::getpid()));
    write(file.string(), GetParam().text, GetParam().encoding);
    EXPECT_EQ(slurp(file), GetParam().bytes);
    EXPECT_EQ(read(file.string(), GetParam().encoding), GetParam().text);
    fs::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Cases, Encodings,
                         ::testing::Values(EncodingCase{"utf8", "utf-8", "caf\u00e9", "caf\xc3\xa9"},
                                           EncodingCase{"latin1_spelled_with_dash", "latin-1", "caf\u00e9", "caf\xe9"},
                                           EncodingCase{"latin1_python_alias", "latin_1", "caf\u00e9", "caf\xe9"},
                                           EncodingCase{"cp1252_euro", "cp1252", "5 \u20ac", "5 \x80"},
                                           EncodingCase{"utf16le", "utf-16-le", "h\u00e9", std::string("h\0\xe9\0", 4)},
                                           EncodingCase{"upper_case", "UTF-8", "x", "x"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Files, BadEncodingsFailAndLeaveTheFileAlone) {
    const std::string path = at("kept.txt");
    spit(path, "original \xff text");
    EXPECT_EQ(failure([&] { read(path, "klingon"); }), "unknown encoding: klingon");
    EXPECT_EQ(failure([&] { read(path, "utf-8//IGNORE"); }), "unknown encoding: utf-8//IGNORE");
    EXPECT_EQ(failure([&] { read(path); }), "'utf-8' codec can't decode byte 0xff in position 9");
    EXPECT_EQ(failure([&] { write(path, "new", "klingon"); }), "unknown encoding: klingon");
    EXPECT_EQ(failure([&] { write(path, "na\u00efve", "ascii"); }),
              "'ascii' codec can't encode character U+00EF ('\u00ef') in position 2");
    EXPECT_EQ(failure([&] { append(path, "\u20ac", "latin-1"); }),
              "'latin-1' codec can't encode character U+20AC ('\u20ac') in position 0");
    EXPECT_EQ(slurp(path), "original \xff text");
    spit(path, "cut \xe2\x82");
    EXPECT_EQ(failure([&] { read(path); }),
              "'utf-8' codec can't decode byte 0xe2 in position 4: unexpected end of data");
}

TEST_F(Files, AppendCreatesThenExtends) {
    const std::string path = at("logs/day.txt");
    EXPECT_EQ(append(path, "one\n"), "Appended to " + path);
    EXPECT_EQ(append(path, "two\n"), "Appended to " + path);
    EXPECT_EQ(slurp(path), "one\ntwo\n");
}

TEST_F(Files, AppendInUtf16WritesOneByteOrderMark) {
    const std::string path = at("wide.txt");
    append(path, "ab", "utf-16");
    append(path, "cd", "utf-16");
    EXPECT_EQ(read(path, "utf-16"), "abcd");
    EXPECT_EQ(slurp(path).size(), 10u);  // a 2-byte mark and four 2-byte characters
}

// ---- Files and directories ----

TEST_F(Files, DeleteRemovesOneFileOnly) {
    spit(dir / "gone.txt", "x");
    EXPECT_EQ(delete_file(at("gone.txt")), "Deleted " + at("gone.txt"));
    EXPECT_FALSE(fs::exists(dir / "gone.txt"));
    EXPECT_EQ(failure([&] { delete_file(at("gone.txt")); }), "No such file or directory: '" + at("gone.txt") + "'");
    spit(dir / "folder/inside.txt", "x");
    EXPECT_EQ(failure([&] { delete_file(at("folder")); }), "Is a directory: '" + at("folder") + "'");
    EXPECT_TRUE(fs::exists(dir / "folder/inside.txt"));
}

TEST_F(Files, CreateDirMakesParentsAndAcceptsAnExistingOne) {
    EXPECT_EQ(create_dir(at("x/y/z")), "Created directory " + at("x/y/z"));
    EXPECT_EQ(create_dir(at("x/y/z")), "Created directory " + at("x/y/z"));
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
    spit(dir / "plain", "x");
    EXPECT_EQ(failure([&] { create_dir(at("plain")); }), "File exists: '" + at("plain") + "'");
    EXPECT_EQ(slurp(dir / "plain"), "x");
}

TEST_F(Files, DeleteDirRemovesTheTreeButNeverFollowsLinks) {
    spit(dir / "outside/precious.txt", "keep");
    spit(dir / "tree/a/b/file.txt", "x");
    fs::create_directory_symlink(dir / "outside", dir / "tree/a/link");
    EXPECT_EQ(delete_dir(at("tree")), "Deleted directory " + at("tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(slurp(dir / "outside/precious.txt"), "keep");

    fs::create_directory_symlink(dir / "outside", dir / "alias");
    EXPECT_EQ(delete_dir(at("alias")), "Deleted directory " + at("alias"));
    EXPECT_EQ(delete_dir(at("alias/")), "Deleted directory " + at("alias/"));
    EXPECT_EQ(slurp(dir / "outside/precious.txt"), "keep");

    EXPECT_EQ(delete_dir(at("never-was")), "Deleted directory " + at("never-was"));
}

TEST_F(Files, DeleteDirRemovesWhatItCanOfAPartlyUndeletableTree) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root deletes inside read-only directories";
    }
    spit(dir / "tree/locked/stays.txt", "x");
    spit(dir / "tree/free/goes.txt", "x");
    fs::permissions(dir / "tree/locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(delete_dir(at("tree")), "Deleted directory " + at("tree"));
    EXPECT_FALSE(fs::exists(dir / "tree/free"));
    EXPECT_TRUE(fs::exists(dir / "tree/locked/stays.txt"));
    fs::permissions(dir / "tree/locked", fs::perms::owner_all);
}

TEST_F(Files, CopyDirMergesAndKeepsTimesAndModes) {
    spit(dir / "src/top.txt", "new top");
    spit(dir / "src/deep/er/leaf.bin", std::string("\0\1\2", 3));
    fs::permissions(dir / "src/top.txt", fs::perms::owner_read | fs::perms::owner_exec);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(dir / "src/deep/er/leaf.bin", old_time);
    spit(dir / "dst/top.txt", "old top");
    spit(dir / "dst/own.txt", "stays");

    EXPECT_EQ(copy_dir(at("src"), at("dst")), "Copied " + at("src") + " to " + at("dst"));
    EXPECT_EQ(slurp(dir / "dst/top.txt"), "new top");
    EXPECT_EQ(slurp(dir / "dst/own.txt"), "stays");
    EXPECT_EQ(slurp(dir / "dst/deep/er/leaf.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(mode_of(dir / "dst/top.txt"), 0500u);
    EXPECT_EQ(fs::last_write_time(dir / "dst/deep/er/leaf.bin"), old_time);
}

TEST_F(Files, CopyDirRefusesToCopyIntoItself) {
    spit(dir / "src/a.txt", "x");
    EXPECT_EQ(failure([&] { copy_dir(at("src"), at("src/inner")); }),
              "cannot copy a directory into itself: '" + at("src") + "' to '" + at("src/inner") + "'");
    EXPECT_NE(failure([&] { copy_dir(at("src"), at("src")); }), "");
    EXPECT_FALSE(fs::exists(dir / "src/inner"));
    EXPECT_EQ(failure([&] { copy_dir(at("nothing"), at("dst")); }),
              "No such file or directory: '" + at("nothing") + "'");
    EXPECT_FALSE(fs::exists(dir / "dst"));
}

TEST_F(Files, CopyDirCopiesTheRestWhenALinkLoopsOrDangles) {
    spit(dir / "src/a.txt", "a");
    fs::create_directory_symlink(dir / "src", dir / "src/loop");
    fs::create_symlink(dir / "gone", dir / "src/dangling");
    const std::string message = failure([&] { copy_dir(at("src"), at("dst")); });
    EXPECT_NE(message.find("could not copy 2 of the entries"), std::string::npos) << message;
    EXPECT_NE(message.find("symbolic link loop"), std::string::npos) << message;
    EXPECT_EQ(slurp(dir / "dst/a.txt"), "a");
}

// ---- Utility operations ----

TEST_F(Files, JsonIsWrittenAsIndentedAsciiAndReadBack) {
    const Json data = {{"name", "J\u00fcrgen \U0001F600"}, {"tags", {1, 2}}};
    write_json(dir / "new/data.json", data);
    EXPECT_EQ(slurp(dir / "new/data.json"),
              "{\n  \"name\": \"J\\u00fcrgen \\ud83d\\ude00\",\n  \"tags\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(read_json(dir / "new/data.json"), data);
    spit(dir / "broken.json", "{\"a\": ");
    EXPECT_THROW(read_json(dir / "broken.json"), nlohmann::json::parse_error);
}

TEST_F(Files, RewritingAnOwnerOnlyFileKeepsItOwnerOnly) {
    write_json(dir / "config.json", Json{{"key", "secret"}});
    fs::permissions(dir / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    write_json(dir / "config.json", Json{{"key", "rotated"}});
    write_bytes(dir / "config.json", "{}");
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
}

TEST_F(Files, BytesRoundTripAndMissingFilesSayWhich) {
    const std::string binary("\0\xff\r\n\x80", 5);
    write_bytes(dir / "deep/blob.bin", binary);
    EXPECT_EQ(read_bytes(dir / "deep/blob.bin"), binary);
    try {
        read_bytes(dir / "absent.bin");
        FAIL() << "expected a failure";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), "No such file or directory: '" + at("absent.bin") + "'");
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(read_bytes("/proc/self/status").substr(0, 5), "Name:");  // reports size 0, has content
}

struct Base64Case {
    const char* name;
    std::string bytes;
    std::string text;
};

class ReadBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(ReadBase64, IsStandardPaddedBase64) {
    const fs::path file = fs::temp_directory_path() / ("orvanta-base64-" + std::to_string(::getpid()));
    write_bytes(file, GetParam().bytes);
    EXPECT_EQ(read_base64(file), GetParam().text);
    fs::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBase64,
                         ::testing::Values(Base64Case{"empty", "", ""}, Base64Case{"one", "f", "Zg=="},
                                           Base64Case{"two", "fo", "Zm8="}, Base64Case{"three", "foo", "Zm9v"},
                                           Base64Case{"high_bytes", "\xfb\xff\xbf", "+/+/"},
                                           Base64Case{"six", "foobar", "Zm9vYmFy"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Files, MoveAndCopyFileCreateTheDestinationParent) {
    spit(dir / "a.txt", "moved");
    move(dir / "a.txt", dir / "x/y/b.txt");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_EQ(slurp(dir / "x/y/b.txt"), "moved");
    EXPECT_THROW(move(dir / "a.txt", dir / "z/c.txt"), FileError);
    EXPECT_FALSE(fs::exists(dir / "z"));

    fs::permissions(dir / "x/y/b.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(dir / "x/y/b.txt", old_time);
    files::copy_file(dir / "x/y/b.txt", dir / "copies/b.txt");
    EXPECT_EQ(slurp(dir / "copies/b.txt"), "moved");
    EXPECT_EQ(mode_of(dir / "copies/b.txt"), 0700u);
    EXPECT_EQ(fs::last_write_time(dir / "copies/b.txt"), old_time);
}

struct LeafCase {
    const char* name;
    std::string path;
    std::string leaf;
};

class Leaf : public ::testing::TestWithParam<LeafCase> {};

TEST_P(Leaf, IsTheLastComponent) { EXPECT_EQ(leaf(GetParam().path), GetParam().leaf); }

INSTANTIATE_TEST_SUITE_P(Cases, Leaf,
                         ::testing::Values(LeafCase{"file", "/a/b/c.txt", "c.txt"},
                                           LeafCase{"trailing_slash", "/a/b/", "b"}, LeafCase{"bare", "c", "c"},
                                           LeafCase{"root", "/", ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta::files
