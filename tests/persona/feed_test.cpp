// Feeding a served persona another assistant's export: each conversation is consolidated on a past living whose
// memory never reaches disk; what a consolidation carries comes to her as a message, and a broken export or a lost
// model is answered in her person's words.
#include "persona/feed.hpp"

#include <gtest/gtest.h>

#include "home/keyed_store.hpp"
#include "mind/cognition_fixture.hpp"
#include "support/bus_recorder.hpp"
#include "support/file_text.hpp"

namespace orvanta {
namespace {

constexpr const char* kConsolidates = "Live Your Consolidate moment";

// A ChatGPT export of conversations, each one user line and one assistant line.
std::string chatgpt_export(const std::vector<std::pair<std::string, std::string>>& conversations) {
    Json list = Json::array();
    for (const auto& [asked, answered] : conversations) {
        list.push_back(
            {{"title", asked},
             {"mapping",
              {{"root", {{"message", nullptr}}},
               {"n1", {{"message", {{"author", {{"role", "user"}}}, {"content", {{"parts", {asked}}}}}}}},
               {"n2", {{"message", {{"author", {{"role", "assistant"}}}, {"content", {{"parts", {answered}}}}}}}}}}});
    }
    return list.dump();
}

std::string consolidation(const std::string& context, const std::string& person) {
    return to_line(Json{{"context", context},
                        {"person", person},
                        {"traits", "Curious."},
                        {"wishes", "To learn Portuguese."},
                        {"struggles", ""},
                        {"persona_trait", "Warm."},
                        {"permissions", "None yet."}});
}

class FeedTest : public testing::CognitionTest {
protected:
    void SetUp() override {
        CognitionTest::SetUp();
        recorder.subscribe();
    }

    Outcome<persona::FeedData> feed(std::string data, std::string source) {
        return testing::run_coro(io, persona::feed(living, std::move(data), std::move(source)));
    }

    // The messages of memory.json as they are on disk.
    Json stored_messages() {
        store::instance().wait();
        return Json::parse(testing::slurp(paths::memory(persona->id))).at(0).at("messages");
    }

    Json detail_of(const std::string& title, const std::string& key) {
        const std::vector<Json> found = recorder.details_of(title);
        return found.empty() ? Json() : found.back().value(key, Json());
    }

    testing::BusRecorder recorder;
};

TEST_F(FeedTest, EachConversationIsConsolidatedInOrderAndOnlyWhatTheyCarryReachesHer) {
    said("SYSTEM\nThe person wrote: hello");
    answer(kConsolidates, consolidation("  Ana is moving to Porto; ask about the flat.  ", "Ana, moving to Porto."), 1);
    answer(kConsolidates, consolidation("   ", "Ana, in Porto, two cats."), 1);

    const Outcome<persona::FeedData> fed =
        feed(chatgpt_export({{"I move to Porto next month", "Exciting!"}, {"My two cats hate boxes", "Poor cats."}}),
             "chatgpt");

    ASSERT_TRUE(fed.success) << fed.message;
    EXPECT_EQ(fed.message, "Persona fed successfully");
    ASSERT_TRUE(fed.data);
    EXPECT_EQ(fed.data->persona, persona);

    // Two model calls, in export order, each holding its own conversation only.
    const auto calls = asked(kConsolidates);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].body.find("I move to Porto next month"), std::string::npos);
    EXPECT_EQ(calls[0].body.find("My two cats"), std::string::npos);
    EXPECT_EQ(calls[0].body.find("The person wrote: hello"), std::string::npos);
    EXPECT_NE(calls[1].body.find("My two cats hate boxes"), std::string::npos);
    EXPECT_NE(calls[1].body.find("Ana, moving to Porto."), std::string::npos);  // the first rewrote her files

    EXPECT_EQ(testing::slurp(paths::person_identity(persona->id)), "Ana, in Porto, two cats.");
    EXPECT_EQ(testing::slurp(paths::wishes(persona->id)), "To learn Portuguese.");

