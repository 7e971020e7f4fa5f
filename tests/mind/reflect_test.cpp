// Reflect closes the procedure the persona finished: built-in ones at once, custom ones after she had the chance to
// rewrite them from what living them showed her.
#include <gtest/gtest.h>

#include "mind/cognition_fixture.hpp"
#include "mind/meanings.hpp"
#include "runtime/errors.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::CognitionTest;
using testing::kDecides;
using testing::kRecognizes;

constexpr const char* kReflects = "Live Your Reflect moment";
constexpr const char* kChatting = "Any type of conversation, there is nothing to do but talk";

class ReflectTest : public CognitionTest {
protected:
    // Selects a custom procedure, as learn leaves it.
    Meaning follow_custom(std::optional<std::string> intention = "Planning a trip") {
        const Meaning trip{.name = "trip", .intention = "Planning a trip", .path = "1. Ask where to."};
        meanings::save_meaning(persona->id, trip);
        memory->learn(trip.name, trip);
        living->impression->intention = std::move(intention);
        living->impression->meaning = trip;
        return trip;
    }

    fs::path body_file() const { return paths::meanings(persona->id) / "trip.md"; }

    bool closed() const { return !living->impression->intention && !living->impression->meaning; }
};

TEST_F(ReflectTest, WithoutAProcedureThereIsNothingToClose) {
    EXPECT_EQ(run(&Cognition::reflect), Json::array());

    EXPECT_EQ(branches("reflect"), std::vector<std::string>{"skipped"});
    EXPECT_TRUE(engine.requests("/api/chat").empty());
}

TEST_F(ReflectTest, ABuiltInProcedureIsClosedWithoutAskingAndThePassStartsOver) {
    living->impression->intention = kChatting;
    living->impression->meaning = *memory->builtin_meanings().find("chatting");

    EXPECT_THROW(run(&Cognition::reflect), RestInterrupted);

    EXPECT_TRUE(closed());
    EXPECT_EQ(branches("reflect"), std::vector<std::string>{"builtin"});
    EXPECT_TRUE(engine.requests("/api/chat").empty());
}

TEST_F(ReflectTest, AValidRefinementReplacesTheBodyAndThePassStartsOver) {
    follow_custom();
    answer(kReflects,
           R"({"instructions": "  1. Ask where to, with tools.write.\n2. Book it with tools.OS.execute.  ", )"
           R"("required_tools": ["tools.OS.execute", "tools.write"]})");

    EXPECT_THROW(run(&Cognition::reflect), RestInterrupted);

    const std::string body = "1. Ask where to, with tools.write.\n2. Book it with tools.OS.execute.";
    EXPECT_EQ(testing::slurp(body_file()), body + "\n");
    EXPECT_EQ(memory->custom_meanings().find("trip")->path, body);
    EXPECT_EQ(meanings::read_learned(persona->id), (Json{{"Planning a trip", "trip"}}));
    EXPECT_TRUE(closed());
    EXPECT_EQ(branches("reflect"), std::vector<std::string>{"reviewed"});
    EXPECT_EQ(entries("brain.reflect refined instruction").size(), 1u);
    const auto question = asked(kReflects);
    ASSERT_EQ(question.size(), 1u);
    EXPECT_NE(question[0].body.find("Your intention: Planning a trip\\n\\nThe instruction you used for it:\\n\\n1. "
                                    "Ask where to."),
              std::string::npos);
    EXPECT_NE(question[0].body.find("\\\"required_tools\\\": [\\\"<text>\\\", ...]"), std::string::npos);
}

struct KeptBody {
    std::string name;
    std::string reply;
    bool rejected;  // an object was answered, and it was not a plan she may keep
    friend void PrintTo(const KeptBody& c, std::ostream* os) { *os << c.name; }
};

class RefinementKept : public ReflectTest, public ::testing::WithParamInterface<KeptBody> {};

TEST_P(RefinementKept, LeavesTheBodyAndEndsThePassNormally) {
    follow_custom();
    answer(kReflects, GetParam().reply);

    EXPECT_EQ(run(&Cognition::reflect), Json::array());

    EXPECT_EQ(testing::slurp(body_file()), "1. Ask where to.\n");
    EXPECT_EQ(memory->custom_meanings().find("trip")->path, "1. Ask where to.");
    EXPECT_TRUE(closed());
    EXPECT_EQ(branches("reflect"), std::vector<std::string>{"reviewed"});
    EXPECT_EQ(entries("brain.reflect rejected invalid refinement, kept instruction").size(),
              GetParam().rejected ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefinementKept,
    ::testing::Values(
        KeptBody{"EmptyObjectKeepsIt", "{}", false},
        KeptBody{"NoPlatformTool", R"({"instructions": "1. Just write.", "required_tools": ["write"]})", true},
        KeptBody{"BlankInstructions", R"({"instructions": "  ", "required_tools": ["tools.OS.execute"]})", true},
        KeptBody{"ToolsNotAList", R"({"instructions": "1. Run it.", "required_tools": "tools.OS.execute"})", true},
        KeptBody{"InstructionsNotText", R"({"instructions": 5, "required_tools": ["tools.OS.execute"]})", true},
        KeptBody{"Malformed", R"({"instructions": "1. Run)", false}, KeptBody{"Prose", "It went well.", false},
        KeptBody{"Empty", "", false}),
    [](const ::testing::TestParamInfo<KeptBody>& info) { return info.param.name; });

TEST_F(ReflectTest, AProcedureWhoseIntentionWasSetAsideIsStillReviewed) {
    follow_custom(std::nullopt);
    answer(kReflects, "{}");

    run(&Cognition::reflect);

    const auto question = asked(kReflects);
    ASSERT_EQ(question.size(), 1u);
    EXPECT_NE(question[0].body.find("Your intention: (set aside before the procedure ended)"), std::string::npos);
    EXPECT_TRUE(closed());
}

TEST_F(ReflectTest, ALearnedCatalogueThatIsNotJsonCountsAsEmpty) {
    follow_custom();
    testing::spit(paths::learned(persona->id), "{not json");

    EXPECT_THROW(run(&Cognition::reflect), RestInterrupted);

    EXPECT_EQ(branches("reflect"), std::vector<std::string>{"builtin"});
    EXPECT_EQ(testing::slurp(body_file()), "1. Ask where to.\n");
}

// The day cycle end to end: once decide rests, reflect closes the procedure, and the next recognize no longer sees
// an intention standing.
TEST_F(ReflectTest, AFinishedProcedureIsClosedAndTheNextRecognizeStartsFresh) {
    said("SYSTEM\nThe person wrote: hi");
    answer(kRecognizes, to_line(Json{{"decision", {{"tools.load_instruction", {{"intention", kChatting}}}}}}), 1);
    answer(kRecognizes, R"({"decision": {"tools.done": null}})");
    answer(kDecides, R"({"decision": {"tools.write": {"text": "Hi!", "rest": true}}})");

    EXPECT_EQ(run_clock(), nullptr);

    EXPECT_EQ(branches("reflect"), (std::vector<std::string>{"builtin", "skipped"}));
    EXPECT_TRUE(closed());
    const auto recognized = asked(kRecognizes);
    ASSERT_EQ(recognized.size(), 2u);
    EXPECT_EQ(recognized[1].body.find("Your current intention"), std::string::npos);
    EXPECT_EQ(asked(kDecides).size(), 1u);
    EXPECT_TRUE(worker->idle());
}

}  // namespace
}  // namespace orvanta
