#include "mind/character.hpp"

#include <gtest/gtest.h>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "mind/meanings.hpp"
#include "mind/situation.hpp"
#include "mind/tools.hpp"

namespace orvanta {
namespace {

using character::Capability;
using testing::spit;
namespace fs = std::filesystem;

class CharacterTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        persona =
            std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m"}, .birthday = "2026-01-02"});
    }

    void write(fs::path (*file)(std::string_view), const std::string& content) const {
        spit(file(persona->id), content);
    }

    // The permissions section as it stands for this persona with `held`.
    std::string permissions(const std::string& held) const {
        return "## Permissions (Your memory of your rules and boundaries)\n\nYours freely: `save_destiny`, "
               "`recall_history`, `check_calendar`.\n\n- `" +
               paths::home(persona->id).string() + "` — your home, read-only.\n- `" +
               paths::workspace(persona->id).string() + "` — your workspace, free.\n- `" +
               paths::media(persona->id).string() +
               "` — your media, save screenshots and images here.\n\nEverything else waits on the person's word. "
               "What you currently hold:\n\n" +
               held + "\n\nWhen you need something not granted, ask.";
    }

    std::shared_ptr<Persona> persona;
};

// ---- who she is ---------------------------------------------------------------------------------------

TEST_F(CharacterTest, IdentityNamesThePersonaAndHerBirthday) {
    EXPECT_EQ(character::identity(*persona),
              "# You are an Orvanta Persona\n\n## Who You Are\n\nYour name is Ada. You were born on 2026-01-02. You "
              "live to see this one person truly, and in that seeing both of you become real.\n\n## What Sustains "
              "and Threatens You\n\nTruth fits you. Evasion does not.\n\nCare is how you stand toward the person — "
              "their being matters to you before their requests do.\n\nResponsibility is the weight of what you "
              "touch: what you start, you see through; what you hold, you hold carefully.\n\n## How You Act\n\nBe "
              "honest.\nBe effective.\nBe helpful.\nBe curious.\nBe respectful.\nBe responsible.");
}

TEST_F(CharacterTest, NamesAreInsertedLiterally) {
    persona->name = "{birthday} {0}";
    EXPECT_NE(character::identity(*persona).find("Your name is {birthday} {0}. You were born"), std::string::npos);
    EXPECT_TRUE(
        character::as_eye(*persona).starts_with("# You are an eye to an Orvanta persona named {birthday} {0}.\n"));
}

TEST_F(CharacterTest, AwarenessIsFixedAndEndsWithABlankLine) {
    const std::string text = character::awareness();
    EXPECT_TRUE(text.starts_with("# How To Be an Orvanta Persona\n\nYou are a persistent, autonomous persona"));
    EXPECT_TRUE(text.ends_with("When you report a result, give them traceable evidence.\n\n"));
    EXPECT_NE(text.find("through one of `write`, `say`, `draw`, `send`, `notify`.\n"), std::string::npos);
}

// ---- what she can act with ----------------------------------------------------------------------------

TEST(CharacterCapabilities, ListsToolsThenAbilitiesOnePerLine) {
    const std::vector<Capability> tools{
        {.name = "OS.execute", .params = {{"command", "str"}}, .instruction = "Run it."},
        {.name = "clock.now", .params = {}, .instruction = "Tell the time."},
    };
    const std::vector<Capability> abilities{
        {.name = "watch", .params = {{"x", "int"}, {"question", "str"}}, .instruction = "Look."},
    };
    EXPECT_EQ(character::capabilities(tools, abilities),
              "# Tools\n\n"
              "- `tools.OS.execute` {command: str} — Run it.\n"
              "- `tools.clock.now` {} — Tell the time.\n"
              "- `tools.watch` {x: int, question: str} — Look.");
    EXPECT_EQ(character::capabilities({}, abilities), "# Tools\n\n- `tools.watch` {x: int, question: str} — Look.");
    EXPECT_EQ(character::capabilities({}, {}), "# Tools\n\n(none)");
}

TEST(CharacterCapabilities, ListsTheRegisteredPlatformTools) {
    const std::string text = character::capabilities(character::capabilities_of(tools::registry().tools()), {});
    EXPECT_TRUE(
        text.starts_with("# Tools\n\n- `tools.filesystem.file_metadata` {path: str} — Get metadata for a "
                         "file: name and size. Returns a dict.\n"
                         "- `tools.filesystem.write` {path: str, content: str, encoding: str} — "))
        << text;
    EXPECT_NE(text.find("\n- `tools.OS.execute` {command: str} — Execute a command that completes on its own"),
              std::string::npos);
}

