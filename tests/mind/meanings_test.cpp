#include "mind/meanings.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"

namespace orvanta {
namespace {

using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

class MeaningsTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        id = new_id();
    }

    fs::path body(const std::string& file_id) const { return paths::meanings(id) / (file_id + ".md"); }
    void learned(const std::string& json) const { spit(paths::learned(id), json); }

    // (stem, intention, body) of every entry, in catalogue order.
    static std::vector<std::tuple<std::string, std::string, std::string>> entries(const Catalogue& catalogue) {
        std::vector<std::tuple<std::string, std::string, std::string>> out;
        for (const Meaning& meaning : catalogue) {
            out.emplace_back(meaning.name, meaning.intention, meaning.path);
        }
        return out;
    }

    std::string id;
};

// ---- built-in catalogue -------------------------------------------------------------------------------

TEST_F(MeaningsTest, BuiltinListsAllSixInOrderWithTrimmedBodiesAndEmptyOnesForMissingFiles) {
    const fs::path data = scratch / "data";
    spit(data / "chatting.md", "\n  1. Talk.\n\n");
    spit(data / "recalling.md", "1. Recall.");
    const Catalogue catalogue = meanings::builtin(data);
    ASSERT_EQ(catalogue.size(), 6u);
    std::vector<std::string> stems;
    for (const Meaning& meaning : catalogue) {
        stems.push_back(meaning.name);
    }
    EXPECT_EQ(stems, (std::vector<std::string>{"chatting", "exploring_filesystem", "recalling", "scheduling",
                                               "troubleshooting", "using_a_desktop"}));
    EXPECT_EQ(catalogue.find("chatting")->path, "1. Talk.");
    EXPECT_EQ(catalogue.find("chatting")->intention, "Any type of conversation, there is nothing to do but talk");
    EXPECT_EQ(catalogue.find("recalling")->path, "1. Recall.");
    EXPECT_EQ(catalogue.find("scheduling")->path, "");
    EXPECT_EQ(catalogue.find("using_a_desktop")->intention,
              "Working with a graphical application — clicking, typing, navigating windows and menus");
}

// The shipped procedures are what a persona follows: each must be a numbered
// procedure that names only capabilities she really has.
TEST_F(MeaningsTest, ShippedBodiesAreNumberedStepsNamingOnlyRealCapabilities) {
    const std::set<std::string> known{
        // platform tools
        "filesystem.file_metadata", "filesystem.write", "filesystem.append", "filesystem.read", "filesystem.delete",
        "filesystem.create_dir", "filesystem.delete_dir", "filesystem.copy_dir", "filesystem.convert_md_to_pdf",
        "filesystem.convert_txt_to_pdf", "filesystem.convert_md_to_docx", "filesystem.convert_txt_to_docx",
        "filesystem.convert_csv_to_xlsx", "http.request", "http.download", "http.fetch", "http.upload",
        "http.oauth1_request", "OS.execute", "OS.run",
        // abilities
        "check_calendar", "check_health", "listen_to", "watch", "locate", "look_at", "peek_instruction",
        "recall_history", "research_into", "save_destiny", "screen", "search",
        // voice and cognitive verbs
        "write", "say", "draw", "send", "notify", "done"};
    const std::regex mention(R"(tools\.([A-Za-z_]+(?:\.[A-Za-z_0-9]+)?))");
    const Catalogue& catalogue = meanings::builtin();
    ASSERT_EQ(catalogue.size(), 6u);
    for (const Meaning& meaning : catalogue) {
        SCOPED_TRACE(meaning.name);
        EXPECT_TRUE(meaning.path.starts_with("1. ")) << "a numbered procedure starts at step 1";
        EXPECT_FALSE(meaning.path.starts_with("# ")) << "no top-level heading";
        EXPECT_NE(meaning.path.find("\n2. "), std::string::npos);
        std::size_t mentions = 0;
        for (auto it = std::sregex_iterator(meaning.path.begin(), meaning.path.end(), mention);
             it != std::sregex_iterator(); ++it) {
            ++mentions;
            EXPECT_TRUE(known.contains((*it)[1].str())) << "unknown capability tools." << (*it)[1];
        }
        EXPECT_GT(mentions, 0u);
    }
}

