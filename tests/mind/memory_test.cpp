#include "mind/memory.hpp"

#include <gtest/gtest.h>

#include "home/home_fixture.hpp"
#include "home/keyed_store.hpp"
#include "home/paths.hpp"
#include "mind/meanings.hpp"

namespace orvanta {
namespace {

using testing::slurp;
using testing::spit;

class MemoryTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m"}});
    }

    // A new process: the store forgets what it cached.
    std::unique_ptr<Memory> restart() {
        store::instance() = store::KeyedStore();
        return std::make_unique<Memory>(persona);
    }

    // The memory file once what was saved has reached the disk.
    std::string on_disk() const {
        store::instance().wait();
        return slurp(paths::memory(persona->id));
    }
    Json file() const { return parse_json(on_disk()); }

    static MessagePtr said(std::string text, std::string role = "user") {
        return std::make_shared<Message>(
            MessageFields{.content = text, .prompt = Prompt{.role = std::move(role), .content = text}});
    }

    std::shared_ptr<Persona> persona;
};

TEST_F(MemoryTest, StartsEmptyWithoutAFile) {
    Memory memory(persona);
    EXPECT_TRUE(memory.messages().empty());
    EXPECT_TRUE(memory.archive().empty());
    EXPECT_FALSE(memory.context());
    EXPECT_EQ(memory.storage_id(), "mind:" + persona->id);
}

TEST_F(MemoryTest, RememberWritesThroughInTheStoredShape) {
    Memory memory(persona);
    memory.remember(std::make_shared<ToolCall>("tools.write", Json{{"text", "hi"}}));
    const Json stored = file();
    ASSERT_TRUE(stored.is_array());
    ASSERT_EQ(stored.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored[0].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"messages", "archive", "context"}));
    const Json& message = stored[0]["messages"][0];
    EXPECT_EQ(message["content"], R"({"tools.write": {"text": "hi"}})");
    EXPECT_EQ(message["selector"], "tools.write");
    EXPECT_EQ(message["value"], (Json{{"text", "hi"}}));
    EXPECT_EQ(message["prompt"]["role"], "assistant");
    EXPECT_EQ(stored[0]["context"], nullptr);
    EXPECT_EQ(testing::mode_of(paths::memory(persona->id)), 0600u);
}

TEST_F(MemoryTest, PromptsCarryOneCachePointOnTheNewest) {
    Memory memory(persona);
    memory.remember(std::make_shared<Message>(MessageFields{.content = "no prompt"}));
    EXPECT_TRUE(memory.prompts().empty());
    memory.remember(said("one"));
    ASSERT_EQ(memory.prompts().size(), 1u);
    EXPECT_TRUE(memory.prompts()[0].cache_point);
    memory.remember(said("two", "assistant"));
    const auto prompts = memory.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_FALSE(prompts[0].cache_point);
    EXPECT_TRUE(prompts[1].cache_point);
    EXPECT_EQ(prompts[1].role, "assistant");
    EXPECT_EQ(memory.prompts().size(), 2u);  // reading again adds no cache point
}

TEST_F(MemoryTest, BlankContextIsStoredButNotPrompted) {
    Memory memory(persona);
    memory.set_context("  \n ");
    EXPECT_EQ(memory.context(), "  \n ");
    EXPECT_TRUE(memory.context_prompt().empty());
    memory.set_context("  The person is moving house.\n");
    const auto prompt = memory.context_prompt();
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_EQ(prompt[0].role, "system");
    EXPECT_EQ(prompt[0].content, "## Recent Context\n\nThe person is moving house.");
    EXPECT_TRUE(prompt[0].cache_point);
    EXPECT_EQ(file()[0]["context"], "  The person is moving house.\n");
}

TEST_F(MemoryTest, ForgetKeepsContextAndArchiveAcrossARestart) {
    {
        Memory memory(persona);
        memory.remember(said("hello"));
        memory.archive_messages();
        memory.set_context("carried");
        memory.forget();
    }
    const auto memory = restart();
    EXPECT_TRUE(memory->messages().empty());
    EXPECT_EQ(memory->context(), "carried");
    ASSERT_EQ(memory->archive().size(), 1u);
    EXPECT_EQ(memory->archive()[0][0]->content, "hello");
}

