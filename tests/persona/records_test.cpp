#include "persona/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "home/paths.hpp"
#include "mind/memory.hpp"
#include "persona/diary.hpp"
#include "persona/persona_fixture.hpp"
#include "persona/recovery.hpp"
#include "runtime/errors.hpp"
#include "support/ollama_double.hpp"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using testing::OllamaDouble;
using testing::PersonaTest;
using testing::RefusingPort;
using testing::slurp;
using testing::spit;
using testing::tree;
namespace fs = std::filesystem;

constexpr const char* kUuidPattern = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class RecordsTest : public PersonaTest {
public:
    Model local(std::string name = "llama3") const {
        return Model{std::move(name), std::nullopt, std::nullopt, engine.url()};
    }
    static Model remote() { return Model{"claude-x", "anthropic", "sk-secret", "https://api.example"}; }

    persona::CreateRequest request(Model thinking) const {
        return persona::CreateRequest{.name = "Ada", .thinking = std::move(thinking)};
    }

    // Creates a persona through the real secret store; skips without one.
    std::shared_ptr<Persona> created(Model thinking) {
        require_keyring();
        if (HasFatalFailure() || IsSkipped()) {
            return nullptr;
        }
        const Outcome<persona::CreateData> outcome = run(persona::create(request(std::move(thinking))));
        EXPECT_TRUE(outcome.success) << outcome.message;
        if (!outcome.success) {
            return nullptr;
        }
        forget_later(outcome.data->persona->id);
        return outcome.data->persona;
    }

    Json config_of(const std::string& id) const { return Json::parse(slurp(paths::persona_identity(id))); }

    // Every persona directory under the root, and the diary tree.
    std::vector<std::string> left_on_disk() const {
        std::vector<std::string> left = tree(root / "personas");
        for (const std::string& entry : tree(root / "diary")) {
            left.push_back("diary/" + entry);
        }
        return left;
    }

    OllamaDouble engine;
};

#define SKIP_WITHOUT_PERSONA(p)                 \
    if (!(p)) {                                 \
        if (!HasFailure() && !IsSkipped()) {    \
            FAIL() << "no persona was created"; \
        }                                       \
        return;                                 \
    }

// ---- create ----------------------------------------------------------------------------------------

TEST_F(RecordsTest, CreateWithALocalModelThinksWithItsOwnEngineCopy) {
    auto persona = created(local());
    SKIP_WITHOUT_PERSONA(persona);
    EXPECT_EQ(persona->base_model, "llama3");
    EXPECT_THAT(persona->thinking.name, ::testing::MatchesRegex(std::string("orvanta-") + kUuidPattern));
    EXPECT_NE(persona->thinking.name, "orvanta-" + persona->id);
    EXPECT_EQ(persona->thinking.url, engine.url());
    ASSERT_EQ(engine.requests("/api/create").size(), 1u);
    EXPECT_EQ(Json::parse(engine.requests("/api/create")[0].body),
              (Json{{"model", persona->thinking.name}, {"from", "llama3"}}));

    const Json config = config_of(persona->id);
    EXPECT_EQ(config, storage(*persona));
    EXPECT_EQ(config["version"], "v1");
    EXPECT_EQ(config["status"], "active");
    EXPECT_EQ(config["idle_timeout"], 3600);
    EXPECT_EQ(config["channels"], Json::array());
    EXPECT_EQ(config["birthday"], date_stamp(now()));
    EXPECT_EQ(testing::mode_of(paths::persona_identity(persona->id)), 0600u);
    for (const fs::path& directory :
         {paths::history(persona->id), paths::destiny(persona->id), paths::training_set(persona->id),
          paths::workspace(persona->id), paths::meanings(persona->id)}) {
        EXPECT_TRUE(fs::is_directory(directory)) << directory;
    }
}

