#include "persona/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "home/keyed_store.hpp"
#include "home/paths.hpp"
#include "mind/memory.hpp"
#include "models/local_engine.hpp"
#include "persona/diary.hpp"
#include "persona/recovery.hpp"
#include "platform/blocking.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"
#include "runtime/time.hpp"

namespace orvanta::persona {
namespace {

namespace fs = std::filesystem;
namespace engine = models::local_inference_engine;

constexpr std::string_view kUnsupportedOsMessage = "Your operating system is not supported.";
constexpr std::string_view kConnectionMessage =
    "Could not connect to the local inference engine. Please make sure it is running. ({})";
constexpr std::string_view kSecretStorageMessage =
    "Could not access secure storage. Please check your system keyring is available.";
constexpr std::string_view kEmptyNameMessage = "A persona needs a name.";
constexpr std::string_view kNotFoundMessage = "Persona not found.";
constexpr std::string_view kNoPersonasMessage = "No personas found. Create one to get started.";
constexpr std::string_view kListFailedMessage = "Could not list personas. Please check the persona data.";
constexpr std::string_view kInvalidStatusMessage = "Status must be one of: active, hibernate, sick.";
constexpr std::string_view kUpdateConnectionMessage =
    "Could not reach the local inference engine to register the new thinking model.";

constexpr std::array<std::string_view, 3> kStatuses{"active", "hibernate", "sick"};

// A model without a provider (absent or empty) is served by the local engine.
bool is_local(const Model& model) { return !model.provider || model.provider->empty(); }

bool same_model(const Model& a, const Model& b) {
    return a.name == b.name && a.provider == b.provider && a.api_key == b.api_key && a.url == b.url;
}

bool same_model(const std::optional<Model>& a, const std::optional<Model>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return same_model(*a, *b);
}

// A model in signal details: the record itself, so the feed masks its key.
Value model_value(const std::optional<Model>& model) {
    if (!model) {
        return Value(nullptr);
    }
    return Value(std::make_shared<Model>(*model));
}

Json channels_value(const std::optional<std::vector<Channel>>& channels) {
    if (!channels) {
        return nullptr;
    }
    Json list = Json::array();
    for (const Channel& channel : *channels) {
        list.push_back(safe(channel));
    }
    return list;
}

// The engine address a local model is registered at.
std::string engine_url(const Model& model) { return model.url.value_or(settings().ollama_base_url); }

// The engine model the persona thinks with, when it is the persona's own copy
// (never the base model a record without its own copy names).
bool owns_engine_model(const Persona& persona) {
    return is_local(persona.thinking) && persona.thinking.name != persona.base_model;
}

// ---- Reading a record ------------------------------------------------------------------------------

[[noreturn]] void malformed(const std::string& what) {
    throw std::invalid_argument("Malformed persona record: " + what);
}

std::string text_at(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) {
        malformed(fmt::format("{} has no '{}'", where, key));
    }
    if (!it->is_string()) {
        malformed(fmt::format("'{}' of {} must be a string", key, where));
    }
    return it->get<std::string>();
}

std::optional<std::string> optional_text(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        malformed(fmt::format("'{}' of {} must be a string or null", key, where));
    }
    return it->get<std::string>();
}

Model model_from(const Json& object, const std::string& where, bool url_required) {
    if (!object.is_object()) {
        malformed(where + " must be an object");
    }
    if (url_required && !object.contains("url")) {
        malformed(fmt::format("{} has no 'url'", where));
    }
    return Model{text_at(object, "name", where), optional_text(object, "provider", where),
                 optional_text(object, "api_key", where), optional_text(object, "url", where)};
}

std::optional<Model> organ_from(const Json& config, std::string_view key) {
    const auto it = config.find(key);
    if (it == config.end() || it->is_null() || (it->is_object() && it->empty()) ||
        (it->is_string() && it->get_ref<const std::string&>().empty())) {
        return std::nullopt;
    }
    return model_from(*it, fmt::format("'{}'", key), false);
}

Channel channel_from(const Json& object) {
    if (!object.is_object()) {
        malformed("a channel must be an object");
    }
    Channel channel{text_at(object, "type", "a channel"), optional_text(object, "name", "a channel").value_or(""),
                    nullptr, optional_text(object, "verified_at", "a channel")};
    if (const auto it = object.find("credentials"); it != object.end() && !it->is_null()) {
        if (!it->is_object()) {
            malformed("'credentials' of a channel must be an object or null");
        }
        channel.credentials = *it;
    }
    return channel;
}