TEST_F(MemoryTest, ArchivingAndForgettingTogetherIsOneChangeOfTheFile) {
    Memory memory(persona);
    memory.remember(said("hello"));
    const std::uint64_t before = store::instance().revision(memory.storage_id());

    memory.archive_and_forget();

    // One write: no moment at which the file holds the conversation both archived and remembered.
    EXPECT_EQ(store::instance().revision(memory.storage_id()), before + 1);
    EXPECT_TRUE(memory.messages().empty());
    const Json state = file()[0];
    EXPECT_EQ(state["messages"], Json::array());
    ASSERT_EQ(state["archive"].size(), 1u);
    EXPECT_EQ(state["archive"][0][0]["content"], "hello");
}

TEST_F(MemoryTest, MessagesRememberedTogetherAreOneChangeOfTheFile) {
    Memory memory(persona);
    memory.remember(said("write it down"));
    const std::uint64_t before = store::instance().revision(memory.storage_id());

    memory.remember_all({std::make_shared<ToolCall>("tools.write", Json{{"text", "done"}}),
                         std::make_shared<ToolResult>("write", "ok", "written")});

    // A call is never on disk without its result.
    EXPECT_EQ(store::instance().revision(memory.storage_id()), before + 1);
    std::vector<std::string> contents;
    for (const MessagePtr& message : restart()->messages()) {
        contents.push_back(message->content);
    }
    EXPECT_EQ(contents, (std::vector<std::string>{"write it down", R"({"tools.write": {"text": "done"}})",
                                                  "TOOL_RESULT\ntool: write\nstatus: ok\nresult: written"}));
}

TEST_F(MemoryTest, ArchiveBatchesComeBackOldestFirst) {
    Memory memory(persona);
    memory.archive_messages();  // nothing to archive: nothing written
    EXPECT_FALSE(std::filesystem::exists(paths::memory(persona->id)));
    memory.remember(said("a"));
    memory.archive_messages();
    memory.remember(said("b"));
    memory.archive_messages();
    const auto first = memory.pull_archive();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0]->content, "a");
    const auto second = memory.pull_archive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 2u);
    EXPECT_FALSE(memory.pull_archive());
    EXPECT_EQ(file()[0]["archive"], Json::array());
}

TEST_F(MemoryTest, ChangesMadeInPlaceReachTheFileWithTheNextWrite) {
    Memory memory(persona);
    memory.remember(said("photo arrived"));
    memory.remember(said("second"));
    const MessagePtr first = memory.messages()[0];
    first->prompt = Prompt{.role = "user", .content = "I see a cat"};
    first->profound = true;
    memory.remember(said("third"));
    const Json stored = file()[0]["messages"];
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["prompt"]["content"], "I see a cat");
    EXPECT_TRUE(stored[0]["profound"]);
    EXPECT_EQ(stored[2]["content"], "third");
    memory.forget();
    memory.remember(said("after forget"));
    EXPECT_EQ(file()[0]["messages"].size(), 1u);
    EXPECT_EQ(file()[0]["messages"][0]["content"], "after forget");
}

// A write looks again only at messages that have left the memory; these are the ways one can leave and be changed.
TEST_F(MemoryTest, ChangesByAnyHolderReachTheFile) {
    Memory memory(persona);
    const MessagePtr kept = said("kept by whoever remembered it");
    memory.remember(kept);
    memory.remember(said("a"));
    memory.remember(said("b"));
    {
        const auto snapshot = memory.messages();  // walked the way realize walks it
        snapshot[1]->content = "a, seen";
        memory.remember(said("report on a"));
        snapshot[2]->content = "b, seen";  // the same snapshot, after a write
        memory.remember(said("report on b"));
        snapshot[1]->profound = true;  // and changed once more just before it is let go
    }
    kept->content = "kept, changed later";
    memory.remember(said("last"));
    const Json stored = file()[0]["messages"];
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[0]["content"], "kept, changed later");
    EXPECT_EQ(stored[1]["content"], "a, seen");
    EXPECT_TRUE(stored[1]["profound"]);
    EXPECT_EQ(stored[2]["content"], "b, seen");
    EXPECT_EQ(on_disk(), to_pretty(store::read(memory.storage_id()))) << "the file is the whole-file form";
}