    // Only the first consolidation carried something; it comes as a line from the person, and nothing imported is kept.
    const std::string fed_line =
        "Here is fed data from chatgpt that seems to be useful for you. You can use it: Ana is moving to Porto; ask "
        "about the flat.";
    const auto messages = memory->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]->content, fed_line);
    ASSERT_TRUE(messages[1]->prompt);
    EXPECT_EQ(messages[1]->prompt->role, "user");
    EXPECT_EQ(messages[1]->prompt->content, fed_line);
    EXPECT_FALSE(memory->context());  // her own carried context is not touched
    const Json stored = stored_messages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].at("content"), fed_line);
    EXPECT_EQ(testing::slurp(paths::memory(persona->id)).find("next month"), std::string::npos);

    EXPECT_EQ(recorder.details_of("Feeding persona").size(), 1u);
    EXPECT_EQ(detail_of("Feeding persona", "source"), "chatgpt");
    EXPECT_EQ(detail_of("Persona fed", "source"), "chatgpt");
    // The past consolidations speak for the same persona, so her own stream feels them.
    EXPECT_EQ(branches("consolidate"), (std::vector<std::string>{"consolidated", "consolidated"}));
}

TEST_F(FeedTest, AnUnreadableExportChangesNothing) {
    testing::spit(paths::person_identity(persona->id), "Ana.");
    said("SYSTEM\nThe person wrote: hello");

    const std::string broken =
        R"([{"mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": ["fine"]}}}}},
            {"mapping": {"b": {"message": {"author": {"role": "user"}, "content": {"parts": [{"image": 1}]}}}}}])";
    for (const auto& [data, source] : {std::pair<std::string, std::string>{"not json at all", "claude"},
                                       std::pair<std::string, std::string>{broken, "chatgpt"}}) {
        const Outcome<persona::FeedData> fed = feed(data, source);
        EXPECT_FALSE(fed.success);
        EXPECT_EQ(fed.message, "Could not parse the external data. Please check the file format.");
        EXPECT_EQ(detail_of("Persona feeding failed", "reason"), "external_data");
        EXPECT_EQ(detail_of("Persona feeding failed", "error"), "Could not parse external data");
    }
    EXPECT_TRUE(engine.requests("/api/chat").empty());
    EXPECT_EQ(memory->messages().size(), 1u);
    EXPECT_EQ(testing::slurp(paths::person_identity(persona->id)), "Ana.");
    EXPECT_TRUE(recorder.titled("Persona fed").empty());
}

TEST_F(FeedTest, ALostModelEndsTheFeedAndKeepsWhatWasConsolidatedBefore) {
    answer("first chat", consolidation("She trains for a marathon.", "Ana, a runner."), 1);
    engine.on(testing::OllamaRule{.contains = "second chat", .reply = testing::OllamaReply().error("engine gone")});
    answer("third chat", consolidation("Never asked.", "Never written."));

    const Outcome<persona::FeedData> fed =
        feed(chatgpt_export({{"first chat", "a"}, {"second chat", "b"}, {"third chat", "c"}}), "chatgpt");

    EXPECT_FALSE(fed.success);
    EXPECT_EQ(fed.message, "Could not analyze the conversations. Please make sure the model is running.");
    EXPECT_EQ(detail_of("Persona feeding failed", "reason"), "connection");
    EXPECT_TRUE(asked("third chat").empty());
    EXPECT_EQ(testing::slurp(paths::person_identity(persona->id)), "Ana, a runner.");
    const Json stored = stored_messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].at("content").get<std::string>().find("She trains for a marathon."), std::string::npos);
}

TEST_F(FeedTest, AnUnusableAnswerSkipsThatConversationOnly) {
    answer("rambling chat", "I would rather not answer in JSON.");
    answer("useful chat", consolidation("Remind her of the dentist.", "Ana."));

    const Outcome<persona::FeedData> fed = feed(
        R"([{"chat_messages": [{"sender": "human", "text": "rambling chat"}]},
            {"chat_messages": [{"sender": "bot", "text": "nobody"}]},
            {"chat_messages": [{"sender": "human", "text": "useful chat"}, {"sender": "assistant", "text": "ok"}]}])",
        "claude");

    ASSERT_TRUE(fed.success) << fed.message;
    const auto messages = memory->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(
        messages[0]->content,
        "Here is fed data from claude that seems to be useful for you. You can use it: Remind her of the dentist.");
    EXPECT_EQ(asked(kConsolidates).size(), 2u);  // the conversation without a known sender is never asked about
}

}  // namespace
}  // namespace orvanta