std::optional<std::vector<Channel>> channels_from(const Json& config) {
    const auto it = config.find("channels");
    if (it == config.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_array()) {
        malformed("'channels' must be a list or null");
    }
    if (it->empty()) {
        return std::nullopt;
    }
    std::vector<Channel> channels;
    for (const Json& entry : *it) {
        channels.push_back(channel_from(entry));
    }
    return channels;
}

// ---- Creation --------------------------------------------------------------------------------------

// The home, its directories and the record file.
void make_home(const Persona& persona) {
    const std::string& id = persona.id;
    for (const fs::path& directory : {paths::home(id), paths::history(id), paths::destiny(id), paths::training_set(id),
                                      paths::workspace(id), paths::meanings(id)}) {
        paths::create_directory(directory);
    }
    paths::save_as_json(id, paths::persona_identity(id), persona);
}

// Undoes a creation that failed after the record was built: the persona as
// `delete` removes it, plus the workspace and diary directory this creation
// made (both still empty of anything the person made).
asio::awaitable<void> undo_creation(std::shared_ptr<Persona> persona) {
    logger::warning("Removing a persona whose creation failed", {{"persona", persona}});
    co_await delete_persona(persona);
    paths::delete_recursively(paths::personas_home() / persona->id);
    paths::delete_recursively(paths::diary(persona->id));
}

// The reason and message the person is told when making or restoring a persona failed in a way she can act on; none
// for any other failure, which travels on to the caller.
struct Told {
    std::string reason;
    std::string message;
};

std::optional<Told> told_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const EngineConnectionError& e) {
        return Told{"connection", fmt::format(fmt::runtime(kConnectionMessage), e.what())};
    } catch (const UnsupportedOS&) {
        return Told{"unsupported_os", std::string(kUnsupportedOsMessage)};
    } catch (const SecretStorageError&) {
        return Told{"secret_storage", std::string(kSecretStorageMessage)};
    } catch (...) {
        return std::nullopt;
    }
}

// The failure signal's details: the reason, with the error when one was raised, otherwise the persona.
Details failure_details(const std::string& reason, const std::exception_ptr& failure,
                        const std::shared_ptr<Persona>& persona) {
    Details details{{"reason", reason}};
    if (failure) {
        details.set("error", failure_text(failure));
    } else {
        details.set("persona", persona);
    }
    return details;
}

Outcome<CreateData> creation_failed(Details details, std::string message) {
    bus::broadcast("Persona creation failed", std::move(details));
    return {false, std::move(message), std::nullopt};
}

Outcome<MigrateData> migration_failed(Details details, std::string message) {
    bus::broadcast("Persona migration failed", std::move(details));
    return {false, std::move(message), std::nullopt};
}

// Decrypts the diary and merges its tree into the persona's home through the staging directory; throws when the
// diary cannot be read, opened or unpacked, with nothing copied into the home.
asio::awaitable<void> restore_home(std::string persona_id, fs::path diary, std::string phrase) {
    const std::string key = co_await persona_key(std::move(phrase), persona_id);
    co_await run_blocking([&] {
        const std::string archive = paths::decrypt(diary, key);
        try {
            paths::move_recursively(paths::unzip(persona_id, archive), paths::home(persona_id));
        } catch (...) {
            paths::delete_recursively(paths::staging(persona_id));
            throw;
        }
        paths::delete_recursively(paths::staging(persona_id));
    });
}

}  // namespace

Json storage(const CreateData& data) {
    return Json{{"persona", data.persona ? storage(*data.persona) : Json(nullptr)},
                {"recovery_phrase", data.recovery_phrase}};
}
Json safe(const CreateData& data) {
    return Json{{"persona", data.persona ? safe(*data.persona) : Json(nullptr)}, {"recovery_phrase", "***"}};
}
Json storage(const FindData& data) { return Json{{"persona", data.persona ? storage(*data.persona) : Json(nullptr)}}; }
Json safe(const FindData& data) { return Json{{"persona", data.persona ? safe(*data.persona) : Json(nullptr)}}; }
Json storage(const GetListData& data) {
    Json list = Json::array();
    for (const auto& persona : data.personas) {
        list.push_back(storage(*persona));
    }
    return Json{{"personas", list}};
}
Json safe(const GetListData& data) {
    Json list = Json::array();
    for (const auto& persona : data.personas) {
        list.push_back(safe(*persona));
    }
    return Json{{"personas", list}};
}
Json storage(const UpdateData& data) {
    return Json{{"persona", data.persona ? storage(*data.persona) : Json(nullptr)}};
}
Json safe(const UpdateData& data) { return Json{{"persona", data.persona ? safe(*data.persona) : Json(nullptr)}}; }

Persona persona_from_json(const Json& config) {
    if (!config.is_object()) {
        malformed("the record must be a JSON object");
    }
    Persona persona;
    persona.id = text_at(config, "id", "the record");
    persona.name = text_at(config, "name", "the record");
    const auto thinking = config.find("thinking");
    if (thinking == config.end()) {
        malformed("the record has no 'thinking'");
    }
    persona.thinking = model_from(*thinking, "'thinking'", true);
    // An absent version or birthday has no value to show; the record type keeps it as the empty text.
    persona.version = optional_text(config, "version", "the record").value_or("");
    persona.base_model = optional_text(config, "base_model", "the record").value_or(persona.thinking.name);
    persona.birthday = optional_text(config, "birthday", "the record").value_or("");
    persona.status = optional_text(config, "status", "the record").value_or("active");
    if (const auto it = config.find("idle_timeout"); it != config.end() && !it->is_null()) {
        if (!it->is_number_integer()) {
            malformed("'idle_timeout' must be a whole number of seconds");
        }
        persona.idle_timeout = it->get<long>();
    }
    for (const OrganInfo& organ : kOrgans) {
        organ_model(persona, organ.kind) = organ_from(config, organ.name);
    }
    persona.channels = channels_from(config);
    return persona;
}

asio::awaitable<Outcome<CreateData>> create(CreateRequest request) {
    Details proposal{{"name", request.name},
                     {"thinking", model_value(request.thinking)},
                     {"channels", channels_value(request.channels)}};
    for (const OrganInfo& organ : kOrgans) {
        proposal.set(std::string(organ.name), model_value(organ_model(request, organ.kind)));
    }
    bus::propose("Creating persona", std::move(proposal));
    if (trim(request.name).empty()) {
        co_return creation_failed({{"reason", "invalid_name"}, {"error", "empty name"}},
                                  std::string(kEmptyNameMessage));
    }

    Model thinking = request.thinking;
    std::string base_model;
    if (is_local(thinking)) {
        base_model = thinking.name;
        thinking.name = "orvanta-" + new_id();
        thinking.provider.reset();
        try {
            co_await engine::register_model(engine_url(thinking), thinking.name, base_model);
        } catch (const EngineConnectionError& e) {
            co_return creation_failed({{"reason", "connection"}, {"error", e.what()}},
                                      fmt::format(fmt::runtime(kConnectionMessage), e.what()));
        }
    }

    auto persona = std::make_shared<Persona>();
    persona->name = request.name;
    persona->thinking = thinking;
    persona->base_model = base_model;
    for (const OrganInfo& organ : kOrgans) {
        organ_model(*persona, organ.kind) = organ_model(request, organ.kind);
    }
    persona->channels = request.channels.value_or(std::vector<Channel>{});

    // A failure the person is told about has a reason; any other error travels on to the caller.
    std::optional<std::string> reason;
    std::string message;
    std::exception_ptr failure;
    std::string phrase;
    try {
        make_home(*persona);
        phrase = generate_recovery_phrases();
        co_await save_phrases(*persona, phrase);
        paths::add_routine(persona->id, "sleep", "00:00", "daily");
        Outcome<WriteDiaryData> diary = co_await write_diary(persona);
        if (!diary.success) {
            reason = "diary";
            message = diary.message;
        } else {
            // After the diary, so the first diary holds no memory file.
            Memory memory(persona);
            memory.remember(std::make_shared<Message>(
                MessageFields{.content = std::string(kBirthMessage), .prompt = Prompt{"user", kBirthMessage}}));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (std::optional<Told> told = told_of(failure)) {
            reason = std::move(told->reason);
            message = std::move(told->message);
        }
    }

    if (reason || failure) {
        co_await undo_creation(persona);
        if (!reason) {
            std::rethrow_exception(failure);
        }
        co_return creation_failed(failure_details(*reason, failure, persona), std::move(message));
    }

    bus::broadcast("Persona created", {{"persona", persona}});
    co_return Outcome<CreateData>{true, "Persona created successfully", CreateData{persona, phrase}};
}

asio::awaitable<Outcome<MigrateData>> migrate(MigrateRequest request) {
    Details proposal{{"diary_path", request.diary_path.string()}, {"thinking", model_value(request.thinking)}};
    for (const OrganInfo& organ : kOrgans) {
        proposal.set(std::string(organ.name), model_value(organ_model(request, organ.kind)));
    }
    proposal.set("channels", channels_value(request.channels));
    bus::propose("Migrating persona", std::move(proposal));

    // The diary's name is the persona id; the key is made from the phrase and that id.
    const std::string persona_id = request.diary_path.stem().string();
    std::exception_ptr unreadable;
    try {
        paths::home(persona_id);  // an id that names no persona directory is an unusable name
        co_await restore_home(persona_id, request.diary_path, request.phrase);
    } catch (...) {
        unreadable = std::current_exception();
    }
    if (unreadable) {
        rethrow_if_cancellation(unreadable);
        co_return migration_failed({{"reason", "diary"}, {"error", failure_text(unreadable)}},
                                   std::string(kDiaryRestoreMessage));
    }

    const Outcome<FindData> found = co_await find(persona_id);
    if (!found.success || !found.data) {
        co_return migration_failed({{"reason", "identity"}}, found.message);
    }
    const std::shared_ptr<Persona> persona = found.data->persona;

    std::optional<std::string> reason;
    std::string message;
    std::exception_ptr failure;
    try {
        Model thinking = request.thinking;
        if (is_local(thinking)) {
            persona->base_model = thinking.name;
            thinking = Model{.name = "orvanta-" + persona->id, .url = thinking.url};
            co_await engine::register_model(engine_url(thinking), thinking.name, persona->base_model);
        } else {
            persona->base_model = "";
        }
        persona->thinking = std::move(thinking);
        for (const OrganInfo& organ : kOrgans) {
            organ_model(*persona, organ.kind) = organ_model(request, organ.kind);
        }
        persona->channels = request.channels.value_or(std::vector<Channel>{});
        paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);
        co_await save_phrases(*persona, request.phrase);
        const Outcome<WriteDiaryData> diary = co_await write_diary(persona);
        if (!diary.success) {
            reason = "diary";
            message = diary.message;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        if (std::optional<Told> told = told_of(failure)) {
            reason = std::move(told->reason);
            message = std::move(told->message);
        }
    }
    if (reason || failure) {
        logger::warning("Removing a persona whose migration failed", {{"persona", persona}});
        co_await delete_persona(persona);
        if (!reason) {
            std::rethrow_exception(failure);
        }
        co_return migration_failed(failure_details(*reason, failure, persona), std::move(message));
    }
    bus::broadcast("Persona migrated", {{"persona", persona}});
    co_return Outcome<MigrateData>{true, "Persona migrated successfully", MigrateData{persona}};
}

asio::awaitable<Outcome<FindData>> find(std::string persona_id) {
    bus::propose("Finding persona", {{"persona_id", persona_id}});
    std::string error;
    try {
        const fs::path file = paths::persona_identity(persona_id);
        if (!fs::exists(file)) {
            bus::broadcast("Persona not found", {{"persona_id", persona_id}});
            co_return Outcome<FindData>{false, std::string(kNotFoundMessage), std::nullopt, Failure::not_found};
        }
        auto persona = std::make_shared<Persona>(persona_from_json(paths::read_json(file)));
        // Every operation addresses the persona's files by the record's id: a
        // record copied into another persona's directory would act on the other.
        if (persona->id != persona_id) {
            malformed(fmt::format("its id '{}' is not the id of its directory", persona->id));
        }
        bus::broadcast("Persona found", {{"persona", persona}});
        co_return Outcome<FindData>{true, "", FindData{persona}};
    } catch (const std::exception& e) {
        error = e.what();
    }
    bus::broadcast("Persona not found", {{"persona_id", persona_id}, {"error", error}});
    co_return Outcome<FindData>{false, std::string(kNotFoundMessage), std::nullopt, Failure::not_found};
}

asio::awaitable<Outcome<GetListData>> get_list() {
    bus::propose("Listing personas");
    const fs::path root = paths::personas_home();
    std::error_code missing;
    if (!fs::is_directory(root, missing)) {
        bus::broadcast("No personas found");
        co_return Outcome<GetListData>{false, std::string(kNoPersonasMessage), GetListData{}};
    }
    std::vector<std::string> ids;
    std::string error;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
            // An entry that cannot be examined (a link loop, a vanished directory) is no persona, not a failure.
            std::error_code unreadable;
            if (entry.is_directory(unreadable) && fs::exists(entry.path() / "home" / "config.json", unreadable)) {
                ids.push_back(entry.path().filename().string());
            }
        }
    } catch (const fs::filesystem_error& e) {
        error = e.what();
    }
    if (!error.empty()) {
        bus::broadcast("List personas failed", {{"reason", "identity"}, {"error", error}});
        co_return Outcome<GetListData>{false, std::string(kListFailedMessage), std::nullopt};
    }

    GetListData data;
    Json listed = Json::array();
    for (std::string& id : ids) {
        Outcome<FindData> found = co_await find(std::move(id));
        if (found.success) {
            listed.push_back(safe(*found.data->persona));
            data.personas.push_back(found.data->persona);
        }
    }
    bus::broadcast("Personas list", {{"personas", listed}});
    co_return Outcome<GetListData>{true, "", std::move(data)};
}