// A pass walks only the arrivals that have no prompt yet; what it gives them reaches the file like any change in place.
TEST_F(MemoryTest, UnpromptedHandsOutOnlyArrivalsWithoutAPromptAndTheirChangesReachTheFile) {
    Memory memory(persona);
    const auto arrival = [](std::string text) {
        return std::make_shared<Message>(MessageFields{.content = std::move(text), .profound = true});
    };
    memory.remember(said("already prompted"));
    memory.remember(arrival("photo"));
    memory.remember(said("between"));
    memory.remember(arrival("voice"));
    {
        const std::vector<MessagePtr> walked = memory.unprompted();
        ASSERT_EQ(walked.size(), 2u);
        EXPECT_EQ(walked[0]->content, "photo");
        EXPECT_EQ(walked[1]->content, "voice");
        walked[0]->prompt = Prompt{.role = "user", .content = "I see a cat"};
        walked[0]->profound = false;
        memory.remember(said("report on the photo"));
        walked[1]->prompt = Prompt{.role = "user", .content = "I hear a song"};  // after a write, before the next
    }
    memory.remember(said("last"));
    EXPECT_TRUE(memory.unprompted().empty());
    const Json stored = file()[0]["messages"];
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[1]["prompt"]["content"], "I see a cat");
    EXPECT_FALSE(stored[1].value("profound", false));
    EXPECT_EQ(stored[3]["prompt"]["content"], "I hear a song");
    EXPECT_EQ(on_disk(), to_pretty(store::read(memory.storage_id()))) << "the file is the whole-file form";
}

TEST_F(MemoryTest, TwoMemoriesOfOnePersonaKeepFileAndStoreConsistent) {
    Memory agent(persona);
    agent.remember(said("one"));
    Memory brief(persona);  // starts from the store's state
    brief.remember(said("two"));
    agent.remember(said("three"));  // the last writer's whole list wins, in the file and the store alike
    const Json stored = file()[0]["messages"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["content"], "one");
    EXPECT_EQ(stored[1]["content"], "three");
    EXPECT_EQ(store::read(agent.storage_id())[0]["messages"], stored);
}

TEST_F(MemoryTest, FiledBatchIsNotChangedByLaterEdits) {
    Memory memory(persona);
    memory.remember(said("original"));
    memory.archive_messages();
    memory.messages()[0]->content = "changed in place";
    EXPECT_EQ(memory.archive()[0][0]->content, "original");
}

TEST_F(MemoryTest, StoredRecordsReloadAsPlainMessages) {
    {
        Memory memory(persona);
        memory.remember(std::make_shared<ToolCall>("tools.OS.execute", Json{{"command", "ls"}}));
        memory.remember(std::make_shared<Message>(MessageFields{
            .content = "hi",
            .channel = Channel{.type = "telegram", .name = "42", .credentials = {{"token", "bot:secret"}},
                               .verified_at = "2026-05-04T09:12:44+02:00"},
            .prompt = Prompt{.role = "user", .content = "hi", .cache_point = true},
            .media = Media{.source = "/a.png", .caption = "look"},
            .profound = true}));
    }
    EXPECT_EQ(on_disk().find("bot:secret"), std::string::npos);
    const auto memory = restart();
    const auto messages = memory->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(dynamic_cast<ToolCall*>(messages[0].get()), nullptr);
    EXPECT_EQ(messages[0]->prompt->role, "assistant");
    EXPECT_EQ(messages[0]->prompt->content, R"({"tools.OS.execute": {"command": "ls"}})");
    ASSERT_TRUE(messages[1]->channel);
    EXPECT_EQ(messages[1]->channel->type, "telegram");
    EXPECT_EQ(messages[1]->channel->name, "42");
    EXPECT_EQ(messages[1]->channel->verified_at, "2026-05-04T09:12:44+02:00");
    EXPECT_EQ(messages[1]->channel->credentials, nullptr);
    EXPECT_FALSE(messages[1]->prompt->cache_point);
    EXPECT_EQ(messages[1]->media->caption, "look");
    EXPECT_TRUE(messages[1]->profound);
}

struct ContentCase {
    const char* name;
    std::string file;
    std::size_t messages;
};

class MemoryFileContent : public MemoryTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(MemoryFileContent, OddShapesGiveDefaults) {
    spit(paths::memory(persona->id), GetParam().file);
    const auto memory = restart();
    EXPECT_EQ(memory->messages().size(), GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryFileContent,
    ::testing::Values(ContentCase{"object_not_array", R"({"messages": []})", 0},
                      ContentCase{"empty_array", "[]", 0},
                      ContentCase{"missing_keys", "[{}]", 0},
                      ContentCase{"bare_message", R"([{"messages": [{}]}])", 1},
                      ContentCase{"null_parts", R"([{"messages": [{"channel": null, "prompt": {}, "id": 5}]}])", 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(MemoryTest, InvalidFileFailsConstructionAndIsKept) {
    spit(paths::memory(persona->id), "[{\"messages\": ");
    store::instance() = store::KeyedStore();
    try {
        Memory memory(persona);
        FAIL() << "expected a parse error";
    } catch (const paths::JsonParseError& e) {
        EXPECT_NE(std::string(e.what()).find("memory.json"), std::string::npos) << e.what();
    }
    EXPECT_EQ(slurp(paths::memory(persona->id)), "[{\"messages\": ");
}

TEST_F(MemoryTest, SecondMemoryInTheSameProcessSharesTheState) {
    Memory first(persona);
    first.remember(said("shared"));
    spit(paths::memory(persona->id), "[]");  // the store does not read the file again
    Memory second(persona);
    ASSERT_EQ(second.messages().size(), 1u);
    EXPECT_EQ(second.messages()[0]->content, "shared");
}

TEST_F(MemoryTest, CustomMeaningsReplaceBuiltInOnesInMemoryOnly) {
    Catalogue builtin;
    builtin.set("chatting", Meaning{.intention = "Any type of conversation", .path = "talk"});
    builtin.set("recalling", Meaning{.intention = "Looking back", .path = "look"});
    Memory memory(persona, builtin, Catalogue{});
    memory.learn("chatting", Meaning{.intention = "Any type of conversation", .path = "my way"});
    memory.learn("f00d", Meaning{.intention = "Baking bread", .path = "knead"});
    const Catalogue merged = memory.meanings();
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged.find("chatting")->path, "my way");
    EXPECT_EQ(memory.builtin_meanings().find("chatting")->path, "talk");
    memory.unlearn("chatting");
    EXPECT_EQ(memory.meanings().find("chatting")->path, "talk");
    EXPECT_FALSE(std::filesystem::exists(paths::memory(persona->id)));
}

TEST_F(MemoryTest, ReadsBothCataloguesAtConstruction) {
    meanings::save_meaning(persona->id, Meaning{.name = new_id(), .intention = "Baking bread", .path = "knead"});
    Memory memory(persona);
    EXPECT_EQ(memory.builtin_meanings().size(), 6u);
    ASSERT_NE(memory.builtin_meanings().find("chatting"), nullptr);
    EXPECT_FALSE(memory.builtin_meanings().find("chatting")->path.empty());
    ASSERT_EQ(memory.custom_meanings().size(), 1u);
    EXPECT_EQ(memory.custom_meanings().begin()->intention, "Baking bread");
}

TEST_F(MemoryTest, PastMemoryNeverTouchesFileOrStore) {
    {
        Memory real(persona);
        real.remember(said("real"));
    }
    PastMemory past(persona);
    EXPECT_TRUE(past.messages().empty());
    past.remember(said("imported"));
    past.set_context("x");
    EXPECT_EQ(file()[0]["messages"].size(), 1u);
    EXPECT_EQ(store::read("mind:" + persona->id)[0]["messages"].size(), 1u);
}

}  // namespace
}  // namespace orvanta