TEST_F(RecordsTest, CreateWithARemoteModelKeepsItAsGiven) {
    auto persona = created(remote());
    SKIP_WITHOUT_PERSONA(persona);
    EXPECT_EQ(persona->base_model, "");
    EXPECT_EQ(storage(persona->thinking), storage(remote()));
    EXPECT_TRUE(engine.requests("/api/create").empty());
}

TEST_F(RecordsTest, CreateWritesRoutinePhraseDiaryAndBirthMessage) {
    auto persona_outcome = [&] {
        require_keyring();
        return IsSkipped() ? Outcome<persona::CreateData>{} : run(persona::create(request(local())));
    }();
    if (IsSkipped()) {
        return;
    }
    ASSERT_TRUE(persona_outcome.success) << persona_outcome.message;
    EXPECT_EQ(persona_outcome.message, "Persona created successfully");
    auto persona = persona_outcome.data->persona;
    forget_later(persona->id);
    const std::string& phrase = persona_outcome.data->recovery_phrase;

    EXPECT_EQ(Json::parse(slurp(paths::routines(persona->id))),
              (Json{{"routines", {{{"spec", "sleep"}, {"time", "00:00"}, {"recurrence", "daily"}}}}}));
    EXPECT_EQ(run(persona::get_phrases(*persona)), phrase);

    // The first diary opens with the phrase and holds the home without the memory file.
    const fs::path staging = run(persona::read_diary(phrase, persona->id, persona::diary_file(persona->id)));
    EXPECT_EQ(tree(staging), (std::vector<std::string>{"config.json", "routines.json"}));

    Memory memory(persona);
    ASSERT_EQ(memory.messages().size(), 1u);
    const Message& birth = *memory.messages()[0];
    EXPECT_EQ(birth.content, persona::kBirthMessage);
    ASSERT_TRUE(birth.prompt.has_value());
    EXPECT_EQ(birth.prompt->role, "user");
    EXPECT_EQ(birth.prompt->content, persona::kBirthMessage);

    EXPECT_EQ(titles().front(), "Creating persona");
    EXPECT_EQ(titles().back(), "Persona created");
    EXPECT_EQ(titled("Persona created")[0]->about<Persona>(), persona);
    // The plan carries models masked, never a key.
    auto remote_outcome = run(persona::create(request(remote())));
    ASSERT_TRUE(remote_outcome.success);
    forget_later(remote_outcome.data->persona->id);
    EXPECT_THAT(titled("Creating persona")[1]->details.safe().dump(), ::testing::Not(HasSubstr("sk-secret")));
}

struct CreateFailure {
    std::string name;
    std::function<void(RecordsTest&, persona::CreateRequest&)> arrange;
    std::string reason;
    std::string message;  // a prefix of the message
    friend void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.name; }
};

class CreateFailures : public RecordsTest, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(CreateFailures, SayWhyAndLeaveNothingBehind) {
    persona::CreateRequest given = request(local());
    GetParam().arrange(*this, given);
    const Outcome<persona::CreateData> outcome = run(persona::create(given));
    EXPECT_FALSE(outcome.success);
    EXPECT_THAT(outcome.message, ::testing::StartsWith(GetParam().message));
    ASSERT_FALSE(titled("Persona creation failed").empty());
    EXPECT_EQ(titled("Persona creation failed")[0]->details.find("reason")->json(), GetParam().reason);
    EXPECT_TRUE(titled("Persona created").empty());

    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
    // No engine copy stays registered either.
    std::vector<std::string> models = engine.models();
    EXPECT_TRUE(std::none_of(models.begin(), models.end(), [](const std::string& m) {
        return m.rfind("orvanta-", 0) == 0;
    })) << ::testing::PrintToString(models);
}

