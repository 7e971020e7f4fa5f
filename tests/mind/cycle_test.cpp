// The cognitive cycle end to end: the clock walks realize, recognize, learn and decide on a real loop while the
// Ollama protocol double plays every model, told apart by the question each function asks.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>

#include "home/keyed_store.hpp"
#include "mind/cognition_fixture.hpp"
#include "mind/meanings.hpp"
#include "platform/files.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::CognitionTest;
using testing::kDecides;
using testing::kInternalizes;
using testing::kRecognizes;
using testing::kTeaches;
using testing::OllamaReply;
using testing::OllamaRule;

constexpr const char* kChatting = "Any type of conversation, there is nothing to do but talk";
constexpr const char* kTroubleshooting = "Something is wrong in software or the machine";

std::string load(const std::string& intention) {
    return to_line(Json{{"decision", {{"tools.load_instruction", {{"intention", intention}}}}}});
}

constexpr const char* kDone = R"({"decision": {"tools.done": null}})";

// The prompt text of a message.
std::string prompt_of(const MessagePtr& message) {
    return message && message->prompt && message->prompt->content.is_string()
               ? message->prompt->content.get<std::string>()
               : "";
}

TEST_F(CognitionTest, AGreetingIsTakenInAndAnsweredWithAWrite) {
    said("SYSTEM\nThe person wrote: hi");
    answer(kRecognizes, R"({"decision": {"tools.write": {"text": "Hello! Who are you?", "rest": true}}})");

    const TimePoint before = now();
    EXPECT_EQ(run_clock(), nullptr);
    const TimePoint after = now();

    // Realize stamped the arrival with the clock line, and the file has it after the next write.
    const std::string prompt = prompt_of(message_at(0));
    EXPECT_TRUE(prompt == "datetime: " + cognition::clock_line(before) + "\nSYSTEM\nThe person wrote: hi" ||
                prompt == "datetime: " + cognition::clock_line(after) + "\nSYSTEM\nThe person wrote: hi")
        << prompt;
    const auto recognized = asked(kRecognizes);
    ASSERT_EQ(recognized.size(), 1u);
    EXPECT_NE(recognized[0].body.find("datetime: "), std::string::npos);

    const auto writes = felt(Kind::Command, "Persona wants to write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(detail(writes[0], "text"), "Hello! Who are you?");
    EXPECT_EQ(detail(writes[0], "rest"), true);
    EXPECT_EQ(branches("learn"), std::vector<std::string>{"skipped"});
    EXPECT_EQ(branches("decide"), std::vector<std::string>{"skipped"});
    EXPECT_EQ(engine.requests("/api/chat").size(), 1u);  // nothing but recognize spoke to the model
    EXPECT_TRUE(worker->idle());
}

TEST_F(CognitionTest, AnImageAndADocumentArePerceivedAndReportedInArrivalOrder) {
    const fs::path image = workspace / "photo.png";
    const std::string pixels = "\x89PNG\r\n\x1a\nnot-really-a-png";
    testing::spit(image, pixels);
    const fs::path notes = workspace / "notes.txt";
    testing::spit(notes, std::string(2048, 'n'));
    const fs::path gone = workspace / "deleted.jpg";
    for (const fs::path& path : {image, notes, gone}) {
        memory->remember(std::make_shared<Message>(MessageFields{
            .content = "SYSTEM\nThe person sent a file", .media = Media{.source = path.string()}, .profound = true}));
    }
    answer(kRecognizes, kDone);
    answer("What do you see in the image?", "A cat asleep on a sofa.");
    answer("Document `notes.txt` (2048 chars)", "A page of the letter n.");

    EXPECT_EQ(run_clock(), nullptr);

    const auto messages = memory->messages();
    ASSERT_EQ(messages.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(messages[i]->profound) << i;  // the flag moved to the report
    }
    EXPECT_NE(prompt_of(messages[0]).find("\nSource at: " + image.string() +
                                          "\n\nLooking at it and asking: What do you see in the image?"),
              std::string::npos);
    EXPECT_NE(prompt_of(messages[1]).find("Researching it and asking: What is this document about?"),
              std::string::npos);

    const auto look = message_at<ToolResult>(3);
    ASSERT_NE(look, nullptr);
    EXPECT_EQ(look->tool, "look_at");
    EXPECT_EQ(look->status, "ok");
    EXPECT_EQ(look->result, "A cat asleep on a sofa.");
    EXPECT_TRUE(look->profound);
    EXPECT_EQ(look->media->source, image.string());

    const auto read = message_at<ToolResult>(4);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->tool, "research_into");
    EXPECT_EQ(read->result, "File: notes.txt (2.0 KB).\n\nA page of the letter n.");
    EXPECT_TRUE(read->profound);

    const auto missing = message_at<ToolResult>(5);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->tool, "look_at");
    EXPECT_EQ(missing->status, "error");
    EXPECT_EQ(missing->result, "image not found at " + gone.string());

    // The eye received the image's bytes; no media reached the thinking model.
    const auto seen = asked("What do you see in the image?");
    ASSERT_GE(seen.size(), 2u);  // the eye, and recognize reading the arrival's prompt
    EXPECT_NE(seen[0].body.find(files::read_base64(image)), std::string::npos);
    for (const auto& request : asked(kRecognizes)) {
        EXPECT_EQ(request.body.find(files::read_base64(image)), std::string::npos);
    }
}

