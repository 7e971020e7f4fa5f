// How recognize and decide read what the thinking model answered: every shape of answer, the commands they order,
// the items they hand the clock, and the parse faults with their hints.
#include <gtest/gtest.h>

#include <optional>

#include "mind/cognition_fixture.hpp"
#include "mind/meanings.hpp"
#include "runtime/errors.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::kDecides;
using testing::CognitionTest;
using testing::kRecognizes;

// One answer and what it must lead to.
struct Reading {
    std::string name;
    std::string answer;
    Json items = Json::array();                  // what the function returns
    std::optional<std::string> command;          // the one command ordered
    Json command_details = Json::object();       // details it must carry (beyond the persona)
    std::vector<std::string> missing_details;    // details it must not carry
    std::optional<std::string> branch;           // the Tock's branch; none for no Tock at all
    std::optional<std::string> hint;             // the parse error's hint, when the answer does not parse
    bool interrupted = false;                    // RestInterrupted
};

std::string name_of(const ::testing::TestParamInfo<Reading>& info) { return info.param.name; }

class RecognizeReading : public testing::CognitionTest, public ::testing::WithParamInterface<Reading> {};

// Runs `function` on the answer and checks the reading against the case.
void check(testing::CognitionTest& test, Cognition::Function Cognition::*function, const std::string& title,
           const Reading& reading) {
    std::optional<Thought> items;
    std::optional<std::string> hint;
    bool interrupted = false;
    try {
        items = test.run(function);
    } catch (const ParseError& error) {
        hint = error.hint;
    } catch (const RestInterrupted&) {
        interrupted = true;
    }
    EXPECT_EQ(hint, reading.hint);
    EXPECT_EQ(interrupted, reading.interrupted);
    if (items) {
        EXPECT_EQ(*items, reading.items);
    }
    const auto commands = test.felt(Kind::Command);
    if (reading.command) {
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->title, *reading.command);
        for (const auto& [key, value] : reading.command_details.items()) {
            EXPECT_EQ(test.detail(commands[0], key), value) << key;
        }
        for (const std::string& key : reading.missing_details) {
            EXPECT_FALSE(commands[0]->details.contains(key)) << key;
        }
    } else {
        EXPECT_TRUE(commands.empty());
    }
    const std::vector<std::string> branches = test.branches(title);
    if (reading.branch) {
        EXPECT_EQ(branches, std::vector<std::string>{*reading.branch});
    } else {
        EXPECT_TRUE(branches.empty());
    }
    EXPECT_EQ(test.felt(Kind::Tick, title).size(), 1u);
}

TEST_P(RecognizeReading, ReadsTheAnswer) {
    answer(kRecognizes, GetParam().answer);
    check(*this, &Cognition::recognize, "recognize", GetParam());
}

const std::string kNotSchema = "cannot parse output \u2014 follow the given schema";
const std::string kMustBe = "cannot parse this decision \u2014 must be {\"tools.<name>\": <args>}";

