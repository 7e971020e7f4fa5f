// The night's mind: consolidate distils the conversation into the long-term files and the carried context, then
// archive files the perceived media of every archived conversation into the gallery, exactly once even across a crash.
#include <gtest/gtest.h>

#include "home/keyed_store.hpp"
#include "mind/archive.hpp"
#include "mind/cognition_fixture.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::CognitionTest;

constexpr const char* kConsolidates = "Live Your Consolidate moment";

class NightTest : public CognitionTest {
protected:
    fs::path home() const { return paths::home(persona->id); }
    fs::path gallery() const { return paths::gallery(persona->id); }

    // A perception report as realize leaves it: profound, with the medium it is about.
    MessagePtr report(const std::string& source, const std::string& status, const std::string& result,
                      const std::string& question = "") {
        auto message = std::make_shared<ToolResult>(
            "look_at", status, result,
            MessageFields{.media = Media{.source = source, .question = question}, .profound = true});
        memory->remember(message);
        return message;
    }

    std::vector<Json> gallery_entries() const { return paths::read_jsonl(gallery()); }
};

TEST_F(NightTest, AConsolidationRewritesTheFilesItNamesCarriesTheContextAndArchivesTheConversation) {
    testing::spit(paths::wishes(persona->id), "To sail.");
    testing::spit(paths::permissions(persona->id), "May read ~/notes.");
    memory->set_context("Yesterday's thread.");
    said("SYSTEM\nThe person wrote: I moved to Porto with my two cats.");
    answer(kConsolidates, to_line(Json{{"context", "  Ask how the move went.  "},
                                       {"person", Json::array({"Lives in Porto", "", "Has two cats"})},
                                       {"traits", "  Brief and warm.\n"},
                                       {"struggles", 7},
                                       {"persona_trait", ""}}));

    EXPECT_EQ(run(&Cognition::consolidate), Json::array());

    EXPECT_EQ(testing::slurp(paths::person_identity(persona->id)), "- Lives in Porto\n- Has two cats");
    EXPECT_EQ(testing::slurp(paths::person_traits(persona->id)), "Brief and warm.");
    EXPECT_EQ(testing::slurp(paths::struggles(persona->id)), "7");
    EXPECT_TRUE(fs::exists(paths::persona_trait(persona->id)));  // present and empty: emptied
    EXPECT_EQ(testing::slurp(paths::persona_trait(persona->id)), "");
    EXPECT_EQ(testing::slurp(paths::wishes(persona->id)), "To sail.");  // left out: untouched
    EXPECT_EQ(testing::slurp(paths::permissions(persona->id)), "May read ~/notes.");
    EXPECT_EQ(memory->context(), "Ask how the move went.");
    EXPECT_TRUE(memory->messages().empty());
    ASSERT_EQ(memory->archive().size(), 1u);
    EXPECT_EQ(memory->archive()[0].at(0)->content, "SYSTEM\nThe person wrote: I moved to Porto with my two cats.");
    EXPECT_EQ(branches("consolidate"), std::vector<std::string>{"consolidated"});
    // The Ego reads the new files at its next use.
    std::string identity;
    for (const Prompt& block : living->ego->identity()) {
        identity += block.content.is_string() ? block.content.get<std::string>() : block.content.dump();
    }
    EXPECT_NE(identity.find("Has two cats"), std::string::npos);
    // The question went to the thinking model with the conversation, the context and the declaration.
    const auto asked_for = asked(kConsolidates);
    ASSERT_EQ(asked_for.size(), 1u);
    EXPECT_NE(asked_for[0].body.find("\\\"persona_trait\\\": \\\"<text>\\\""), std::string::npos);
    EXPECT_NE(asked_for[0].body.find("Yesterday's thread."), std::string::npos);
}

TEST_F(NightTest, ABlankContextKeepsTheEarlierOne) {
    memory->set_context("Finish the packing list.");
    said("SYSTEM\nThe person wrote: good night");
    answer(kConsolidates, R"({"context": "   ", "person": "Ana."})");

    run(&Cognition::consolidate);

    EXPECT_EQ(memory->context(), "Finish the packing list.");
    EXPECT_EQ(testing::slurp(paths::person_identity(persona->id)), "Ana.");
}

TEST_F(NightTest, AnEmptyConversationAsksNothing) {
    EXPECT_EQ(run(&Cognition::consolidate), Json::array());

    EXPECT_EQ(branches("consolidate"), std::vector<std::string>{"no-messages"});
    EXPECT_TRUE(engine.requests("/api/chat").empty());
    EXPECT_TRUE(memory->archive().empty());
}