INSTANTIATE_TEST_SUITE_P(
    Records, CreateFailures,
    ::testing::Values(
        CreateFailure{"EngineUnreachable",
                      [](RecordsTest&, persona::CreateRequest& r) {
                          static RefusingPort refusing;
                          r.thinking.url = refusing.url();
                      },
                      "connection",
                      "Could not connect to the local inference engine. Please make sure it is running. ("},
        CreateFailure{"KeyringLocked", [](RecordsTest& t, persona::CreateRequest&) { t.lock_keyring(); },
                      "secret_storage",
                      "Could not access secure storage. Please check your system keyring is available."},
        CreateFailure{"EmptyName", [](RecordsTest&, persona::CreateRequest& r) { r.name = "  "; }, "invalid_name",
                      "A persona needs a name."}),
    [](const auto& info) { return info.param.name; });

TEST_F(RecordsTest, CreateWhoseDiaryFailsRemovesThePersona) {
    require_keyring();
    if (IsSkipped()) {
        return;
    }
    // The diary directory cannot be made: a file stands where it would go.
    spit(root / "diary", "not a directory");
    const Outcome<persona::CreateData> outcome = run(persona::create(request(local())));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Could not save the persona diary.");
    ASSERT_EQ(titled("Persona creation failed").size(), 1u);
    const Signal& failed = *titled("Persona creation failed")[0];
    EXPECT_EQ(failed.details.find("reason")->json(), "diary");
    ASSERT_TRUE(failed.about<Persona>());
    forget_later(failed.about<Persona>()->id);
    EXPECT_EQ(tree(root / "personas"), std::vector<std::string>{});
    EXPECT_FALSE(titled("Persona deleted").empty());
    EXPECT_EQ(engine.models(), std::vector<std::string>{"llama3:latest"});
}

TEST_F(RecordsTest, CreateOnAnEngineThatRefusesTheModelPropagatesItsErrorAndWritesNothing) {
    persona::CreateRequest given = request(local("no-such-base"));
    engine.on(testing::OllamaRule{.path = "/api/create",
                                  .reply = testing::OllamaReply::whole(404, R"({"error": "model not found"})")});
    EXPECT_THROW(run(persona::create(given)), ModelError);
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
}

// ---- find and get_list -----------------------------------------------------------------------------

Json record_json(const std::string& id) {
    return Json{
        {"id", id},
        {"name", "Ada"},
        {"thinking", {{"name", "orvanta-1"}, {"provider", nullptr}, {"api_key", nullptr}, {"url", "http://e"}}},
        {"version", "v1"},
        {"base_model", "llama3"},
        {"birthday", "2026-04-17"},
        {"status", "sick"},
        {"idle_timeout", 60},
        {"imagination", nullptr},
        {"mouth", nullptr},
        {"eye", {{"name", "llava"}, {"provider", nullptr}, {"api_key", nullptr}, {"url", "http://e"}}},
        {"ear", nullptr},
        {"teacher", nullptr},
        {"researcher", nullptr},
        {"channels",
         {{{"type", "telegram"}, {"name", "42"}, {"credentials", {{"token", "t0k"}}}, {"verified_at", nullptr}}}}};
}

TEST_F(RecordsTest, FindReadsTheRecordAsWritten) {
    const std::string id = new_id();
    spit(paths::persona_identity(id), record_json(id).dump(2));
    const Outcome<persona::FindData> found = run(persona::find(id));
    ASSERT_TRUE(found.success);
    EXPECT_EQ(found.message, "");
    EXPECT_EQ(storage(*found.data->persona), record_json(id));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Finding persona", "Persona found"}));
    EXPECT_EQ(titled("Persona found")[0]->about<Persona>(), found.data->persona);
}

TEST_F(RecordsTest, FindFillsWhatAnOlderRecordLacks) {
    const std::string id = new_id();
    Json record = record_json(id);
    for (const char* key : {"version", "base_model", "birthday", "status", "idle_timeout", "imagination", "channels"}) {
        record.erase(key);
    }
    record["eye"] = Json::object();
    spit(paths::persona_identity(id), record.dump());
    const Outcome<persona::FindData> found = run(persona::find(id));
    ASSERT_TRUE(found.success);
    const Persona& p = *found.data->persona;
    EXPECT_EQ(p.status, "active");
    EXPECT_EQ(p.idle_timeout, 3600);
    EXPECT_EQ(p.base_model, "orvanta-1");
    EXPECT_EQ(p.version, "");
    EXPECT_EQ(p.birthday, "");
    EXPECT_FALSE(p.eye.has_value());
    EXPECT_FALSE(p.imagination.has_value());
    EXPECT_FALSE(p.channels.has_value());
}

struct BadRecord {
    std::string name;
    std::function<std::optional<std::string>(const std::string& id)> content;  // none: no file at all
    std::string id;                                                            // empty: a fresh id
    friend void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.name; }
};

BadRecord bad(std::string name, std::function<std::optional<std::string>(const std::string&)> content,
              std::string id = "") {
    return BadRecord{std::move(name), std::move(content), std::move(id)};
}

class BadRecords : public RecordsTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(BadRecords, AreNotFound) {
    const std::string id = GetParam().id.empty() ? new_id() : GetParam().id;
    if (auto content = GetParam().content(id)) {
        spit(paths::persona_identity(id), *content);
    }
    const Outcome<persona::FindData> found = run(persona::find(id));
    EXPECT_FALSE(found.success);
    EXPECT_EQ(found.message, "Persona not found.");
    ASSERT_EQ(titled("Persona not found").size(), 1u);
    EXPECT_EQ(titled("Persona not found")[0]->details.find("persona_id")->json(), id);
}

Json without(Json record, const std::string& key) {
    record.erase(key);
    return record;
}
Json with(Json record, const std::string& pointer, Json value) {
    record[Json::json_pointer(pointer)] = std::move(value);
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    Records, BadRecords,
    ::testing::Values(
        bad("NoFile", [](const std::string&) { return std::nullopt; }),
        bad("InvalidJson", [](const std::string&) { return std::string("{\"id\": "); }),
        bad("EmptyFile", [](const std::string&) { return std::string(""); }),
        bad("NotAnObject", [](const std::string&) { return std::string("[1, 2]"); }),
        bad("NoName", [](const std::string& id) { return without(record_json(id), "name").dump(); }),
        bad("NoThinking", [](const std::string& id) { return without(record_json(id), "thinking").dump(); }),
        bad("ThinkingWithoutUrl",
            [](const std::string& id) {
                Json r = record_json(id);
                r["thinking"].erase("url");
                return r.dump();
            }),
        bad("NameIsANumber", [](const std::string& id) { return with(record_json(id), "/name", 7).dump(); }),
        bad("TimeoutIsText",
            [](const std::string& id) { return with(record_json(id), "/idle_timeout", "soon").dump(); }),
        bad("OrganIsAList", [](const std::string& id) { return with(record_json(id), "/eye", {1}).dump(); }),
        bad("ChannelWithoutType",
            [](const std::string& id) { return with(record_json(id), "/channels/0", Json::object()).dump(); }),
        bad("IdOfAnotherPersona", [](const std::string&) { return record_json(new_id()).dump(); }),
        bad(
            "IdLeavesTheRoot", [](const std::string&) { return std::nullopt; }, "../../etc")),
    [](const auto& info) { return info.param.name; });

TEST_F(RecordsTest, GetListSkipsWhatIsNotAReadablePersona) {
    const std::string good = new_id();
    spit(paths::persona_identity(good), record_json(good).dump());
    const std::string broken = new_id();
    spit(paths::persona_identity(broken), "not json");
    fs::create_directories(paths::home(new_id()));  // no config.json
    fs::create_symlink("loop", paths::personas_home() / "loop");
    const Outcome<persona::GetListData> listed = run(persona::get_list());
    ASSERT_TRUE(listed.success);
    ASSERT_EQ(listed.data->personas.size(), 1u);
    EXPECT_EQ(listed.data->personas[0]->id, good);
    const Signal& list = *titled("Personas list")[0];
    EXPECT_EQ(list.details.find("personas")->json().size(), 1u);
    EXPECT_THAT(list.details.safe().dump(), ::testing::Not(HasSubstr("t0k")));
}