INSTANTIATE_TEST_SUITE_P(
    Answers, RecognizeReading,
    ::testing::Values(
        Reading{.name = "WriteOfPlainText",
                .answer = R"({"decision": {"tools.write": "Hello"}})",
                .command = "Persona wants to write",
                .command_details = {{"text", "Hello"}, {"rest", true}},
                .branch = ""},
        Reading{.name = "WriteOfBlankTextOrdersNothing",
                .answer = R"({"decision": {"tools.write": {"text": "  "}}})",
                .branch = ""},
        Reading{.name = "NotifyTrimmedAndRestFalseyZero",
                .answer = R"({"decision": {"tools.notify": {"text": " heads up ", "rest": 0}}})",
                .command = "Persona wants to notify",
                .command_details = {{"text", "heads up"}, {"rest", false}},
                .branch = "interrupted",
                .interrupted = true},
        Reading{.name = "SayWithoutRestInterrupts",
                .answer = R"({"decision": {"tools.say": {"text": "Hi", "character": "female-warm", "rest": false}}})",
                .command = "Persona wants to say",
                .command_details = {{"text", "Hi"}, {"character", "female-warm"}, {"tone", ""}, {"feeling", ""},
                                    {"rest", false}},
                .branch = "interrupted",
                .interrupted = true},
        Reading{.name = "SendNeedsPathAndCaptionAndTrimsType",
                .answer = R"({"decision": {"tools.send": {"path": "/tmp/r.md", "caption": "your report", "type": " pdf "}}})",
                .command = "Persona wants to send",
                .command_details = {{"path", "/tmp/r.md"}, {"caption", "your report"}, {"type", "pdf"}, {"rest", true}},
                .branch = ""},
        Reading{.name = "SendWithoutCaptionOrdersNothing",
                .answer = R"({"decision": {"tools.send": {"path": "/tmp/r.md"}}})",
                .branch = ""},
        Reading{.name = "DrawOfNonObjectOrdersNothing",
                .answer = R"({"decision": {"tools.draw": "a cat"}})",
                .branch = ""},
        Reading{.name = "ListUsesFirstElementOnly",
                .answer = R"({"decision": [{"tools.done": null}, {"tools.write": {"text": "x"}}]})",
                .branch = ""},
        Reading{.name = "DecisionAsTextIsAParseFault",
                .answer = R"({"decision": "tools.done"})",
                .hint = kNotSchema},
        Reading{.name = "SelectorOutsideToolsIsAParseFault",
                .answer = R"({"decision": {"look_at": {}}})",
                .hint = kMustBe},
        Reading{.name = "AbilityValueThatIsNoMapBecomesEmpty",
                .answer = R"({"decision": {"tools.check_calendar": "2026-01-01"}})",
                .items = Json::array({{{"tools.check_calendar", Json::object()}}}),
                .branch = ""},
        Reading{.name = "BareFormIsAccepted",
                .answer = R"({"tools.write": {"text": "Bare"}})",
                .command = "Persona wants to write",
                .command_details = {{"text", "Bare"}},
                .branch = ""},
        Reading{.name = "ProseIsHeardAsAWriteWithoutRest",
                .answer = "Sure, give me a second.",
                .command = "Persona wants to write",
                .command_details = {{"text", "Sure, give me a second."}},
                .missing_details = {"rest"},
                .branch = "prose-as-write"},
        Reading{.name = "EmptyObjectRests", .answer = "{}", .branch = "empty"},
        Reading{.name = "EmptyDecisionRests", .answer = R"({"decision": {}, "note": 1})", .branch = "empty"},
        Reading{.name = "EmptyListRests", .answer = R"({"decision": []})", .branch = "empty"},
        Reading{.name = "BlankCompletionIsAParseFault",
                .answer = "   ",
                .hint = "empty completion \u2014 emit one decision, or call tools.done to rest"}),
    name_of);

TEST_F(CognitionTest, RecognizeNamesSetsAsideAndKeepsTheIntention) {
    answer(kRecognizes, R"({"tools.load_instruction": {"intention": "  Planning the week "}})", 1);
    answer(kRecognizes, R"({"decision": {"tools.create_instruction": {"intention": ""}}})", 1);
    answer(kRecognizes, R"({"decision": {"tools.wait": null}})", 1);

    EXPECT_EQ(run(&Cognition::recognize), Json::array());
    EXPECT_EQ(living->impression->intention, "Planning the week");

    // An empty intention changes nothing; the question carries the standing one.
    EXPECT_EQ(run(&Cognition::recognize), Json::array());
    EXPECT_EQ(living->impression->intention, "Planning the week");
    EXPECT_NE(asked(kRecognizes).back().body.find("Your current intention: Planning the week"), std::string::npos);

    living->impression->meaning = Meaning{.name = "x", .intention = "Planning the week", .path = "1. Plan."};
    EXPECT_EQ(run(&Cognition::recognize), Json::array());
    EXPECT_FALSE(living->impression->intention.has_value());
    EXPECT_TRUE(living->impression->meaning.has_value());  // decide still runs under it this pass
}

TEST_F(CognitionTest, RecognizeOffersTheNarrowChoiceWhileAnIntentionStands) {
    const Action open = cognition::recognizing(*persona, false);
    const Action narrowed = cognition::recognizing(*persona, true);
    std::vector<std::string> names;
    for (const Action& variant : narrowed.fields.at(0).fields) {
        names.push_back(variant.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"tools.load_instruction", "tools.create_instruction", "tools.done",
                                               "tools.wait"}));
    names.clear();
    for (const Action& variant : open.fields.at(0).fields) {
        names.push_back(variant.name);
    }
    ASSERT_GE(names.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8),
              (std::vector<std::string>{"tools.load_instruction", "tools.create_instruction", "tools.done",
                                        "tools.notify", "tools.write", "tools.say", "tools.draw", "tools.send"}));
    // Abilities follow; platform tools are decide's alone.
    EXPECT_NE(std::find(names.begin(), names.end(), "tools.check_calendar"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "tools.OS.execute"), names.end());
}

TEST_F(CognitionTest, MorningQuestionPlansTheDayOnlyWithoutAnIntention) {
    answer(kRecognizes, R"({"decision": {"tools.done": null}})");
    living->phase(Phase::MORNING);
    run(&Cognition::recognize);
    living->impression->intention = "Chatting";
    run(&Cognition::recognize);
    const auto requests = asked(kRecognizes);
    ASSERT_EQ(requests.size(), 2u);
    const std::string new_day = "A new day";
    EXPECT_NE(requests[0].body.find(new_day), std::string::npos);
    EXPECT_EQ(requests[1].body.find(new_day), std::string::npos);
    EXPECT_NE(requests[1].body.find("Your current intention: Chatting"), std::string::npos);
}

// ---- Decide ---------------------------------------------------------------------------------------------------------

class DecideReading : public testing::CognitionTest, public ::testing::WithParamInterface<Reading> {
protected:
    void SetUp() override {
        CognitionTest::SetUp();
        living->impression->intention = "Something is wrong in software or the machine";
        living->impression->meaning = Meaning{.name = "troubleshooting",
                                              .intention = "Something is wrong in software or the machine",
                                              .path = "1. Look."};
    }
};

TEST_P(DecideReading, ReadsTheAnswer) {
    answer(kDecides, GetParam().answer);
    check(*this, &Cognition::decide, "decide", GetParam());
    // Every Tock of decide carries the intention it acted on.
    for (const SignalPtr& tock : felt(Kind::Tock, "decide")) {
        EXPECT_EQ(detail(tock, "intention"), "Something is wrong in software or the machine");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DecideReading,
    ::testing::Values(
        Reading{.name = "ActListInOrder",
                .answer = R"({"decision": {"tools.act": [{"name": "tools.OS.execute", "args": {"command": "ls"}},
                                                         {"name": "tools.OS.execute", "args": {"command": "pwd"}}]}})",
                .items = Json::array({{{"tools.OS.execute", {{"command", "ls"}}}},
                                      {{"tools.OS.execute", {{"command", "pwd"}}}}}),
                .branch = ""},
        Reading{.name = "ActOfOneObjectIsAParseFault",
                .answer = R"({"decision": {"tools.act": {"name": "tools.OS.execute"}}})",
                .hint = "tools.act takes a list of tool calls"},
        Reading{.name = "ActElementOutsideToolsRejectsTheWholeList",
                .answer = R"({"decision": {"tools.act": [{"name": "tools.OS.execute", "args": {}},
                                                         {"name": "OS.execute", "args": {}}]}})",
                .hint = "cannot parse this tool \u2014 each must be {\"name\": \"tools.<name>\", \"args\": <args>}"},
        Reading{.name = "ActArgsThatAreNoMapBecomeEmptyAndEmptyElementsAreSkipped",
                .answer = R"({"decision": {"tools.act": [{}, "x", {"name": " tools.OS.execute ", "args": "ls"}]}})",
                .items = Json::array({{{"tools.OS.execute", Json::object()}}}),
                .branch = ""},
        Reading{.name = "WaitIsNoDecideVerbAndBecomesAnItem",
                .answer = R"({"decision": {"tools.wait": null}})",
                .items = Json::array({{{"tools.wait", Json::object()}}}),
                .branch = ""},
        Reading{.name = "StopOrdersTheAgentToStop",
                .answer = R"({"decision": {"tools.stop": null}})",
                .command = "Persona requested stop",
                .branch = ""},
        Reading{.name = "WriteWithoutRestInterrupts",
                .answer = R"({"decision": {"tools.write": {"text": "One moment", "rest": false}}})",
                .command = "Persona wants to write",
                .command_details = {{"text", "One moment"}, {"rest", false}},
                .branch = "interrupted",
                .interrupted = true},
        Reading{.name = "ProseIsHeardAsAWrite",
                .answer = "Let me check.",
                .command = "Persona wants to write",
                .branch = "prose-as-write"},
        Reading{.name = "BlankCompletionHasDecidesHint",
                .answer = "",
                .hint = "empty completion \u2014 emit your decision, or tools.done when the work is finished"},
        Reading{.name = "NumberDecisionIsAParseFault", .answer = R"({"decision": 7})", .hint = kNotSchema},
        Reading{.name = "UnknownNamespaceIsAParseFault", .answer = R"({"decision": {"os.rm": {}}})", .hint = kMustBe}),
    name_of);