TEST_F(CognitionTest, AnOrganThatAnswersNothingUsableBecomesAnErrorReport) {
    const fs::path notes = workspace / "notes.md";
    testing::spit(notes, "# Notes");
    memory->remember(std::make_shared<Message>(MessageFields{
        .content = "doc", .media = Media{.source = notes.string(), .question = "Who wrote it?"}, .profound = true}));
    answer(kRecognizes, kDone);
    answer("Who wrote it?", "");

    EXPECT_EQ(run_clock(), nullptr);

    const auto report = message_at<ToolResult>(1);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->status, "error");
    EXPECT_TRUE(report->result.starts_with("your researcher couldn't read this: "));
    EXPECT_TRUE(report->result.ends_with(". The document is still at " + notes.string() +
                                         " \u2014 call tools.research_into again with this source, or tell the "
                                         "person what happened."));
    EXPECT_EQ(entries("brain.realize researcher failed").size(), 1u);
}

TEST_F(CognitionTest, AnIntentionMatchingABuiltInMeaningIsFollowedWithoutTheTeacher) {
    said("SYSTEM\nThe person wrote: how are you?");
    answer(kRecognizes, load(kChatting), 1);
    answer(kRecognizes, kDone);
    answer(kDecides, R"({"decision": {"tools.write": {"text": "I'm well, thank you.", "rest": true}}})");

    EXPECT_EQ(run_clock(), nullptr);

    // Once she rested, reflect closed the built-in procedure and the next pass found nothing standing.
    EXPECT_EQ(branches("learn"), (std::vector<std::string>{"matched", "skipped"}));
    EXPECT_EQ(branches("reflect"), (std::vector<std::string>{"builtin", "skipped"}));
    EXPECT_FALSE(living->impression->meaning.has_value());
    EXPECT_TRUE(asked(kTeaches).empty());
    const auto decided = asked(kDecides);
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_NE(decided[0].body.find("If you arrived here without an instruction."), std::string::npos);
    EXPECT_EQ(felt(Kind::Command, "Persona wants to write").size(), 1u);
}

struct Internalization {
    std::string name;
    std::string answer;
    std::string body;  // what the meaning file holds
    friend void PrintTo(const Internalization& c, std::ostream* os) { *os << c.name; }
};

class LearnsANewIntention : public CognitionTest, public ::testing::WithParamInterface<Internalization> {};

TEST_P(LearnsANewIntention, TheTeachersLessonIsFiledAndLearned) {
    const std::string lesson = "1. Ask where to. Complete when the person answers.";
    answer(kRecognizes, load("Planning a trip"), 1);
    answer(kRecognizes, kDone);
    answer(kTeaches, to_line(Json{{"intention", "Planning a trip"}, {"path", lesson}}));
    answer(kInternalizes, GetParam().answer);
    answer(kDecides, kDone);

    EXPECT_EQ(run_clock(), nullptr);

    EXPECT_EQ(branches("learn"), std::vector<std::string>{"created"});
    const Json learned = meanings::read_learned(persona->id);
    ASSERT_TRUE(learned.contains("Planning a trip"));
    const std::string stem = learned["Planning a trip"];
    const fs::path home = paths::home(persona->id);
    EXPECT_TRUE(testing::slurp(home / "lessons" / (stem + ".md")).starts_with("# Planning a trip\n\n"));
    EXPECT_EQ(testing::slurp(home / "meanings" / (stem + ".md")), GetParam().body + "\n");
    ASSERT_NE(memory->custom_meanings().find(stem), nullptr);
    // Once she rested, reflect reviewed the new procedure with her and closed it.
    EXPECT_EQ(branches("reflect"), std::vector<std::string>{"reviewed"});
    EXPECT_NE(asked("Live Your Reflect moment").at(0).body.find(GetParam().body.substr(0, 10)), std::string::npos);
    EXPECT_FALSE(living->impression->meaning.has_value());
    // The teacher saw the persona's catalogue; decide followed the new procedure.
    const auto taught = asked(kTeaches);
    ASSERT_EQ(taught.size(), 1u);
    EXPECT_NE(taught[0].body.find("OS.execute"), std::string::npos);
    EXPECT_NE(asked(kDecides).at(0).body.find(GetParam().body.substr(0, 10)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LearnsANewIntention,
    ::testing::Values(
        Internalization{"InHerOwnWords",
                        R"({"instructions": "1. I ask where we go, with tools.write.", "required_tools": ["tools.OS.execute", "tools.write"]})",
                        "1. I ask where we go, with tools.write."},
        Internalization{"WithoutAPlatformToolKeepsTheLesson",
                        R"({"instructions": "1. Just write.", "required_tools": ["write"]})",
                        "1. Ask where to. Complete when the person answers."},
        Internalization{"NotJsonKeepsTheLesson", "I would rather not.",
                        "1. Ask where to. Complete when the person answers."}),
    [](const ::testing::TestParamInfo<Internalization>& info) { return info.param.name; });

struct Unteachable {
    std::string name;
    std::string answer;
    std::string log;
    friend void PrintTo(const Unteachable& c, std::ostream* os) { *os << c.name; }
};

class TeacherFails : public CognitionTest, public ::testing::WithParamInterface<Unteachable> {};

TEST_P(TeacherFails, ThePersonaIsToldAndFollowsChatting) {
    answer(kRecognizes, load("Wondering about the sea"), 1);
    answer(kRecognizes, kDone);
    answer(kTeaches, GetParam().answer);
    answer(kDecides, R"({"decision": {"tools.write": {"text": "I have no way to do that yet."}}})");

    EXPECT_EQ(run_clock(), nullptr);

    // The fallback procedure is built in: reflect closes it and the next pass starts with nothing standing.
    EXPECT_EQ(branches("learn"), (std::vector<std::string>{"no-procedure", "skipped"}));
    ASSERT_EQ(memory->messages().size(), 2u);
    const auto call = message_at<ToolCall>(0);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->selector, "tools.load_instruction");
    EXPECT_EQ(call->value, (Json{{"intention", "Wondering about the sea"}}));
    const auto result = message_at<ToolResult>(1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, "error");
    EXPECT_EQ(result->result,
              "You named the intention \"Wondering about the sea\", but there is no instruction for it yet. Let the "
              "person know there's nothing here to follow, instead of improvising or going quiet.");
    EXPECT_EQ(branches("reflect"), (std::vector<std::string>{"builtin", "skipped"}));
    EXPECT_EQ(felt(Kind::Command, "Persona wants to write").size(), 1u);
    EXPECT_TRUE(asked(kInternalizes).empty());
    EXPECT_FALSE(fs::exists(paths::home(persona->id) / "lessons"));
    EXPECT_EQ(entries(GetParam().log).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TeacherFails,
    ::testing::Values(Unteachable{"NothingToTeach", "{}", "brain.consult_teacher no lesson produced"},
                      Unteachable{"EmptyPath", R"({"intention": "Wondering about the sea", "path": " "})",
                                  "brain.consult_teacher lesson missing fields"},
                      Unteachable{"Prose", "The sea is deep.",
                                  "brain.consult_teacher produced invalid JSON, skipping"}),
    [](const ::testing::TestParamInfo<Unteachable>& info) { return info.param.name; });

TEST_F(CognitionTest, AnUntrimmedIntentionMissesTheStoredOneAndTheTeacherGetsItTrimmed) {
    const Meaning stored{.name = "trip", .intention = "Planning a trip", .path = "1. Go."};
    meanings::save_meaning(persona->id, stored);
    memory->learn(stored.name, stored);
    living->impression->intention = " Planning a trip";
    answer(kTeaches, "{}");

    run(&Cognition::learn);

    const auto taught = asked(kTeaches);
    ASSERT_EQ(taught.size(), 1u);
    EXPECT_NE(taught[0].body.find("## The intention\\n\\nPlanning a trip\\n"), std::string::npos);
}

TEST_F(CognitionTest, DecideRunsACommandWhoseResultStartsAnotherPass) {
    said("SYSTEM\nThe person wrote: is the disk full?");
    answer(kRecognizes, load(kTroubleshooting), 1);
    answer(kRecognizes, kDone);
    answer(kDecides,
           R"({"decision": {"tools.act": [{"name": "tools.OS.execute", "args": {"command": "echo disk-ok"}}]}})", 1);
    answer(kDecides, R"({"decision": {"tools.write": {"text": "The disk is fine.", "rest": true}}})");

    EXPECT_EQ(run_clock(), nullptr);

    const auto call = message_at<ToolCall>(1);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->selector, "tools.OS.execute");
    const auto result = message_at<ToolResult>(2);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->tool, "OS.execute");
    EXPECT_EQ(result->status, "ok");
    EXPECT_NE(result->result.find("disk-ok"), std::string::npos);
    // The second pass saw the result and the intention still standing; once decide rested, reflect closed the
    // built-in procedure and a third pass found nothing to do.
    EXPECT_EQ(asked(kRecognizes).size(), 3u);
    const auto decided = asked(kDecides);
    ASSERT_EQ(decided.size(), 2u);
    EXPECT_NE(decided[1].body.find("disk-ok"), std::string::npos);
    EXPECT_EQ(branches("learn"), (std::vector<std::string>{"matched", "matched", "skipped"}));
    EXPECT_EQ(felt(Kind::CapabilityRun, "tools.OS.execute").size(), 1u);

    // What the persona lived through is on disk.
    store::instance().wait();
    const std::string stored = testing::slurp(paths::memory(persona->id));
    EXPECT_NE(stored.find("disk-ok"), std::string::npos);
}

TEST_F(CognitionTest, AParseFaultIsFedBackAndThePassRetried) {
    answer(kRecognizes, R"({"decision": "tools.done"})", 1);
    answer(kRecognizes, kDone);

    EXPECT_EQ(run_clock(), nullptr);

    ASSERT_EQ(memory->messages().size(), 2u);
    EXPECT_EQ(prompt_of(message_at(0)), R"({"decision": "tools.done"})");
    EXPECT_EQ(message_at(0)->prompt->role, "assistant");
    EXPECT_NE(prompt_of(message_at(1)).find("cannot parse output \u2014 follow the given schema"), std::string::npos);
    EXPECT_EQ(asked(kRecognizes).size(), 2u);
    EXPECT_EQ(felt(Kind::BrainFault).size(), 1u);  // the parse fault
}

// A model that never answers in shape costs a few paced calls, then the fault stands until the next message.
TEST_F(CognitionTest, ParseFaultsThatPersistEndTheRunAfterTheRetries) {
    answer(kRecognizes, R"({"decision": "tools.done"})");

    EXPECT_EQ(run_clock(), nullptr);

    const std::size_t faults = clock::kParseRetryPauses.size() + 1;
    EXPECT_EQ(asked(kRecognizes).size(), faults);
    EXPECT_EQ(felt(Kind::BrainFault).size(), faults);
    EXPECT_EQ(memory->messages().size(), 2 * faults);  // each fault: her output and the note about it
}

TEST_F(CognitionTest, AModelOutageEndsTheRunWithABrainFault) {
    testing::RefusingPort refusing;
    persona->thinking.url = refusing.url();
    said("SYSTEM\nThe person wrote: hi");

    EXPECT_EQ(run_clock(), nullptr);

    const auto faults = felt(Kind::BrainFault, "recognize");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(detail(faults[0], "model_name"), "thinker");
    EXPECT_EQ(detail(faults[0], "provider"), "ollama");
    EXPECT_TRUE(felt(Kind::Tock, "recognize").empty());
    EXPECT_TRUE(felt(Kind::Tick, "learn").empty());
    EXPECT_EQ(memory->messages().size(), 1u);
    EXPECT_TRUE(worker->idle());
}

TEST_F(CognitionTest, AProseAnswerWhileSayingWithoutRestRestartsThePass) {
    answer(kRecognizes, R"({"decision": {"tools.say": {"text": "Hi", "character": "female-warm", "rest": false}}})",
           1);
    answer(kRecognizes, kDone);

    EXPECT_EQ(run_clock(), nullptr);

    EXPECT_EQ(felt(Kind::Command, "Persona wants to say").size(), 1u);
    EXPECT_EQ(branches("recognize"), (std::vector<std::string>{"interrupted", ""}));
    EXPECT_EQ(asked(kRecognizes).size(), 2u);
}

TEST_F(CognitionTest, ANudgeDuringDecideCancelsItAndTheTickRunsAgain) {
    living->impression->intention = kTroubleshooting;
    answer(kRecognizes, kDone);
    // The first decide call hangs until the nudge cancels it; the next answers at once.
    engine.on(OllamaRule{.contains = kDecides, .times = 1, .reply = OllamaReply().stall()});
    answer(kDecides, kDone);
    std::shared_ptr<Worker> held = worker;
    boost::asio::io_context* loop = &io;
    auto nudged = std::make_shared<std::atomic<bool>>(false);
    engine.observe([held, loop, nudged](const testing::RecordedRequest& request) {
        if (request.body.find(kDecides) != std::string::npos && !nudged->exchange(true)) {
            boost::asio::post(*loop, [held] { held->nudge(); });
        }
    });

    EXPECT_EQ(run_clock(), nullptr);

    EXPECT_EQ(asked(kDecides).size(), 2u);
    EXPECT_EQ(asked(kRecognizes).size(), 3u);  // the last after reflect closed the procedure
    EXPECT_EQ(branches("decide"), (std::vector<std::string>{"", "skipped"}));  // only the second call finished
    EXPECT_TRUE(engine.wait_for_close(1).has_value());             // the cancelled call let its connection go
}

}  // namespace
}  // namespace orvanta