TEST_F(RecordsTest, GetListWithoutPersonasDirectory) {
    const Outcome<persona::GetListData> listed = run(persona::get_list());
    EXPECT_FALSE(listed.success);
    EXPECT_EQ(listed.message, "No personas found. Create one to get started.");
    ASSERT_TRUE(listed.data.has_value());
    EXPECT_TRUE(listed.data->personas.empty());
    EXPECT_EQ(titles(), (std::vector<std::string>{"Listing personas", "No personas found"}));
}

TEST_F(RecordsTest, GetListOfAnUnreadableDirectory) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every directory";
    }
    fs::create_directories(paths::personas_home());
    fs::permissions(paths::personas_home(), fs::perms::none);
    const Outcome<persona::GetListData> listed = run(persona::get_list());
    fs::permissions(paths::personas_home(), fs::perms::owner_all);
    EXPECT_FALSE(listed.success);
    EXPECT_EQ(listed.message, "Could not list personas. Please check the persona data.");
    EXPECT_EQ(titled("List personas failed")[0]->details.find("reason")->json(), "identity");
}

// ---- update ----------------------------------------------------------------------------------------

class UpdateTest : public RecordsTest {
public:
    void SetUp() override {
        RecordsTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = local("orvanta-first")});
        persona->base_model = "llama3";
        persona->eye = Model{"llava", std::nullopt, std::nullopt, engine.url()};
        paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);
        written = slurp(paths::persona_identity(persona->id));
        fs::last_write_time(paths::persona_identity(persona->id),
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
        stamp = fs::last_write_time(paths::persona_identity(persona->id));
    }

    bool rewritten() const { return fs::last_write_time(paths::persona_identity(persona->id)) != stamp; }

    std::shared_ptr<Persona> persona;
    std::string written;
    fs::file_time_type stamp;
};

TEST_F(UpdateTest, UnknownStatusChangesNothing) {
    const Json before = storage(*persona);
    const Outcome<persona::UpdateData> outcome =
        run(persona::update(persona, {.status = "paused", .eye = Model{"other", std::nullopt, std::nullopt, "u"}}));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Status must be one of: active, hibernate, sick.");
    EXPECT_EQ(titled("Persona update failed")[0]->details.find("reason")->json(), "invalid_status");
    EXPECT_EQ(storage(*persona), before);
    EXPECT_FALSE(rewritten());
}

TEST_F(UpdateTest, NothingNewWritesNothing) {
    const Outcome<persona::UpdateData> outcome =
        run(persona::update(persona, {.status = "active", .thinking = local("llama3"), .eye = persona->eye}));
    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(outcome.data->persona, persona);
    EXPECT_FALSE(rewritten());
    EXPECT_TRUE(engine.requests("/api/create").empty());
    EXPECT_EQ(titled("Persona updated")[0]->details.find("status")->json(), "active");
}

TEST_F(UpdateTest, AnEmptyProviderMeansTheLocalEngine) {
    Model same_base = local("llama3");
    same_base.provider = "";
    ASSERT_TRUE(run(persona::update(persona, {.thinking = same_base})).success);
    EXPECT_FALSE(rewritten());
    EXPECT_EQ(persona->thinking.name, "orvanta-first");
}

TEST_F(UpdateTest, StatusChangeIsWritten) {
    ASSERT_TRUE(run(persona::update(persona, {.status = "hibernate"})).success);
    EXPECT_EQ(persona->status, "hibernate");
    EXPECT_EQ(config_of(persona->id)["status"], "hibernate");
}

TEST_F(UpdateTest, ANewLocalModelBecomesThePersonasOwnCopyNamedByItsId) {
    engine.set_models({"llama3:latest", "mistral:latest"});
    ASSERT_TRUE(run(persona::update(persona, {.thinking = local("mistral")})).success);
    EXPECT_EQ(persona->base_model, "mistral");
    EXPECT_EQ(persona->thinking.name, "orvanta-" + persona->id);
    EXPECT_FALSE(persona->thinking.provider.has_value());
    ASSERT_EQ(engine.requests("/api/create").size(), 1u);
    EXPECT_EQ(Json::parse(engine.requests("/api/create")[0].body),
              (Json{{"model", "orvanta-" + persona->id}, {"from", "mistral"}}));
    EXPECT_TRUE(engine.requests("/api/delete").empty());  // the earlier copy stays in the engine
    EXPECT_EQ(config_of(persona->id), storage(*persona));
}