// ---- custom catalogue ---------------------------------------------------------------------------------

TEST_F(MeaningsTest, CustomIsEmptyWithoutTheDirectoryOrWithoutLearnedJson) {
    EXPECT_TRUE(meanings::custom(id).empty());
    spit(body("a"), "1. Something.");
    EXPECT_TRUE(meanings::custom(id).empty());
    learned("  \n");
    EXPECT_TRUE(meanings::custom(id).empty());
}

TEST_F(MeaningsTest, CustomFollowsLearnedJsonAndSkipsEntriesWithoutABody) {
    spit(body("b-id"), "\n1. Second.\n");
    spit(body("a-id"), "1. First.\n");
    learned(R"({"Second intention": "b-id", "Missing body": "gone", "First intention": "a-id", "Odd": 5})");
    EXPECT_EQ(entries(meanings::custom(id)),
              (std::vector<std::tuple<std::string, std::string, std::string>>{
                  {"b-id", "Second intention", "1. Second."}, {"a-id", "First intention", "1. First."}}));
}

TEST_F(MeaningsTest, CustomLetsTheLaterIntentionForOneFileWinInTheFirstPlace) {
    spit(body("x"), "body x");
    spit(body("y"), "body y");
    learned(R"({"Old name": "x", "Other": "y", "New name": "x"})");
    EXPECT_EQ(entries(meanings::custom(id)), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                                 {"x", "New name", "body x"}, {"y", "Other", "body y"}}));
}

TEST_F(MeaningsTest, CustomNeverReadsOutsideTheMeaningsDirectory) {
    spit(paths::home(id) / "person.md", "the person's file");
    spit(scratch / "outside.md", "outside");
    spit(body("ok"), "fine");
    const std::string escape = (scratch / "outside").string();
    learned(Json{{"Home", "../person"}, {"Absolute", escape}, {"Dots", ".."}, {"Fine", "ok"}}.dump());
    EXPECT_EQ(entries(meanings::custom(id)),
              (std::vector<std::tuple<std::string, std::string, std::string>>{{"ok", "Fine", "fine"}}));
}

TEST_F(MeaningsTest, CustomRefusesALearnedJsonThatDoesNotParse) {
    learned("{\"cut off\": ");
    EXPECT_THROW(meanings::custom(id), paths::JsonParseError);
    learned("[\"not a map\"]");
    EXPECT_TRUE(meanings::custom(id).empty());
}

// ---- filing -------------------------------------------------------------------------------------------

TEST_F(MeaningsTest, SaveLessonWritesTheTrimmedHeadingAndBodyUnderAFreshId) {
    const std::string first = meanings::save_lesson(id, "  Planning a trip ", "\n1. Pick dates.\n2. Book.\n\n");
    EXPECT_TRUE(
        std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(slurp(paths::lessons(id) / (first + ".md")), "# Planning a trip\n\n1. Pick dates.\n2. Book.\n");
    const std::string second = meanings::save_lesson(id, "Planning a trip", "Again");
    EXPECT_NE(first, second);
    EXPECT_EQ(slurp(paths::lessons(id) / (second + ".md")), "# Planning a trip\n\nAgain\n");
}

TEST_F(MeaningsTest, SaveLessonRefusesEmptyInput) {
    const auto message = [&](std::string_view intention, std::string_view body_text) {
        try {
            meanings::save_lesson(id, intention, body_text);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message(" \n ", "1. Do it."), "lesson intention is empty");
    EXPECT_EQ(message("Planning", "\t\n"), "lesson body is empty");
    EXPECT_EQ(message("", ""), "lesson intention is empty");
    EXPECT_FALSE(fs::exists(paths::lessons(id)));
}

TEST_F(MeaningsTest, SaveMeaningWritesTheBodyAndPointsItsIntentionAtIt) {
    learned(R"({"Planning a trip": "older", "Other": "o"})");
    meanings::save_meaning(id, Meaning{.name = "newer", .intention = "Planning a trip", .path = "  1. Go.\n\n"});
    EXPECT_EQ(slurp(body("newer")), "1. Go.\n");
    EXPECT_EQ(meanings::read_learned(id), parse_json(R"({"Planning a trip": "newer", "Other": "o"})"));
    EXPECT_EQ(slurp(paths::learned(id)), "{\n  \"Planning a trip\": \"newer\",\n  \"Other\": \"o\"\n}");
    const Catalogue catalogue = meanings::custom(id);
    ASSERT_NE(catalogue.find("newer"), nullptr);
    EXPECT_EQ(catalogue.find("newer")->path, "1. Go.");

    EXPECT_THROW(meanings::save_meaning(id, Meaning{.name = "../escape", .intention = "x", .path = "y"}),
                 std::invalid_argument);
    EXPECT_FALSE(fs::exists(paths::home(id) / "escape.md"));
}

TEST_F(MeaningsTest, RemoveMeaningDeletesTheBodyAndEveryEntryNamingIt) {
    spit(body("gone"), "1. Old.");
    spit(body("kept"), "1. Kept.");
    learned(R"({"One": "gone", "Two": "kept", "Three": "gone"})");
    EXPECT_TRUE(meanings::remove_meaning(id, "gone"));
    EXPECT_FALSE(fs::exists(body("gone")));
    EXPECT_EQ(meanings::read_learned(id), parse_json(R"({"Two": "kept"})"));
    EXPECT_FALSE(meanings::remove_meaning(id, "gone"));
    EXPECT_FALSE(meanings::remove_meaning(id, "chatting"));
}

TEST_F(MeaningsTest, RemoveMeaningNeverDeletesOutsideTheMeaningsDirectory) {
    spit(paths::home(id) / "person.md", "keep me");
    spit(body("kept"), "1. Kept.");
    for (const std::string& name :
         std::vector<std::string>{"../person", (paths::home(id) / "person").string(), "..\\person", ""}) {
        EXPECT_FALSE(meanings::remove_meaning(id, name)) << name;
    }
    EXPECT_EQ(slurp(paths::home(id) / "person.md"), "keep me");
    EXPECT_TRUE(fs::exists(body("kept")));
}

// ---- the instruction test -----------------------------------------------------------------------------

struct ValidityCase {
    std::string name;
    std::string instruction;
    Json tools;
    bool valid;
};

class InstructionValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(InstructionValidity, Judges) {
    const meanings::KnownTools known{.platform = {"OS.execute", "filesystem.read", "filesystem.write"},
                                     .abilities = {"save_destiny", "look_at"}};
    const ValidityCase& c = GetParam();
    EXPECT_EQ(meanings::is_valid(c.instruction, c.tools, known), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Meanings, InstructionValidity,
    ::testing::Values(
        ValidityCase{"CallFormOfAPlatformTool", "1. Run it.", Json{"tools.OS.execute(command)"}, true},
        ValidityCase{"BareAndPaddedNames", "1. Read.", Json{" filesystem.read ", "tools.write", "look_at"}, true},
        ValidityCase{"VerbBesideAPlatformTool", "1. Write.", Json{"tools.write", "filesystem.write"}, true},
        ValidityCase{"OnlyAnAbility", "1. Save.", Json{"save_destiny"}, false},
        ValidityCase{"OnlyVoiceVerbs", "1. Talk.", Json{"write", "notify", "done"}, false},
        ValidityCase{"OneUnknownName", "1. Go.", Json{"OS.execute", "teleport"}, false},
        ValidityCase{"NoTools", "1. Go.", Json::array(), false},
        ValidityCase{"OnlyEmptyNames", "1. Go.", Json{" ", "tools.", "(x)"}, false},
        ValidityCase{"EmptyNamesAreDropped", "1. Go.", Json{"", "OS.execute"}, true},
        ValidityCase{"WhiteSpaceBody", " \n\t ", Json{"OS.execute"}, false},
        ValidityCase{"NamesAreCaseSensitive", "1. Go.", Json{"os.execute"}, false},
        ValidityCase{"AnItemThatIsNotText", "1. Go.", Json{"OS.execute", 5}, false},
        ValidityCase{"ToolsThatAreNotAList", "1. Go.", Json("OS.execute"), false},
        ValidityCase{"NullTools", "1. Go.", Json(nullptr), false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta
