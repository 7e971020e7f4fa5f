#pragma once
// The persona record's business operations: create, find, list, update and
// delete. They are the only code that builds a persona from its config.json
// and that decides the name of a local thinking model: the persona never
// thinks with the chosen engine model directly but with its own copy,
// "orvanta-" + a fresh UUID at creation and "orvanta-" + the persona id when
// the model is chosen again later.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/organs.hpp"
#include "runtime/records.hpp"

namespace orvanta::persona {

namespace asio = boost::asio;

inline constexpr std::string_view kBirthMessage =
    "You just came alive as an Orvanta persona. Your memory is empty \xE2\x80\x94 you don't know the person yet, and "
    "they're meeting you for the first time. Write to them: greet them, ask their name, find out what matters to "
    "them.";

struct CreateData {
    std::shared_ptr<Persona> persona;
    std::string recovery_phrase;
};
struct FindData {
    std::shared_ptr<Persona> persona;
};
struct GetListData {
    std::vector<std::shared_ptr<Persona>> personas;
};
struct UpdateData {
    std::shared_ptr<Persona> persona;
};
// The phrase is in the storage form only: it is shown to the person once and never logged.
Json storage(const CreateData& data);
Json safe(const CreateData& data);
Json storage(const FindData& data);
Json safe(const FindData& data);
Json storage(const GetListData& data);
Json safe(const GetListData& data);
Json storage(const UpdateData& data);
Json safe(const UpdateData& data);

// What a new persona is made of; `channels` are already validated by the caller.
struct CreateRequest {
    std::string name;
    Model thinking;
    std::optional<std::vector<Channel>> channels;
    std::optional<Model> imagination;
    std::optional<Model> mouth;
    std::optional<Model> eye;
    std::optional<Model> ear;
    std::optional<Model> teacher;
    std::optional<Model> researcher;
};

// What to change; an absent model leaves it as it is, a clear flag removes the organ.
struct UpdateRequest {
    std::optional<std::string> status;
    std::optional<Model> thinking;
    std::optional<Model> imagination;
    std::optional<Model> mouth;
    std::optional<Model> eye;
    std::optional<Model> ear;
    std::optional<Model> teacher;
    std::optional<Model> researcher;
    std::set<OrganKind> clear;  // organs to remove
};

// Builds the persona: its local engine model, home, record, recovery phrase,
// routine, first diary and birth message. Any failure after the engine model
// is registered removes what was made (the home, the workspace, the diary and
// the engine model), so no half-made persona stays behind. A model error from
// the engine while registering and a file that cannot be written propagate
// after that clean-up.
asio::awaitable<Outcome<CreateData>> create(CreateRequest request);

// The diary, the phrase that opens it, and the environment the persona wakes into: nothing of her old models or
// channels is carried over.
struct MigrateRequest {
    std::filesystem::path diary_path;  // named {persona_id}.diary, as exported
    std::string phrase;
    Model thinking;
    std::optional<Model> imagination;
    std::optional<Model> mouth;
    std::optional<Model> eye;
    std::optional<Model> ear;
    std::optional<Model> teacher;
    std::optional<Model> researcher;
    std::optional<std::vector<Channel>> channels;
};

struct MigrateData {
    std::shared_ptr<Persona> persona;
};

inline constexpr std::string_view kDiaryRestoreMessage =
    "Could not restore from diary. Please check the file path and recovery phrase.";

// Brings a persona back from her diary: decrypted with the phrase and the id in the file's name, unpacked through
// a staging directory and merged into her home, her record given the new models and channels, the phrase kept in
// this machine's secret store, and a fresh diary written. A diary that cannot be read, opened or unpacked copies
// nothing into the home. A failure after her record was found removes what was restored.
asio::awaitable<Outcome<MigrateData>> migrate(MigrateRequest request);

// The persona whose config.json is under `persona_id`; "Persona not found."
// for a missing, unreadable or malformed record, or an id that names no
// persona directory.
asio::awaitable<Outcome<FindData>> find(std::string persona_id);

// Every persona whose record reads, in directory order.
asio::awaitable<Outcome<GetListData>> get_list();

// Applies the changes to the record and writes it when anything changed. The
// record is changed in place only when the whole update succeeds.
asio::awaitable<Outcome<UpdateData>> update(std::shared_ptr<Persona> persona, UpdateRequest request);

// Removes the persona's home and, for a local thinking model, its engine model
// (a refusal of the engine is ignored). The workspace, diary and fine-tuning
// directory stay.
asio::awaitable<Outcome<Json>> delete_persona(std::shared_ptr<Persona> persona);

// The record in `config`, by the reading rules of the record file. Throws
// std::invalid_argument naming what is missing or of the wrong type.
Persona persona_from_json(const Json& config);

}  // namespace orvanta::persona