TEST_F(UpdateTest, ARemoteModelReplacesTheLocalOne) {
    ASSERT_TRUE(run(persona::update(persona, {.thinking = remote()})).success);
    EXPECT_EQ(persona->base_model, "");
    EXPECT_EQ(storage(persona->thinking), storage(remote()));
    EXPECT_EQ(config_of(persona->id)["thinking"]["api_key"], "sk-secret");
}

TEST_F(UpdateTest, EngineDownWhileRegisteringLeavesTheRecordAsItWas) {
    RefusingPort refusing;
    const Json before = storage(*persona);
    Model moved = local("mistral");
    moved.url = refusing.url();
    const Outcome<persona::UpdateData> outcome = run(persona::update(persona, {.status = "sick", .thinking = moved}));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Could not reach the local inference engine to register the new thinking model.");
    const Signal& failed = *titled("Persona update failed")[0];
    EXPECT_EQ(failed.details.find("reason")->json(), "connection");
    EXPECT_EQ(storage(*persona), before);
    EXPECT_FALSE(rewritten());
}

TEST_F(UpdateTest, ClearFlagWinsOverAGivenModel) {
    const Model mouth{"tts", "openai", "k", "u"};
    ASSERT_TRUE(run(persona::update(persona, {.mouth = mouth,
                                              .eye = Model{"other", std::nullopt, std::nullopt, "u"},
                                              .clear = {OrganKind::eye, OrganKind::ear}}))
                    .success);
    EXPECT_FALSE(persona->eye.has_value());
    EXPECT_FALSE(persona->ear.has_value());
    ASSERT_TRUE(persona->mouth.has_value());
    EXPECT_EQ(storage(*persona->mouth), storage(mouth));
    EXPECT_EQ(config_of(persona->id)["eye"], nullptr);
}

// ---- delete ----------------------------------------------------------------------------------------

TEST_F(UpdateTest, DeleteRemovesHomeAndEngineCopyButKeepsWorkspaceAndDiary) {
    fs::create_directories(paths::workspace(persona->id));
    spit(persona::diary_file(persona->id), "token");
    engine.set_models({"llama3:latest", "orvanta-first:latest"});
    const Outcome<Json> outcome = run(persona::delete_persona(persona));
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.message, "Persona deleted successfully");
    EXPECT_FALSE(fs::exists(paths::home(persona->id)));
    EXPECT_TRUE(fs::exists(paths::workspace(persona->id)));
    EXPECT_TRUE(fs::exists(persona::diary_file(persona->id)));
    EXPECT_EQ(engine.models(), std::vector<std::string>{"llama3:latest"});
    EXPECT_EQ(titles(), (std::vector<std::string>{"Deleting persona", "Persona deleted"}));
}

TEST_F(UpdateTest, DeleteSucceedsWithTheEngineDown) {
    RefusingPort refusing;
    persona->thinking.url = refusing.url();
    EXPECT_TRUE(run(persona::delete_persona(persona)).success);
    EXPECT_FALSE(fs::exists(paths::home(persona->id)));
}

TEST_F(UpdateTest, DeleteNeverRemovesTheBaseModelItself) {
    // An older record that thinks with the base model directly.
    persona->thinking.name = "llama3";
    EXPECT_TRUE(run(persona::delete_persona(persona)).success);
    EXPECT_TRUE(engine.requests("/api/delete").empty());
    EXPECT_EQ(engine.models(), std::vector<std::string>{"llama3:latest"});
}

}  // namespace
}  // namespace orvanta