struct BadConsolidation {
    std::string name;
    std::string reply;
    std::string branch;
    friend void PrintTo(const BadConsolidation& c, std::ostream* os) { *os << c.name; }
};

class ConsolidationRefused : public NightTest, public ::testing::WithParamInterface<BadConsolidation> {};

// Nothing is written and nothing is forgotten: the next night tries again with the grown conversation.
TEST_P(ConsolidationRefused, LeavesFilesContextAndConversationAsTheyWere) {
    testing::spit(paths::person_identity(persona->id), "Ana, a sailor.");
    memory->set_context("Ask about the boat.");
    said("SYSTEM\nThe person wrote: the boat is ready");
    answer(kConsolidates, GetParam().reply);

    EXPECT_EQ(run(&Cognition::consolidate), Json::array());

    EXPECT_EQ(branches("consolidate"), std::vector<std::string>{GetParam().branch});
    EXPECT_EQ(testing::slurp(paths::person_identity(persona->id)), "Ana, a sailor.");
    EXPECT_FALSE(fs::exists(paths::person_traits(persona->id)));
    EXPECT_EQ(memory->context(), "Ask about the boat.");
    EXPECT_EQ(memory->messages().size(), 1u);
    EXPECT_TRUE(memory->archive().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConsolidationRefused,
    ::testing::Values(BadConsolidation{"Malformed", R"({"person": "Ana", "traits": )", "model-error"},
                      BadConsolidation{"Prose", "I had a lovely day.", "model-error"},
                      BadConsolidation{"Empty", "", "model-error"}, BadConsolidation{"EmptyObject", "{}", "empty"},
                      BadConsolidation{"AListOfText", R"(["Lives in Porto", "Has two cats"])", "model-error"}),
    [](const ::testing::TestParamInfo<BadConsolidation>& info) { return info.param.name; });

TEST_F(NightTest, FieldsOfTheWrongTypeAreWrittenAsTheirTextAndANullKeepsItsFile) {
    testing::spit(paths::wishes(persona->id), "To sail.");
    said("SYSTEM\nThe person wrote: hello");
    answer(
        kConsolidates,
        R"({"person": {"name": "Ana"}, "traits": true, "wishes": null, "struggles": [1, null, " x "], "context": 3})");

    run(&Cognition::consolidate);

    EXPECT_EQ(testing::slurp(paths::person_identity(persona->id)), R"({"name": "Ana"})");
    EXPECT_EQ(testing::slurp(paths::person_traits(persona->id)), "true");
    EXPECT_EQ(testing::slurp(paths::wishes(persona->id)), "To sail.");
    EXPECT_EQ(testing::slurp(paths::struggles(persona->id)), "- 1\n- x");
    EXPECT_EQ(memory->context(), "3");
    EXPECT_EQ(branches("consolidate"), std::vector<std::string>{"consolidated"});
}

TEST_F(NightTest, AReportIsFiledAsOneCompactGalleryLine) {
    const std::string image = (home() / "media" / "bike.png").string();
    Batch batch{
        std::make_shared<ToolResult>(
            "look_at", "ok", "A red bicycle, caf\u00e9 behind.",
            MessageFields{.media = Media{.source = image, .question = "What is it?"}, .profound = true}),
    };

    const std::vector<Json> lines = cognition::gallery_lines(persona->id, batch, local(2026, 4, 17, 0, 1, 38));

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(to_line(lines[0]),
              R"({"source": "media/bike.png", "kind": "image", "question": "What is it?", )"
              R"("answer": "A red bicycle, caf\u00e9 behind.", "time": "2026-04-17T00:01:38+02:00"})");
}

struct Filed {
    std::string name;
    std::string source;  // under the home when it starts with "~/"
    std::string status;
    std::string kind;
    std::string answer;
    friend void PrintTo(const Filed& c, std::ostream* os) { *os << c.name; }
};

class GalleryLine : public NightTest, public ::testing::WithParamInterface<Filed> {};

TEST_P(GalleryLine, TakesItsKindFromTheExtensionAndItsAnswerFromASuccessfulReport) {
    const Filed& filed = GetParam();
    const std::string source =
        filed.source.starts_with("~/") ? (home() / filed.source.substr(2)).string() : filed.source;
    Batch batch{std::make_shared<ToolResult>("look_at", filed.status, "It says: result: hi",
                                             MessageFields{.media = Media{.source = source}, .profound = true})};

    const std::vector<Json> lines = cognition::gallery_lines(persona->id, batch, now());

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["source"], filed.source.starts_with("~/") ? filed.source.substr(2) : filed.source);
    EXPECT_EQ(lines[0]["kind"], filed.kind);
    EXPECT_EQ(lines[0]["answer"], filed.answer);
    EXPECT_EQ(lines[0]["question"], "");
}