TEST_F(CognitionTest, DecideWithoutAMeaningSkipsTheModel) {
    EXPECT_EQ(run(&Cognition::decide), Json::array());
    EXPECT_EQ(branches("decide"), std::vector<std::string>{"skipped"});
    EXPECT_TRUE(engine.requests("/api/chat").empty());
}

TEST_F(CognitionTest, DecideAsksWithTheIntentionAndTheProcedure) {
    answer(kDecides, R"({"decision": {"tools.done": null}})");
    living->impression->intention = "Planning a trip";
    living->impression->meaning = Meaning{.name = "m", .intention = "Planning a trip", .path = "1. Ask where to."};
    run(&Cognition::decide);
    const auto requests = asked(kDecides);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("## Intention\\nPlanning a trip\\n\\n## Instruction\\n1. Ask where to.\\n"),
              std::string::npos);
}

TEST_F(CognitionTest, DecideClearsMemoryButKeepsContextAndArchive) {
    said("one");
    memory->archive_messages();
    memory->set_context("what I know");
    said("two");
    living->impression->meaning = Meaning{.name = "chatting", .intention = "x", .path = "1."};
    answer(kDecides, R"({"decision": {"tools.clear_memory": null}})");

    EXPECT_EQ(run(&Cognition::decide), Json::array());

    ASSERT_EQ(memory->messages().size(), 2u);
    ASSERT_NE(message_at<ToolCall>(0), nullptr);
    EXPECT_EQ(message_at<ToolCall>(0)->selector, "tools.clear_memory");
    ASSERT_NE(message_at<ToolResult>(1), nullptr);
    EXPECT_EQ(message_at<ToolResult>(1)->tool, "clear_memory");
    EXPECT_EQ(message_at<ToolResult>(1)->result, "memory cleared");
    EXPECT_EQ(memory->context(), "what I know");
    EXPECT_EQ(memory->archive().size(), 1u);
}

struct Removal {
    std::string name;
    Json value;
    std::string status;
    std::string result;
    bool removed = false;
};

class DecideRemovesMeanings : public testing::CognitionTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(DecideRemovesMeanings, RemovesOnlyThePersonasOwnMeaningFiles) {
    const Removal& removal = GetParam();
    const Meaning own{.name = "3f2a", .intention = "Planning a trip", .path = "1. Ask."};
    meanings::save_meaning(persona->id, own);
    memory->learn(own.name, own);
    // A file beside the meanings directory that a crafted name could reach.
    testing::spit(paths::home(persona->id) / "secret.md", "keep");
    living->impression->meaning = Meaning{.name = "chatting", .intention = "x", .path = "1."};
    answer(kDecides, to_line(Json{{"decision", {{"tools.remove_meaning", removal.value}}}}));

    EXPECT_EQ(run(&Cognition::decide), Json::array());

    ASSERT_EQ(memory->messages().size(), 2u);
    EXPECT_EQ(message_at<ToolCall>(0)->value, removal.value);
    EXPECT_EQ(message_at<ToolResult>(1)->status, removal.status);
    EXPECT_EQ(message_at<ToolResult>(1)->result, removal.result);
    EXPECT_EQ(fs::exists(paths::home(persona->id) / "meanings" / "3f2a.md"), !removal.removed);
    EXPECT_EQ(memory->custom_meanings().find("3f2a") == nullptr, removal.removed);
    EXPECT_EQ(meanings::read_learned(persona->id).contains("Planning a trip"), !removal.removed);
    EXPECT_TRUE(fs::exists(paths::home(persona->id) / "secret.md"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, DecideRemovesMeanings,
    ::testing::Values(Removal{"ByQualifiedStem", {{"name", "meanings.3f2a"}}, "ok", "removed instruction: 3f2a", true},
                      Removal{"ByStem", {{"name", "3f2a"}}, "ok", "removed instruction: 3f2a", true},
                      Removal{"Missing", {{"name", "meanings.9999"}}, "error", "instruction not found: 9999"},
                      Removal{"BuiltIn", {{"name", "chatting"}}, "error", "instruction not found: chatting"},
                      Removal{"LeavingTheDirectory", {{"name", "../secret"}}, "error",
                              "instruction not found: ../secret"},
                      Removal{"Empty", {{"name", ""}}, "error", "name is required"},
                      Removal{"NotAMap", Json("3f2a"), "error", "name is required"}),
    [](const ::testing::TestParamInfo<Removal>& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta
