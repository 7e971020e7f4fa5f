#include "home/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "home/home_fixture.hpp"
#include "platform/audio.hpp"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using testing::FileSizeLimit;
using ::testing::HasSubstr;
using testing::HomeTest;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::tree;
namespace fs = std::filesystem;

constexpr const char* kId = "0b6f1c9e-4f8a-4d3e-9c1b-2a7e5d8f0c11";

// ---- The root ----

struct RootCase {
    std::string name;
    std::optional<std::string> orvanta_home;  // none: unset
    std::string user_home;
    std::function<fs::path(const fs::path& cwd)> expected;
    friend void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }
};

class Root : public HomeTest, public ::testing::WithParamInterface<RootCase> {};

TEST_P(Root, FollowsTheEnvironment) {
    const RootCase& c = GetParam();
    const char* old_user_home = std::getenv("HOME");
    const std::string saved_user_home = old_user_home ? old_user_home : "";
    ::setenv("HOME", c.user_home.c_str(), 1);
    if (c.orvanta_home) {
        ::setenv("ORVANTA_HOME", c.orvanta_home->c_str(), 1);
    } else {
        ::unsetenv("ORVANTA_HOME");
    }
    const fs::path got = paths::orvanta_home();
    ::setenv("HOME", saved_user_home.c_str(), 1);
    EXPECT_EQ(got, c.expected(fs::current_path()));
    EXPECT_TRUE(got.is_absolute());
}

INSTANTIATE_TEST_SUITE_P(Home, Root,
                         ::testing::Values(RootCase{"Unset", std::nullopt, "/home/ada",
                                                    [](const fs::path&) { return fs::path("/home/ada/.orvanta"); }},
                                           RootCase{"Empty", "", "/home/ada",
                                                    [](const fs::path&) { return fs::path("/home/ada/.orvanta"); }},
                                           RootCase{"Absolute", "/srv/orvanta", "/home/ada",
                                                    [](const fs::path&) { return fs::path("/srv/orvanta"); }},
                                           RootCase{"RelativeIsMadeAbsolute", "state/orvanta", "/home/ada",
                                                    [](const fs::path& cwd) { return cwd / "state/orvanta"; }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HomeTest, TheRootIsReadAgainAtEveryCall) {
    EXPECT_EQ(paths::orvanta_home(), root);
    ::setenv("ORVANTA_HOME", "/elsewhere", 1);
    EXPECT_EQ(paths::orvanta_home(), fs::path("/elsewhere"));
    EXPECT_EQ(paths::home(kId), fs::path("/elsewhere/personas") / kId / "home");
}

// ---- Path operations ----

struct PathCase {
    std::string name;
    std::function<fs::path(std::string_view)> operation;
    std::string relative;  // to the root, "{id}" standing for the persona id
    friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class PathOperation : public HomeTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathOperation, LivesWhereThePartSays) {
    const PathCase& c = GetParam();
    std::string relative = c.relative;
    relative.replace(relative.find("{id}"), 4, kId);
    EXPECT_EQ(c.operation(kId), root / relative);
    EXPECT_FALSE(fs::exists(root)) << "path operations never touch the disk";
}

#define PATH_CASE(op, relative)                                          \
    PathCase {                                                           \
#op, [](std::string_view id) { return paths::op(id); }, relative \
    }

INSTANTIATE_TEST_SUITE_P(
    Home, PathOperation,
    ::testing::Values(
        PATH_CASE(home, "personas/{id}/home"), PATH_CASE(workspace, "personas/{id}/workspace"),
        PATH_CASE(diary, "diary/{id}"), PATH_CASE(lora_adapter, "fine_tune/{id}/adapter"),
        PATH_CASE(fine_tune, "fine_tune/{id}"), PATH_CASE(staging, "temp/{id}"),
        PATH_CASE(persona_identity, "personas/{id}/home/config.json"),
        PATH_CASE(memory, "personas/{id}/home/memory.json"),
        PATH_CASE(conversation, "personas/{id}/home/conversation.jsonl"),
        PATH_CASE(health_log, "personas/{id}/home/health.jsonl"),
        PATH_CASE(routines, "personas/{id}/home/routines.json"),
        PATH_CASE(person_identity, "personas/{id}/home/person.md"),
        PATH_CASE(person_traits, "personas/{id}/home/traits.md"),
        PATH_CASE(persona_trait, "personas/{id}/home/persona-trait.md"),
        PATH_CASE(wishes, "personas/{id}/home/wishes.md"), PATH_CASE(struggles, "personas/{id}/home/struggles.md"),
        PATH_CASE(permissions, "personas/{id}/home/permissions.md"), PATH_CASE(history, "personas/{id}/home/history"),
        PATH_CASE(history_briefing, "personas/{id}/home/history/briefing.md"),
        PATH_CASE(destiny, "personas/{id}/home/destiny"), PATH_CASE(training_set, "personas/{id}/home/training"),
        PATH_CASE(media, "personas/{id}/home/media"), PATH_CASE(gallery, "personas/{id}/home/media/gallery.jsonl"),
        PATH_CASE(screenshots, "personas/{id}/home/media/screenshots"),
        PATH_CASE(meanings, "personas/{id}/home/meanings"),
        PATH_CASE(learned, "personas/{id}/home/meanings/learned.json"),
        PATH_CASE(lessons, "personas/{id}/home/lessons")),
    [](const auto& info) { return info.param.name; });

#undef PATH_CASE

TEST_F(HomeTest, PersonasHomeIsUnderTheRoot) { EXPECT_EQ(paths::personas_home(), root / "personas"); }

class BadPersonaId : public HomeTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadPersonaId, IsRefusedBeforeAnyPathIsBuilt) {
    EXPECT_THROW(paths::home(GetParam()), std::invalid_argument);
    EXPECT_THROW(paths::diary(GetParam()), std::invalid_argument);
    EXPECT_THROW(paths::conversation(GetParam()), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Home, BadPersonaId,
                         ::testing::Values("", ".", "..", "../other", "a/b", "/abs", std::string("a\0b", 3), "a\\b"));

// ---- Modes ----

TEST_F(HomeTest, CreatedDirectoriesAreOwnerOnly) {
    const fs::path workspace = paths::workspace(kId);
    paths::create_directory(workspace);
    for (fs::path p = workspace; p != scratch; p = p.parent_path()) {
        EXPECT_EQ(mode_of(p), 0700u) << p;
    }
    paths::create_directory(workspace);  // existing is fine
    ASSERT_EQ(entries("Create a directory").size(), 2u);
    EXPECT_EQ(entries("Create a directory")[0].context, (Json{{"path", "workspace"}}));
}

TEST_F(HomeTest, ConfigIsWrittenOwnerOnlyAsTheStorageForm) {
    Persona persona{.id = kId, .name = "Ada", .thinking = Model{"llama3", std::nullopt, "sk-secret", "http://x"}};
    paths::save_as_json(kId, paths::persona_identity(kId), persona);
    const fs::path file = paths::persona_identity(kId);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(paths::home(kId)), 0700u);
    EXPECT_EQ(mode_of(root), 0700u);
    const std::string text = slurp(file);
    EXPECT_EQ(text, to_pretty(storage(persona)));
    EXPECT_THAT(text, HasSubstr("\n  \"id\": \""));
    EXPECT_THAT(text, HasSubstr("sk-secret"));
    ASSERT_EQ(entries("Saving file for persona").size(), 1u);
    EXPECT_EQ(entries("Saving file for persona")[0].context, (Json{{"persona_id", kId}, {"filename", "config.json"}}));
}

TEST_F(HomeTest, RewritingConfigKeepsItOwnerOnly) {
    const fs::path file = paths::persona_identity(kId);
    spit(file, "{}");
    fs::permissions(file, fs::perms::all);
    paths::save_as_json(kId, file, Json{{"id", kId}});
    EXPECT_EQ(mode_of(file), 0600u);
}

// ---- Relative paths ----

struct RelativeCase {
    std::string name;
    std::function<void(const fs::path&)> operation;
    std::string message;  // "{p}" stands for the relative path
    friend void PrintTo(const RelativeCase& c, std::ostream* os) { *os << c.name; }
};

class RelativePath : public HomeTest, public ::testing::WithParamInterface<RelativeCase> {};

TEST_P(RelativePath, IsRefusedWithNothingWritten) {
    const RelativeCase& c = GetParam();
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch);
    const fs::path relative = "notes/file.txt";
    std::string expected = c.message;
    expected.replace(expected.find("{p}"), 3, relative.string());
    try {
        c.operation(relative);
        ADD_FAILURE() << "expected PathNotAbsolute";
    } catch (const paths::PathNotAbsolute& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    fs::current_path(cwd);
    EXPECT_THAT(tree(scratch), ElementsAre());
}

const std::string kAbsolute = "/nonexistent-orvanta-test/x";

INSTANTIATE_TEST_SUITE_P(
    Home, RelativePath,
    ::testing::Values(
        RelativeCase{"CreateDirectory", [](const fs::path& p) { paths::create_directory(p); },
                     "path must be absolute, got '{p}'"},
        RelativeCase{"SaveAsJson", [](const fs::path& p) { paths::save_as_json(kId, p, Json::object()); },
                     "path must be absolute, got '{p}'"},
        RelativeCase{"SaveAsBinary", [](const fs::path& p) { paths::save_as_binary(p, "x"); },
                     "path must be absolute, got '{p}'"},
        RelativeCase{"SaveAsString", [](const fs::path& p) { paths::save_as_string(p, "x"); },
                     "path must be absolute, got '{p}'"},
        RelativeCase{"AppendLine", [](const fs::path& p) { paths::append_line(p, "x"); },
                     "path must be absolute, got '{p}'"},
        RelativeCase{"AppendJsonl", [](const fs::path& p) { paths::append_jsonl(p, Json::object()); },
                     "path must be absolute, got '{p}'"},
        RelativeCase{"Read", [](const fs::path& p) { paths::read(p); }, "path must be absolute, got '{p}'"},
        RelativeCase{"ReadJson", [](const fs::path& p) { paths::read_json(p); }, "path must be absolute, got '{p}'"},
        RelativeCase{"ReadJsonl", [](const fs::path& p) { paths::read_jsonl(p); }, "path must be absolute, got '{p}'"},
        RelativeCase{"MdFiles", [](const fs::path& p) { paths::md_files(p); }, "path must be absolute, got '{p}'"},
        RelativeCase{"ReadFilesMatching", [](const fs::path& p) { paths::read_files_matching(kId, p, "*"); },
                     "path must be absolute, got '{p}'"},
        RelativeCase{"DeleteRecursively", [](const fs::path& p) { paths::delete_recursively(p); },
                     "path must be absolute, got '{p}'"},
        RelativeCase{"CopySource", [](const fs::path& p) { paths::copy_recursively(p, kAbsolute); },
                     "source must be absolute, got '{p}'"},
        RelativeCase{"CopyDestination", [](const fs::path& p) { paths::copy_recursively(kAbsolute, p); },
                     "destination must be absolute, got '{p}'"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HomeTest, ARelativeRootStillGivesAbsolutePaths) {
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch);
    ::setenv("ORVANTA_HOME", "relative-root", 1);
    paths::save_as_string(paths::person_identity(kId), "# Ada");
    fs::current_path(cwd);
    EXPECT_EQ(slurp(scratch / "relative-root/personas" / kId / "home/person.md"), "# Ada");
}

// ---- Reading ----

struct ReadCase {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string expected;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class Read : public HomeTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Read, TrimsAndToleratesAMissingFile) {
    const ReadCase& c = GetParam();
    const fs::path file = paths::wishes(kId);
    if (c.content) {
        spit(file, *c.content);
    }
    EXPECT_EQ(paths::read(file), c.expected);
    ASSERT_EQ(entries("Reading file").size(), 1u);
    EXPECT_EQ(entries("Reading file")[0].context, (Json{{"path", file.string()}}));
    EXPECT_EQ(entries("File not found").size(), c.content ? 0u : 1u);
    if (!c.content) {
        EXPECT_EQ(entries("File not found")[0].level, logger::Level::warning);
        EXPECT_FALSE(fs::exists(file));
    }
}

INSTANTIATE_TEST_SUITE_P(Home, Read,
                         ::testing::Values(ReadCase{"Missing", std::nullopt, ""},
                                           ReadCase{"OnlyWhitespace", " \n\t\r\n ", ""},
                                           ReadCase{"Trimmed", "\n  I wish for rain.\n\n", "I wish for rain."},
                                           ReadCase{"InnerLinesKept", "a\n\n  b\n", "a\n\n  b"},
                                           ReadCase{"Utf8", "Grüße 😀\n", "Grüße 😀"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HomeTest, ReadingADirectoryRaisesWithItsPath) {
    fs::create_directories(paths::wishes(kId));
    try {
        paths::read(paths::wishes(kId));
        FAIL() << "expected a failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("wishes.md"));
    }
}

TEST_F(HomeTest, ReadJsonGivesNullForAMissingFileAndRaisesOnBadJson) {
    const fs::path file = paths::learned(kId);
    EXPECT_TRUE(paths::read_json(file).is_null());
    EXPECT_EQ(entries("File not found").size(), 1u);
    spit(file, "{\"a\": [1, 2}");
    try {
        paths::read_json(file);
        FAIL() << "expected a parse error";
    } catch (const paths::JsonParseError& e) {
        EXPECT_EQ(e.path, file);
        EXPECT_THAT(e.what(), HasSubstr(file.string()));
    }
    spit(file, "{\"greet\": \"h\\u00e9\"}");
    EXPECT_EQ(paths::read_json(file), (Json{{"greet", "hé"}}));
    EXPECT_EQ(entries("Reading JSON file").size(), 3u);
}

// ---- JSON lines ----

struct JsonlCase {
    std::string name;
    std::optional<std::string> content;
    std::vector<Json> expected;
    friend void PrintTo(const JsonlCase& c, std::ostream* os) { *os << c.name; }
};

class ReadJsonl : public HomeTest, public ::testing::WithParamInterface<JsonlCase> {};

TEST_P(ReadJsonl, YieldsEveryEntry) {
    const JsonlCase& c = GetParam();
    const fs::path file = paths::conversation(kId);
    if (c.content) {
        spit(file, *c.content);
    }
    EXPECT_EQ(paths::read_jsonl(file), c.expected);
    EXPECT_EQ(entries("Reading file").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Home, ReadJsonl,
    ::testing::Values(JsonlCase{"Missing", std::nullopt, {}}, JsonlCase{"Empty", "", {}},
                      JsonlCase{"OneLine", "{\"a\": 1}\n", {Json{{"a", 1}}}},
                      JsonlCase{"NoFinalNewline", "{\"a\": 1}\n{\"b\": 2}", {Json{{"a", 1}}, Json{{"b", 2}}}},
                      JsonlCase{
                          "BlankLinesBetween", "\n{\"a\": 1}\n\n   \n{\"b\": 2}\n\n", {Json{{"a", 1}}, Json{{"b", 2}}}},
                      JsonlCase{"CrLf", "{\"a\": 1}\r\n{\"b\": 2}\r\n", {Json{{"a", 1}}, Json{{"b", 2}}}},
                      JsonlCase{"Escapes", "{\"content\": \"gr\\u00fc\\u00dfe\"}\n", {Json{{"content", "grüße"}}}}),
    [](const auto& info) { return info.param.name; });

struct BadJsonlCase {
    std::string name;
    std::string content;
    std::size_t line;
    friend void PrintTo(const BadJsonlCase& c, std::ostream* os) { *os << c.name; }
};

class BadJsonl : public HomeTest, public ::testing::WithParamInterface<BadJsonlCase> {};

TEST_P(BadJsonl, FailsAsAWholeNamingTheLineWithNothingLost) {
    const BadJsonlCase& c = GetParam();
    const fs::path file = paths::health_log(kId);
    spit(file, c.content);
    try {
        paths::read_jsonl(file);
        FAIL() << "expected a parse error";
    } catch (const paths::JsonParseError& e) {
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.path, file);
        EXPECT_THAT(e.what(), HasSubstr(file.string()));
        EXPECT_THAT(e.what(), HasSubstr("line " + std::to_string(c.line)));
    }
    EXPECT_EQ(slurp(file), c.content);
    EXPECT_THAT(tree(file.parent_path()), ElementsAre("health.jsonl"));
}

INSTANTIATE_TEST_SUITE_P(Home, BadJsonl,
                         ::testing::Values(BadJsonlCase{"TornLastLine", "{\"a\": 1}\n{\"b\": ", 2},
                                           BadJsonlCase{"GarbageInTheMiddle", "{\"a\": 1}\n\nnot json\n{\"b\": 2}\n",
                                                        3},
                                           BadJsonlCase{"NotAnObject", "{\"a\": 1}\n[1, 2]\n", 2},
                                           BadJsonlCase{"TwoValuesOnOneLine", "{\"a\": 1} {\"b\": 2}\n", 1},
                                           BadJsonlCase{"InvalidUtf8", "{\"a\": \"\xff\"}\n", 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HomeTest, AppendedLinesAreOneLineAsciiJson) {
    const fs::path file = paths::conversation(kId);
    paths::append_jsonl(file, Json{{"role", "person"}, {"content", "Grüße 😀"}, {"channel", nullptr}});
    paths::append_jsonl(file, Json{{"role", "persona"}, {"content", "line\nbreak"}});
    EXPECT_EQ(slurp(file),
              "{\"role\": \"person\", \"content\": \"Gr\\u00fc\\u00dfe \\ud83d\\ude00\", \"channel\": null}\n"
              "{\"role\": \"persona\", \"content\": \"line\\nbreak\"}\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(logged.empty()) << "append_jsonl writes no log line";
    EXPECT_EQ(paths::read_jsonl(file).size(), 2u);
}

TEST_F(HomeTest, AppendLineAddsANewlineAndLogs) {
    const fs::path file = paths::history_briefing(kId);
    paths::append_line(file, "- 2026-04-17T00:01:38.564000+02:00: conversation-2026-04-17.md");
    paths::append_line(file, "- second");
    EXPECT_EQ(slurp(file), "- 2026-04-17T00:01:38.564000+02:00: conversation-2026-04-17.md\n- second\n");
    ASSERT_EQ(entries("Appending line to file").size(), 2u);
    EXPECT_EQ(entries("Appending line to file")[0].context, (Json{{"path", file.string()}}));
}

// ---- Whole-file writes ----

TEST_F(HomeTest, SaveAsStringAndBinaryReplaceTheFile) {
    const fs::path text = paths::person_identity(kId);
    paths::save_as_string(text, "first, a longer text");
    paths::save_as_string(text, "second");
    EXPECT_EQ(slurp(text), "second");
    const fs::path bytes = paths::media(kId) / "drawing-20260417-093012.png";
    const std::string data("\x89PNG\r\n\x1a\n\0\0", 10);
    paths::save_as_binary(bytes, data);
    EXPECT_EQ(slurp(bytes), data);
    EXPECT_THAT(tree(paths::home(kId)), ElementsAre("media", "media/drawing-20260417-093012.png", "person.md"));
    EXPECT_EQ(entries("Saving string file").size(), 2u);
    EXPECT_EQ(entries("Saving binary file")[0].context, (Json{{"path", bytes.string()}}));
}

struct FailedWriteCase {
    std::string name;
    std::function<void(const fs::path&)> write;  // writes new, longer content to the file
    friend void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }
};

class FailedWrite : public HomeTest, public ::testing::WithParamInterface<FailedWriteCase> {};

// A full disk (writes past the size limit fail with EFBIG) during a
// whole-file rewrite raises with the file's path and leaves the old file.
TEST_P(FailedWrite, OnAFullDiskKeepsTheOldFile) {
    const fs::path file = paths::routines(kId);
    const std::string old = "{\n  \"routines\": []\n}";
    spit(file, old);
    try {
        FileSizeLimit limit(16);
        GetParam().write(file);
        ADD_FAILURE() << "expected a failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(file.string()));
    }
    EXPECT_EQ(slurp(file), old);
    EXPECT_THAT(tree(file.parent_path()), ElementsAre("routines.json")) << "no temporary file is left behind";
}

const std::string kLong(200, 'x');

INSTANTIATE_TEST_SUITE_P(
    Home, FailedWrite,
    ::testing::Values(FailedWriteCase{"SaveAsString", [](const fs::path& f) { paths::save_as_string(f, kLong); }},
                      FailedWriteCase{"SaveAsBinary", [](const fs::path& f) { paths::save_as_binary(f, kLong); }},
                      FailedWriteCase{"SaveAsJson",
                                      [](const fs::path& f) {
                                          paths::save_as_json(kId, f, Json{{"k", kLong}});
                                      }},
                      FailedWriteCase{"AddRoutine",
                                      [](const fs::path&) { paths::add_routine(kId, kLong, "00:00", "daily"); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(HomeTest, AWriteOverADirectoryRaisesWithThePathAndChangesNothing) {
    const fs::path file = paths::person_traits(kId);
    fs::create_directories(file / "inner");
    try {
        paths::save_as_string(file, "text");
        FAIL() << "expected a failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("traits.md"));
    }
    EXPECT_THAT(tree(paths::home(kId)), ElementsAre("traits.md", "traits.md/inner"));
}

TEST_F(HomeTest, AWriteBelowAFileRaisesWithThePath) {
    spit(paths::home(kId) / "media", "a file where a directory should be");
    EXPECT_THROW(paths::save_as_binary(paths::screenshots(kId) / "1.png", "png"), fs::filesystem_error);
    EXPECT_EQ(slurp(paths::home(kId) / "media"), "a file where a directory should be");
}

TEST_F(HomeTest, AFailedAppendLeavesNoTornLine) {
    const fs::path file = paths::conversation(kId);
    spit(file, "{\"a\": 1}\n");
    try {
        FileSizeLimit limit(20);
        paths::append_jsonl(file, Json{{"content", kLong}});
        ADD_FAILURE() << "expected a failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("conversation.jsonl"));
    }
    EXPECT_EQ(slurp(file), "{\"a\": 1}\n");
    EXPECT_EQ(paths::read_jsonl(file).size(), 1u);
}

// ---- Listing, matching, deleting, copying ----

TEST_F(HomeTest, MdFilesListsMarkdownFilesByName) {
    const fs::path dir = paths::meanings(kId);
    spit(dir / "b.md", "b");
    spit(dir / "a.md", "a");
    spit(dir / "c.txt", "c");
    spit(dir / "learned.json", "{}");
    spit(dir / "A.MD", "upper");
    fs::create_directories(dir / "folder.md");
    EXPECT_THAT(paths::md_files(dir), ElementsAre(dir / "a.md", dir / "b.md"));
    EXPECT_EQ(entries("Listing markdown files in directory")[0].context, (Json{{"directory", dir.string()}}));
    EXPECT_TRUE(entries("Directory not found").empty());
}

TEST_F(HomeTest, MdFilesOfAMissingDirectoryIsEmptyWithAWarning) {
    EXPECT_THAT(paths::md_files(paths::lessons(kId)), ElementsAre());
    ASSERT_EQ(entries("Directory not found").size(), 1u);
    EXPECT_EQ(entries("Directory not found")[0].level, logger::Level::warning);
    EXPECT_EQ(entries("Directory not found")[0].context, (Json{{"directory", paths::lessons(kId).string()}}));
}

TEST_F(HomeTest, ReadFilesMatchingSkipsEmptyFilesAndKeepsNameOrder) {
    const fs::path dir = paths::history(kId);
    spit(dir / "conversation-2026-04-17.md", "\n[09:00] person: hi\n");
    spit(dir / "conversation-2026-04-16.md", "yesterday");
    spit(dir / "conversation-2026-04-18.md", "  \n ");
    spit(dir / "reminder-2026-04-17-09-00-1.md", "call");
    spit(dir / ".conversation-2026-04-17.md.tmp", "hidden");
    EXPECT_THAT(paths::read_files_matching(kId, dir, "conversation-*"),
                ElementsAre("File: conversation-2026-04-16.md\nyesterday",
                            "File: conversation-2026-04-17.md\n[09:00] person: hi"));
    EXPECT_THAT(paths::read_files_matching(kId, dir, "*2026-04-17*"),
                ElementsAre("File: conversation-2026-04-17.md\n[09:00] person: hi",
                            "File: reminder-2026-04-17-09-00-1.md\ncall"));
    EXPECT_THAT(paths::read_files_matching(kId, paths::lessons(kId), "*"), ElementsAre());
    EXPECT_EQ(entries("Reading files matching pattern")[0].context,
              (Json{{"persona_id", kId}, {"pattern", "conversation-*"}}));
}

TEST_F(HomeTest, DeleteRecursivelyRemovesTheTreeButNotWhatLinksPointTo) {
    const fs::path outside = scratch / "outside";
    spit(outside / "keep.txt", "keep");
    const fs::path dir = paths::home(kId);
    spit(dir / "a/b/c.txt", "c");
    fs::create_directory_symlink(outside, dir / "link");
    paths::delete_recursively(dir);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
    paths::delete_recursively(dir);  // a missing path is no error
    EXPECT_EQ(entries("Deleting path recursively").size(), 2u);
}

// Copying and moving a tree into a home place its files the same way; a move takes them out of the source.
struct PlaceTreeCase {
    std::string name;
    void (*place)(const fs::path& source, const fs::path& destination);
    std::string logged;
    bool keeps_source;
    friend void PrintTo(const PlaceTreeCase& c, std::ostream* os) { *os << c.name; }
};

class PlaceTree : public HomeTest, public ::testing::WithParamInterface<PlaceTreeCase> {};

TEST_P(PlaceTree, MergesAndReplacesFilesOfTheSameName) {
    const fs::path source = paths::staging(kId);
    const fs::path destination = paths::home(kId);
    spit(source / "config.json", "new config");
    spit(source / "history/conversation-2026-04-17.md", "new day");
    fs::create_directories(source / "lessons");
    fs::create_symlink("/etc/passwd", source / "planted");
    spit(destination / "config.json", "old config");
    spit(destination / "memory.json", "[]");
    GetParam().place(source, destination);
    EXPECT_EQ(slurp(destination / "config.json"), "new config");
    EXPECT_EQ(slurp(destination / "memory.json"), "[]");
    EXPECT_EQ(slurp(destination / "history/conversation-2026-04-17.md"), "new day");
    EXPECT_TRUE(fs::is_directory(destination / "lessons"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "planted"))) << "links are not placed";
    EXPECT_THAT(tree(destination),
                ElementsAre("config.json", "history", "history/conversation-2026-04-17.md", "lessons", "memory.json"));
    EXPECT_EQ(fs::exists(source / "history/conversation-2026-04-17.md"), GetParam().keeps_source);
    EXPECT_TRUE(fs::is_symlink(source / "planted"));
    EXPECT_EQ(entries(GetParam().logged)[0].context,
              (Json{{"source", source.string()}, {"destination", destination.string()}}));
}

TEST_P(PlaceTree, AMissingSourceRaises) {
    EXPECT_THROW(GetParam().place(paths::staging(kId), paths::home(kId)), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(paths::home(kId)));
}

INSTANTIATE_TEST_SUITE_P(
    Home, PlaceTree,
    ::testing::Values(PlaceTreeCase{"Copy", paths::copy_recursively, "Copying path recursively", true},
                      PlaceTreeCase{"Move", paths::move_recursively, "Moving path recursively", false}),
    [](const auto& info) { return info.param.name; });

// ---- Routines ----

TEST_F(HomeTest, AddRoutineStartsTheTableAndAppends) {
    paths::add_routine(kId, "sleep", "00:00", "daily");
    const fs::path file = paths::routines(kId);
    EXPECT_EQ(slurp(file),
              "{\n  \"routines\": [\n    {\n      \"spec\": \"sleep\",\n      \"time\": \"00:00\",\n"
              "      \"recurrence\": \"daily\"\n    }\n  ]\n}");
    paths::add_routine(kId, "backup", "03:30", "weekly");
    const Json table = paths::read_json(file);
    ASSERT_EQ(table["routines"].size(), 2u);
    EXPECT_EQ(table["routines"][1], (Json{{"spec", "backup"}, {"time", "03:30"}, {"recurrence", "weekly"}}));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(entries("Adding routine")[0].context,
              (Json{{"persona_id", kId}, {"spec", "sleep"}, {"time", "00:00"}, {"recurrence", "daily"}}));
}

class BadRoutines : public HomeTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadRoutines, FailWithNothingWritten) {
    const fs::path file = paths::routines(kId);
    spit(file, GetParam());
    EXPECT_THROW(paths::add_routine(kId, "sleep", "00:00", "daily"), paths::JsonParseError);
    EXPECT_EQ(slurp(file), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Home, BadRoutines,
                         ::testing::Values("{\"routines\": [", "[]", "{\"routines\": {}}", "not json", ""));

// ---- Named entries ----

TEST_F(HomeTest, HistoryEntriesAreNamedByEventAndDateAndNeverOverwritten) {
    const std::string date = date_stamp(now());
    const std::string first = paths::add_history_entry(kId, "conversation", "[t] person: morning");
    const std::string second = paths::add_history_entry(kId, "conversation", "[t] person: evening");
    const std::string third = paths::add_history_entry(kId, "conversation", "[t] person: night");
    EXPECT_EQ(first, "conversation-" + date + ".md");
    EXPECT_EQ(second, "conversation-" + date + "-2.md");
    EXPECT_EQ(third, "conversation-" + date + "-3.md");
    const fs::path dir = paths::history(kId);
    EXPECT_EQ(slurp(dir / first), "[t] person: morning");
    EXPECT_EQ(slurp(dir / second), "[t] person: evening");
    EXPECT_EQ(slurp(dir / third), "[t] person: night");
    EXPECT_EQ(mode_of(dir / first), 0600u);
    EXPECT_EQ(tree(dir).size(), 3u) << "no temporary file is left behind";
    EXPECT_EQ(entries("Adding history entry")[0].context, (Json{{"persona_id", kId}}));
}

TEST_F(HomeTest, AFiredReminderBecomesAHistoryEntryNamedAfterItsFile) {
    const std::string name = paths::add_history_entry(kId, "reminder-2026-04-17-09-00-20260416183012", "Call mum");
    EXPECT_EQ(name, "reminder-2026-04-17-09-00-20260416183012-" + date_stamp(now()) + ".md");
}

class BadEvent : public HomeTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadEvent, IsRefusedWithNothingWritten) {
    EXPECT_THROW(paths::add_history_entry(kId, GetParam(), "text"), std::invalid_argument);
    EXPECT_THROW(paths::save_destiny_entry(kId, GetParam(), "2026-05-01 09:30", "text"), std::invalid_argument);
    EXPECT_THAT(tree(root), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(Home, BadEvent, ::testing::Values("", "../escape", "a/b", "/abs", "a\\b"));

TEST_F(HomeTest, TrainingBatchesAreNamedByDateAndNeverOverwritten) {
    const std::string date = date_stamp(now());
    const fs::path first = paths::add_training_set(kId, "{\n  \"training_pairs\": []\n}");
    const fs::path second = paths::add_training_set(kId, "{\n  \"training_pairs\": [1]\n}");
    EXPECT_EQ(first, paths::training_set(kId) / ("batch-" + date + ".json"));
    EXPECT_EQ(second, paths::training_set(kId) / ("batch-" + date + "-2.json"));
    EXPECT_EQ(slurp(first), "{\n  \"training_pairs\": []\n}");
    EXPECT_EQ(slurp(second), "{\n  \"training_pairs\": [1]\n}");
    EXPECT_EQ(entries("Adding training set").size(), 2u);
}

// ---- mp3 ----

struct Mp3Case {
    std::string name;
    std::string file;
    bool expected;
    friend void PrintTo(const Mp3Case& c, std::ostream* os) { *os << c.name; }
};

class Mp3 : public ::testing::TestWithParam<Mp3Case> {};

TEST_P(Mp3, ChecksTheExtensionIgnoringCase) { EXPECT_EQ(paths::mp3(GetParam().file), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Home, Mp3,
                         ::testing::Values(Mp3Case{"Lower", "voice-20260417-093012.mp3", true},
                                           Mp3Case{"Upper", "NOTE.MP3", true}, Mp3Case{"Mixed", "a.Mp3", true},
                                           Mp3Case{"Ogg", "telegram-20260417-093012.ogg", false},
                                           Mp3Case{"Bare", "mp3", false}, Mp3Case{"Empty", "", false},
                                           Mp3Case{"Inner", "a.mp3.wav", false}),
                         [](const auto& info) { return info.param.name; });

class ConvertToMp3 : public testing::HomeTest {};

TEST_F(ConvertToMp3, LogsAndReportsATranscoderFailure) {
    const fs::path source = scratch / "note.ogg";
    testing::spit(source, "not audio at all");
    EXPECT_THROW(paths::convert_to_mp3(source, scratch / "note.mp3"), audio::TranscodeError);
    ASSERT_EQ(entries("Converting audio to mp3").size(), 1u);
    EXPECT_EQ(entries("Converting audio to mp3")[0].context["source"], source.string());
    EXPECT_FALSE(fs::exists(scratch / "note.mp3"));
}

}  // namespace
}  // namespace orvanta