INSTANTIATE_TEST_SUITE_P(
    Reports, GalleryLine,
    ::testing::Values(Filed{"VoiceInMedia", "~/media/voice.MP3", "ok", "audio", "It says: result: hi"},
                      Filed{"DocumentOutsideTheHome", "/srv/notes.pdf", "ok", "document", "It says: result: hi"},
                      Filed{"UnknownExtensionIsAnImage", "~/workspace/scan.tiff", "ok", "image", "It says: result: hi"},
                      Filed{"FailedReportHasNoAnswer", "~/media/gone.png", "error", "image", ""}),
    [](const ::testing::TestParamInfo<Filed>& info) { return info.param.name; });

TEST_F(NightTest, OnlyProfoundMediaAreFiled) {
    Batch batch{
        std::make_shared<Message>(MessageFields{.content = "SYSTEM\nThe person sent a file",
                                                .media = Media{.source = "/tmp/never-seen.png"},
                                                .profound = true}),
        std::make_shared<ToolResult>("watch", "ok", "A desktop.",
                                     MessageFields{.media = Media{.source = "/tmp/screen.png"}}),
        std::make_shared<Message>(MessageFields{.content = "no medium", .profound = true}),
        std::make_shared<Message>(MessageFields{.content = "empty source", .media = Media{}, .profound = true}),
    };

    const std::vector<Json> lines = cognition::gallery_lines(persona->id, batch, now());

    ASSERT_EQ(lines.size(), 1u);  // an arrival never perceived is filed with no answer
    EXPECT_EQ(lines[0]["source"], "/tmp/never-seen.png");
    EXPECT_EQ(lines[0]["answer"], "");
}

TEST_F(NightTest, ANightConsolidatesThenFilesEveryArchivedBatchAndLeavesOnlyTheContext) {
    // A batch left from an earlier night, then today's conversation.
    report((home() / "media" / "old.jpg").string(), "ok", "An old photo.");
    memory->archive_messages();
    memory->forget();
    said("SYSTEM\nThe person sent a photo");
    report((home() / "media" / "bike.png").string(), "ok", "A red bicycle.", "Which colour?");
    report((home() / "media" / "bike.png").string(), "error", "image not found at bike.png");
    answer(kConsolidates, R"({"context": "Ask about the bicycle.", "person": "Rides a bicycle."})");
    living->phase(Phase::NIGHT);

    const TimePoint before = now();
    EXPECT_EQ(run_clock(), nullptr);

    EXPECT_EQ(branches("consolidate"), std::vector<std::string>{"consolidated"});
    EXPECT_EQ(felt(Kind::Tock, "archive").size(), 1u);
    EXPECT_TRUE(memory->messages().empty());
    EXPECT_TRUE(memory->archive().empty());
    EXPECT_EQ(memory->context(), "Ask about the bicycle.");
    const std::vector<Json> filed = gallery_entries();
    ASSERT_EQ(filed.size(), 3u);
    EXPECT_EQ(filed[0]["source"], "media/old.jpg");
    EXPECT_EQ(filed[1]["source"], "media/bike.png");
    EXPECT_EQ(filed[1]["question"], "Which colour?");
    EXPECT_EQ(filed[1]["answer"], "A red bicycle.");
    EXPECT_EQ(filed[2]["answer"], "");
    EXPECT_GE(filed[2]["time"].get<std::string>(), iso_8601(before).substr(0, 16));
    EXPECT_FALSE(fs::exists(cognition::filing_journal(gallery())));
    // The memory file holds no batch any more.
    store::instance().wait();
    const Json stored = Json::parse(testing::slurp(paths::memory(persona->id)));
    EXPECT_EQ(stored.at(0).at("archive"), Json::array());
}

TEST_F(NightTest, ANightWithNothingSaidStillFilesWhatAnEarlierNightLeft) {
    report((home() / "media" / "left.png").string(), "ok", "Left over.");
    memory->archive_messages();
    memory->forget();
    living->phase(Phase::NIGHT);

    EXPECT_EQ(run_clock(), nullptr);

    EXPECT_EQ(branches("consolidate"), std::vector<std::string>{"no-messages"});
    ASSERT_EQ(gallery_entries().size(), 1u);
    EXPECT_TRUE(memory->archive().empty());
}

// ---- A filing cut short --------------------------------------------------------------------------------------------

class InterruptedFiling : public NightTest {
protected:
    // Files one earlier line, archives a batch with two media, and leaves the gallery and the journal as a crash
    // after `lines_written` of its lines would have; `pulled` says whether the pulled memory had reached the disk.
    void crash_while_filing(std::size_t lines_written, bool pulled) {
        paths::create_directory(gallery().parent_path());
        paths::append_line(gallery(), R"({"source": "media/earlier.png", "kind": "image", "question": "", )"
                                      R"("answer": "", "time": "2026-04-16T00:00:00+02:00"})");
        const std::uintmax_t before = fs::file_size(gallery());
        report((home() / "media" / "a.png").string(), "ok", "A.");
        report((home() / "media" / "b.png").string(), "ok", "B.");
        memory->archive_messages();
        memory->forget();
        const Batch batch = memory->archive().front();
        paths::save_as_string(
            cognition::filing_journal(gallery()),
            to_line(Json{{"batches", 1}, {"head", cognition::batch_fingerprint(batch)}, {"gallery", before}}));
        const std::vector<Json> lines = cognition::gallery_lines(persona->id, batch, now());
        for (std::size_t i = 0; i < lines_written; ++i) {
            paths::append_jsonl(gallery(), lines[i]);
        }
        if (pulled) {
            memory->pull_archive();
        }
    }

    std::vector<std::string> sources() const {
        std::vector<std::string> found;
        for (const Json& entry : gallery_entries()) {
            found.push_back(entry["source"]);
        }
        return found;
    }
};

class CutShortBeforeThePull : public InterruptedFiling, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CutShortBeforeThePull, FilesTheBatchOnceMoreWithoutItsEarlierLines) {
    crash_while_filing(GetParam(), false);

    EXPECT_EQ(run(&Cognition::archive), Json::array());

    EXPECT_EQ(sources(), (std::vector<std::string>{"media/earlier.png", "media/a.png", "media/b.png"}));
    EXPECT_TRUE(memory->archive().empty());
    EXPECT_FALSE(fs::exists(cognition::filing_journal(gallery())));
    EXPECT_EQ(entries("brain.archive filing again a batch whose filing was cut short").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(LinesWritten, CutShortBeforeThePull, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "After" + std::to_string(info.param) + "Lines";
                         });

TEST_F(InterruptedFiling, ABatchAlreadyPulledIsNotFiledAgain) {
    crash_while_filing(2, true);
    // The next night archives a new conversation before the archive runs.
    report((home() / "media" / "c.png").string(), "ok", "C.");
    memory->archive_messages();
    memory->forget();

    run(&Cognition::archive);

    EXPECT_EQ(sources(), (std::vector<std::string>{"media/earlier.png", "media/a.png", "media/b.png", "media/c.png"}));
    EXPECT_FALSE(fs::exists(cognition::filing_journal(gallery())));
}

TEST_F(InterruptedFiling, AnUnreadableJournalIsSetAsideWithoutTouchingTheGallery) {
    crash_while_filing(2, true);
    testing::spit(cognition::filing_journal(gallery()), "{\"batches\": ");

    run(&Cognition::archive);

    EXPECT_EQ(sources(), (std::vector<std::string>{"media/earlier.png", "media/a.png", "media/b.png"}));
    EXPECT_EQ(entries("brain.archive ignored an unreadable filing journal").size(), 1u);
}

TEST_F(NightTest, AGalleryThatCannotBeWrittenKeepsTheBatchForTheNextNight) {
    report((home() / "media" / "a.png").string(), "ok", "A.");
    memory->archive_messages();
    memory->forget();
    fs::create_directories(gallery());  // a directory where the file should be: every append fails

    EXPECT_THROW(run(&Cognition::archive), fs::filesystem_error);
    EXPECT_EQ(memory->archive().size(), 1u);

    fs::remove(gallery());
    run(&Cognition::archive);
    ASSERT_EQ(gallery_entries().size(), 1u);
    EXPECT_TRUE(memory->archive().empty());
}

}  // namespace
}  // namespace orvanta