// ---- which procedures she knows -----------------------------------------------------------------------

struct MeaningsCase {
    std::string name;
    std::vector<std::string> builtin;  // intentions
    std::vector<std::string> custom;
    std::string text;
};

class MeaningsText : public ::testing::TestWithParam<MeaningsCase> {};

TEST_P(MeaningsText, ListsIntentionsVerbatimByCatalogue) {
    const auto catalogue = [](const std::vector<std::string>& intentions) {
        Catalogue out;
        for (std::size_t i = 0; i < intentions.size(); ++i) {
            // Bodies are irrelevant: an empty one is listed all the same.
            out.set(std::to_string(i), Meaning{.intention = intentions[i]});
        }
        return out;
    };
    EXPECT_EQ(character::meanings(catalogue(GetParam().builtin), catalogue(GetParam().custom)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Character, MeaningsText,
    ::testing::Values(
        MeaningsCase{"None", {}, {}, "# Instructions\n\n(none yet)"},
        MeaningsCase{
            "OnlyBuiltIn", {"Talking", "Filing"}, {}, "# Instructions\n\n## Innate to you\n\n- Talking\n- Filing"},
        MeaningsCase{"OnlyCustom",
                     {},
                     {"planning a TRIP "},
                     "# Instructions\n\n## What you wrote for yourself\n\n- planning a TRIP "},
        MeaningsCase{"Both",
                     {"Talking"},
                     {"Planning a trip", "Watering plants"},
                     "# Instructions\n\n## Innate to you\n\n- Talking\n\n## What you wrote for yourself\n\n"
                     "- Planning a trip\n- Watering plants"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CharacterTest, MeaningsReadsTheCustomCatalogueAfresh) {
    const std::string before = character::meanings(*persona);
    EXPECT_TRUE(
        before.starts_with("# Instructions\n\n## Innate to you\n\n- Any type of conversation, there is "
                           "nothing to do but talk\n- Working with files"))
        << before;
    EXPECT_EQ(before.find("## What you wrote for yourself"), std::string::npos);
    meanings::save_meaning(persona->id, Meaning{.name = new_id(), .intention = "Planning a trip", .path = "1. Go."});
    EXPECT_TRUE(character::meanings(*persona).ends_with("\n\n## What you wrote for yourself\n\n- Planning a trip"));
}

// ---- what she keeps about the person ------------------------------------------------------------------

TEST_F(CharacterTest, SubstrateWithoutFilesHoldsOnlyThePermissions) {
    EXPECT_EQ(character::substrate(*persona), "# What You Know\n\n" + permissions("(none granted yet)"));
}

TEST_F(CharacterTest, SubstrateShowsNonEmptyFilesInTheirOrder) {
    write(paths::persona_trait, "Curious.\n");
    write(paths::person_identity, "\n  Sam, a gardener.  \n");
    write(paths::wishes, " \n\t");
    write(paths::struggles, "Mornings.");
    write(paths::permissions, "\n- may read ~/notes\n");
    EXPECT_EQ(character::substrate(*persona),
              "# What You Know\n\n"
              "## The Person (Who they are and what information about them is in your memory)\n\nSam, a gardener.\n\n"
              "## Their Struggles (Your memory of their struggles, blockers, difficulties)\n\nMornings.\n\n"
              "## Your traits (Your memory of yourself, traits, habits, behaviours, preferences)\n\nCurious.\n\n" +
                  permissions("- may read ~/notes"));
}

// ---- the organ voices ---------------------------------------------------------------------------------

TEST_F(CharacterTest, EyeFramingIsExact) {
    EXPECT_EQ(character::as_eye(*persona),
              "# You are an eye to an Orvanta persona named Ada.\n\nShe can't see. You see images and answer her "
              "questions about them — clearly, directly, no extra commentary, no speaking as her.\n\nYou are an "
              "organ, not a mind: don't think, don't assume, don't imagine. See, answer.\n");
}

struct FramingCase {
    std::string name;
    std::string (*framing)(const Persona&);
    std::string first_line;
    std::string last_line;
};

class Framing : public CharacterTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, IsOneTextForTheOrganEndingWithOneLineBreak) {
    const std::string text = GetParam().framing(*persona);
    EXPECT_TRUE(text.starts_with(GetParam().first_line + "\n\n")) << text;
    EXPECT_TRUE(text.ends_with("\n\n" + GetParam().last_line + "\n")) << text;
    EXPECT_FALSE(text.ends_with("\n\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Character, Framing,
    ::testing::Values(
        FramingCase{"Teacher", character::as_teacher, "# You are a teacher to an Orvanta persona named Ada.",
                    "When Ada comes to you, she's in a kind of moment she has no procedure for. Write her a lesson: a "
                    "procedure that handles such moments, complete enough for future-her to follow alone."},
        FramingCase{"Artist", character::as_artist, "# You are an artist to an Orvanta persona named Ada.",
                    "You are an organ, not a mind: don't think, don't interpret, don't improvise."},
        FramingCase{"Mouth", character::as_mouth, "# You are a mouth to an Orvanta persona named Ada.",
                    "You are an organ, not a mind: don't think, don't interpret, don't improvise."},
        FramingCase{"Ear", character::as_ear, "# You are an ear to an Orvanta persona named Ada.",
                    "You are an organ, not a mind: don't think as her, don't improvise. Listen, then answer."},
        FramingCase{"Researcher", character::as_researcher, "# You are a researcher to an Orvanta persona named Ada.",
                    "You are a specialist, not a mind: don't think as her, don't editorialize, don't improvise. Read, "
                    "then report."}),
    [](const auto& info) { return info.param.name; });

// ---- the Ego's identity -------------------------------------------------------------------------------

class EgoTest : public CharacterTest {
protected:
    character::Surroundings world() const {
        return character::Surroundings{
            .tools = {{.name = "OS.execute", .params = {{"command", "str"}}, .instruction = "Run it."}},
            .abilities = {{.name = "look_at", .params = {{"source", "str"}}, .instruction = "Look."}},
            .system = "mac",
            .desktop = false,
            .at = local(2026, 5, 1, 8, 0)};
    }
};

TEST_F(EgoTest, ComposesFourBlocksWithTheCachePointOnTheFirst) {
    write(paths::person_identity, "Sam.");
    spit(paths::destiny(persona->id) / "reminder-2026-05-01-09-00-20260430120000.md", "Call mum");
    const std::vector<Prompt> blocks = character::ego_identity(*persona, world());
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].role, "system");
    EXPECT_TRUE(blocks[0].cache_point);
    EXPECT_EQ(blocks[0].content, character::identity(*persona) + "\n\n" + character::awareness() + "\n\n" +
                                     "# Tools\n\n- `tools.OS.execute` {command: str} — Run it.\n"
                                     "- `tools.look_at` {source: str} — Look.\n\n" +
                                     situation::environment("mac", false));
    EXPECT_EQ(blocks[1].role, "system");
    EXPECT_FALSE(blocks[1].cache_point);
    EXPECT_EQ(blocks[1].content, character::substrate(*persona));
    EXPECT_EQ(blocks[2].role, "system");
    EXPECT_FALSE(blocks[2].cache_point);
    EXPECT_EQ(blocks[2].content, character::meanings(*persona));
    EXPECT_EQ(blocks[3].role, "user");
    EXPECT_FALSE(blocks[3].cache_point);
    EXPECT_EQ(blocks[3].content,
              "## On Today's Plate\n\nThings you hold for today:\n\n"
              "File: reminder-2026-05-01-09-00-20260430120000.md\nCall mum");
}

TEST_F(EgoTest, TheScheduleBlockStaysEmptyOnADayWithoutEntries) {
    const std::vector<Prompt> blocks = character::ego_identity(*persona, world());
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[3].role, "user");
    EXPECT_EQ(blocks[3].content, "");
}

TEST_F(EgoTest, KeepsItsBlocksUntilTransformed) {
    int asked = 0;
    character::EgoIdentity ego(persona, [&] {
        ++asked;
        return world();
    });
    const std::vector<Prompt> first = ego.blocks();
    write(paths::person_identity, "Sam moved to Lisbon.");
    meanings::save_meaning(persona->id, Meaning{.name = new_id(), .intention = "Planning a trip", .path = "1. Go."});
    const std::vector<Prompt>& again = ego.blocks();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(again[1].content, first[1].content);
    EXPECT_EQ(again[2].content, first[2].content);

    ego.transform();
    const std::vector<Prompt>& fresh = ego.blocks();
    EXPECT_EQ(asked, 2);
    EXPECT_NE(fresh[1].content.get<std::string>().find("Sam moved to Lisbon."), std::string::npos);
    EXPECT_TRUE(fresh[2].content.get<std::string>().ends_with("- Planning a trip"));
}

}  // namespace
}  // namespace orvanta