asio::awaitable<Outcome<UpdateData>> update(std::shared_ptr<Persona> persona, UpdateRequest request) {
    bus::propose("Updating persona",
                 {{"persona", persona}, {"status", request.status ? Json(*request.status) : Json(nullptr)}});
    // Changes gather on a copy, so a failure part-way leaves the shared record as it was.
    Persona next = *persona;
    bool changed = false;

    if (request.status) {
        if (std::find(kStatuses.begin(), kStatuses.end(), *request.status) == kStatuses.end()) {
            bus::broadcast("Persona update failed", {{"persona", persona}, {"reason", "invalid_status"}});
            co_return Outcome<UpdateData>{false, std::string(kInvalidStatusMessage), std::nullopt};
        }
        if (*request.status != next.status) {
            next.status = *request.status;
            changed = true;
        }
    }

    if (request.thinking) {
        const Model& given = *request.thinking;
        if (is_local(given)) {
            const bool unchanged =
                next.base_model == given.name && next.thinking.url == given.url && is_local(next.thinking);
            if (!unchanged) {
                Model own{"orvanta-" + next.id, std::nullopt, given.api_key, given.url};
                std::string error;
                try {
                    co_await engine::register_model(engine_url(own), own.name, given.name);
                } catch (const EngineConnectionError& e) {
                    error = e.what();
                }
                if (!error.empty()) {
                    bus::broadcast("Persona update failed",
                                   {{"persona", persona}, {"reason", "connection"}, {"error", error}});
                    co_return Outcome<UpdateData>{false, std::string(kUpdateConnectionMessage), std::nullopt};
                }
                next.base_model = given.name;
                next.thinking = own;
                changed = true;
            }
        } else if (!same_model(next.thinking, given)) {
            next.base_model = "";
            next.thinking = given;
            changed = true;
        }
    }

    for (const OrganInfo& organ : kOrgans) {
        std::optional<Model>& current = organ_model(next, organ.kind);
        const std::optional<Model>& given = organ_model(request, organ.kind);
        if (request.clear.contains(organ.kind)) {
            if (current) {
                current.reset();
                changed = true;
            }
        } else if (given && !same_model(current, given)) {
            current = given;
            changed = true;
        }
    }

    if (changed) {
        paths::save_as_json(next.id, paths::persona_identity(next.id), next);
        *persona = next;
    }
    bus::broadcast("Persona updated", {{"persona", persona}, {"status", persona->status}});
    co_return Outcome<UpdateData>{true, "", UpdateData{persona}};
}

asio::awaitable<Outcome<Json>> delete_persona(std::shared_ptr<Persona> persona) {
    bus::propose("Deleting persona", {{"persona", persona}});
    store::instance().wait();  // no memory file is renamed into the home while it is removed
    paths::delete_recursively(paths::home(persona->id));
    if (owns_engine_model(*persona)) {
        // The engine reports a failure by false; an engine that is down must not stop the deletion.
        co_await engine::delete_model(engine_url(persona->thinking), persona->thinking.name);
    }
    bus::broadcast("Persona deleted", {{"persona", persona}});
    co_return Outcome<Json>{true, "Persona deleted successfully", std::nullopt};
}

}  // namespace orvanta::persona
