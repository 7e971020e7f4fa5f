#include "web/api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "agents/manager.hpp"
#include "agents/web_gateway.hpp"
#include "home/paths.hpp"
#include "home/uploads.hpp"
#include "models/local_engine.hpp"
#include "persona/calendar.hpp"
#include "persona/diary.hpp"
#include "persona/environment.hpp"
#include "persona/feed.hpp"
#include "persona/records.hpp"
#include "persona/views.hpp"
#include "platform/blocking.hpp"
#include "runtime/errors.hpp"
#include "runtime/organs.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"
#include "runtime/time.hpp"
#include "runtime/utf8.hpp"
#include "web/files.hpp"
#include "web/live_feed.hpp"
#include "web/multipart.hpp"
#include "web/router.hpp"
#include "web/uptime.hpp"
#include "web/validation.hpp"

namespace orvanta::web {

namespace {

namespace fs = std::filesystem;
namespace engine = models::local_inference_engine;
using agents::Manager;

Json model_view(const std::optional<Model>& model) {
    if (!model) {
        return nullptr;
    }
    return Json{{"name", model->name},
                {"provider", model->provider ? Json(*model->provider) : Json(nullptr)},
                {"url", model->url ? Json(*model->url) : Json(nullptr)}};
}

// ---- Answers shared by the routes ----

Response status(std::string_view text) { return Response::json(200, Json{{"status", text}}); }

std::shared_ptr<agents::Agent> served(Manager& manager, const Request& request) {
    return manager.find(request.param("persona_id"));
}

// Keeps an uploaded part among the uploads: moved there when it arrived on disk, else written from memory.
fs::path keep_upload(const Part& part, std::string_view extension) {
    return part.spilled ? uploads::keep(uploads::Received{part.spilled->path()}, extension)
                        : uploads::keep(part.data, extension);
}

fs::path keep_upload_named(const Part& part, std::string_view name) {
    return part.spilled ? uploads::keep_named(uploads::Received{part.spilled->path()}, name)
                        : uploads::keep_named(part.data, name);
}

bool has_web_gateway(const agents::Agent& agent) {
    return std::any_of(agent.gateways().begin(), agent.gateways().end(),
                       [](const agents::GatewayEntry& gateway) { return gateway.channel->type == "web"; });
}

// The web gateway through which the request's persona is talked to. Refused when she is not served (conflict) or is
// served without a web channel.
agents::WebGateway& web_channel(Manager& manager, const Request& request) {
    const std::shared_ptr<agents::Agent> agent = served(manager, request);
    if (!agent) {
        throw Refused(Failure::conflict, "Persona is not active.");
    }
    if (!has_web_gateway(*agent) || !manager.web()) {
        throw Refused(Failure::invalid, "Web channel not connected");
    }
    return *manager.web();
}

// The text after the last "." of `name`, with the dot; empty without one.
std::string extension_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

// The name the media route serves `source` under: its path inside the persona's media directory, or just its file
// name; the server's own paths stay on the server.
std::string media_name(const fs::path& media, const fs::path& source) {
    const fs::path inside = source.lexically_relative(media);
    if (!inside.empty() && *inside.begin() != "..") {
        return inside.generic_string();
    }
    return source.filename().string();
}

// The prepare request of the model a create request names with `prefix` ("thinking", "eye", ...).
environment::PrepareRequest prepare_request(Validation& input, const std::string& prefix, std::string model) {
    return environment::PrepareRequest{.url = input.optional_string(prefix + "_url"),
                                       .model = std::move(model),
                                       .provider = input.optional_string(prefix + "_provider"),
                                       .api_key = input.optional_string(prefix + "_api_key")};
}

// Whether an update's clear flag is set: any value but false, null, 0, the empty text, [] or {}.
bool flag_set(const Json& body, const std::string& key) {
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) {
        return false;
    }
    if (found->is_boolean()) {
        return found->get<bool>();
    }
    if (found->is_number()) {
        return *found != 0;
    }
    return !found->empty() && !(found->is_string() && found->get_ref<const std::string&>().empty());
}

// The model an update request names under `key` as a prepare request; none when absent, null or empty. Anything but
// an object of text fields with a model is a problem recorded on `input`.
std::optional<environment::PrepareRequest> model_in_update(Validation& input, const std::string& key) {
    const Json& body = input.body();
    const auto found = body.find(key);
    if (found == body.end() || found->is_null() || (found->is_object() && found->empty()) ||
        (found->is_string() && found->get_ref<const std::string&>().empty())) {
        return std::nullopt;
    }
    if (!found->is_object()) {
        input.problem(Json::array({"body", key}), "Input should be a valid dictionary", "dict_type");
        return std::nullopt;
    }
    environment::PrepareRequest prepare;
    for (const auto& [field, target] : {std::pair{"model", &prepare.model}, std::pair{"provider", &prepare.provider},
                                        std::pair{"url", &prepare.url}, std::pair{"api_key", &prepare.api_key}}) {
        const auto value = found->find(field);
        if (value == found->end() || value->is_null()) {
            continue;
        }
        if (!value->is_string() || value->get_ref<const std::string&>().size() > Validation::kMaxFieldLength) {
            input.problem(Json::array({"body", key, field}), "Input should be a valid string", "string_type");
            continue;
        }
        *target = value->get<std::string>();
    }
    if (!prepare.model || prepare.model->empty()) {
        input.problem(Json::array({"body", key, "model"}), "Field required", "missing");
        return std::nullopt;
    }
    return prepare;
}

// ---- Routes ----

asio::awaitable<Response> providers(Request) {
    const Settings& config = settings();
    co_return Response::json(200, Json{{"local", {{"url", config.ollama_base_url}}},
                                       {"anthropic", {{"url", config.anthropic_base_url}}},
                                       {"gemini", {{"url", config.gemini_base_url}}},
                                       {"openai", {{"url", config.openai_base_url}}},
                                       {"xai", {{"url", config.xai_base_url}}}});
}

// The models installed in the configured local engine, for the model fields to offer. An engine that cannot be
// reached lists none and says why; only the configured engine is asked, never an address from the request.
asio::awaitable<Response> installed_models(Request) {
    Json local{{"models", Json::array()}};
    try {
        local["models"] = co_await engine::installed_models(settings().ollama_base_url);
    } catch (const std::exception& error) {
        local["error"] = error.what();
    }
    co_return Response::json(200, Json{{"local", std::move(local)}});
}

asio::awaitable<Response> list_personas(Manager* manager, Request) {
    const Outcome<persona::GetListData> listed = co_await persona::get_list();
    Json views = Json::array();
    if (listed.data) {
        for (const std::shared_ptr<Persona>& record : listed.data->personas) {
            views.push_back(persona_view(*record, manager->find(record->id) != nullptr));
        }
    }
    co_return Response::json(200, Json{{"personas", views}});
}

// What a create or migrate request names of the world a persona lives in: her thinking model, her organs and the
// tokens of her channels, as read from the request's fields.
struct Surroundings {
    environment::PrepareRequest thinking;
    std::vector<std::pair<OrganKind, environment::PrepareRequest>> organs;
    std::optional<std::string> telegram;
    std::optional<std::string> discord;
};

// A text field of the request by name: none when absent.
using Field = std::function<std::optional<std::string>(const std::string& name)>;

// The organs ({organ}_model, _provider, _api_key, _url; an organ without a model is absent) and channel tokens.
Surroundings surroundings(const Field& field, environment::PrepareRequest thinking) {
    Surroundings wanted{
        .thinking = std::move(thinking), .telegram = field("telegram_token"), .discord = field("discord_token")};
    for (const OrganInfo& organ : kOrgans) {
        const std::string prefix(organ.name);
        const std::optional<std::string> model = field(prefix + "_model");
        if (model && !model->empty()) {
            wanted.organs.emplace_back(organ.kind, environment::PrepareRequest{.url = field(prefix + "_url"),
                                                                               .model = *model,
                                                                               .provider = field(prefix + "_provider"),
                                                                               .api_key = field(prefix + "_api_key")});
        }
    }
    return wanted;
}

// Prepares every model the request names (400 on the first that fails) and validates its channels, into `record`'s
// thinking model, organs and channels.
template <typename Record>
asio::awaitable<void> prepare(Manager* manager, const Surroundings& wanted, Record& record) {
    record.thinking = take(co_await environment::prepare(wanted.thinking)).model;
    for (const auto& [kind, request] : wanted.organs) {
        organ_model(record, kind) = take(co_await environment::prepare(request)).model;
    }
    std::vector<Channel> channels;
    for (const auto& [type, token, label] :
         {std::tuple{"telegram", wanted.telegram, "Telegram"}, std::tuple{"discord", wanted.discord, "Discord"}}) {
        if (!token || token->empty()) {
            continue;
        }
        std::optional<std::string> refusal;
        try {
            channels.push_back(co_await manager->validate_channel(type, Json{{"token", *token}}));
        } catch (const std::exception& error) {
            refusal = fmt::format("{} validation failed: {}", label, error.what());
        }
        if (refusal) {
            throw Refused(Failure::invalid, *refusal);
        }
    }
    record.channels = std::move(channels);
}

asio::awaitable<Response> create_persona(Manager* manager, Request request) {
    Validation input = Validation::json_body(request);
    const std::string name = input.required_name("name");
    const std::string thinking_model = input.required_string("thinking_model");
    const Surroundings wanted =
        surroundings([&input](const std::string& field) { return input.optional_string(field); },
                     prepare_request(input, "thinking", thinking_model));
    if (!input.ok()) {
        co_return input.response();
    }
    persona::CreateRequest create{.name = name};
    co_await prepare(manager, wanted, create);

    const persona::CreateData created = take(co_await persona::create(std::move(create)));
    try {
        manager->add(created.persona);
    } catch (const std::exception& error) {
        co_return Response::error(500, fmt::format("Persona created but failed to start: {}", error.what()));
    }
    co_return Response::json(200,
                             Json{{"persona", safe(*created.persona)}, {"recovery_phrase", created.recovery_phrase}});
}

asio::awaitable<Response> migrate_persona(Manager* manager, Request request) {
    Validation input = Validation::form(request);
    const Part* diary = input.required_part("diary");
    const Part* phrase = input.required_part("phrase");
    const Part* model = input.required_part("model");
    if (!input.ok()) {
        co_return input.response();
    }
    const Field field = [&input](const std::string& name) -> std::optional<std::string> {
        std::string value = input.form_field(name);
        return value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    };
    const Surroundings wanted = surroundings(field, environment::PrepareRequest{.url = field("url"),
                                                                                .model = model->content(),
                                                                                .provider = field("provider"),
                                                                                .api_key = field("api_key")});
    persona::MigrateRequest migration{.phrase = std::string(trim(phrase->content()))};
    co_await prepare(manager, wanted, migration);

    // The diary keeps the name it was exported under: that name is the persona's id.
    std::string name = fs::path(diary->filename.value_or("")).filename().string();
    if (name.empty() || name == "." || name == "..") {
        name = "diary";
    }
    migration.diary_path = keep_upload_named(*diary, name);
    const fs::path kept = migration.diary_path;
    std::optional<Outcome<persona::MigrateData>> migrated;
    std::exception_ptr failure;
    try {
        migrated = co_await persona::migrate(std::move(migration));
    } catch (...) {
        failure = std::current_exception();
    }
    uploads::release(kept);  // restored or not, the upload has served
    if (failure) {
        std::rethrow_exception(failure);
    }
    const persona::MigrateData restored = take(std::move(*migrated));
    try {
        manager->add(restored.persona);
    } catch (const std::exception& error) {
        co_return Response::error(500, fmt::format("Persona migrated but failed to start: {}", error.what()));
    }
    co_return Response::json(200, Json{{"persona", safe(*restored.persona)}});
}

asio::awaitable<Response> media_file(Request request) {
    std::optional<fs::path> file;
    try {
        file = file_inside(paths::media(request.param("persona_id")), request.param("filename"));
    } catch (const std::invalid_argument&) {
        file.reset();  // an id that cannot name a persona's directory has no media
    }
    if (!file) {
        co_return Response::error(404, "File not found.");
    }
    std::ifstream in(*file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    co_return untrusted_file(*file, std::move(bytes));
}

// The persona's encrypted diary as a download named after her id; the id is checked before it names a path.
asio::awaitable<Response> export_diary(Request request) {
    const std::string persona_id = request.param("persona_id");
    std::optional<std::string> diary;
    try {
        diary = co_await run_blocking([file = persona::diary_file(persona_id)] { return paths::read_file(file); });
    } catch (const std::invalid_argument&) {
        diary.reset();  // an id that cannot name a persona has no diary
    }
    if (!diary) {
        co_return Response::error(404, "No diary file yet \u2014 wait until the persona's first nightly sleep.");
    }
    Response download = Response::bytes(200, std::move(*diary), "application/octet-stream");
    download.set_header("Content-Disposition", "attachment; filename=\"" + persona_id + ".diary\"");
    co_return download;
}

asio::awaitable<Response> read_message(Manager* manager, Request request) {
    Validation input = Validation::json_body(request);
    const std::string message = input.required_string("message", Validation::kMaxTextLength);
    if (!input.ok()) {
        co_return input.response();
    }
    co_await web_channel(*manager, request).receive_message(request.param("persona_id"), message);
    co_return status("received");
}

asio::awaitable<Response> attach_file(Manager* manager, Request request) {
    Validation input = Validation::form(request);
    const Part* file = input.required_part("file");
    const std::string caption = input.form_field("caption");
    if (!input.ok()) {
        co_return input.response();
    }
    agents::WebGateway& web = web_channel(*manager, request);
    const std::string name = display_file_name(file->filename.value_or(""));
    const std::string extension = lower(extension_of(name));
    if (sense_of(extension) == Sense::none) {
        co_return Response::error(
            415, fmt::format("No perception capability for {}. Accepted: .aac, .csv, .flac, .gif, .jpeg, .jpg, .json, "
                             ".m4a, .md, .mp3, .oga, .ogg, .opus, .pdf, .png, .txt, .wav, .webm, .webp.",
                             extension.empty() ? "unknown" : extension));
    }
    const fs::path kept = keep_upload(*file, extension);
    co_await web.receive_media(request.param("persona_id"), kept, caption, name);
    co_return status("received");
}

asio::awaitable<Response> hear_audio(Manager* manager, Request request) {
    Validation input = Validation::form(request);
    const Part* audio = input.required_part("audio");
    const std::string caption = input.form_field("caption");
    if (!input.ok()) {
        co_return input.response();
    }
    agents::WebGateway& web = web_channel(*manager, request);
    // Browser recordings come without a name; they are WebM.
    const std::string name = display_file_name(audio->filename.value_or(""));
    std::string extension = extension_of(name);
    if (extension.empty()) {
        extension = ".webm";
    }
    const fs::path kept = keep_upload(*audio, extension);
    co_await web.receive_media(request.param("persona_id"), kept, caption, name);
    co_return status("received");
}

// Serves the persona stored under `id`; `done` is the status answered.
asio::awaitable<Response> serve_from_disk(Manager* manager, std::string id, std::string done) {
    const persona::FindData found = take(co_await persona::find(id));
    std::optional<std::string> refusal;
    try {
        manager->add(found.persona);
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    if (refusal) {
        throw Refused(Failure::invalid, *refusal);
    }
    co_return status(done);
}

asio::awaitable<Response> start_persona(Manager* manager, Request request) {
    const std::string id = request.param("persona_id");
    if (manager->find(id)) {
        co_return status("already running");
    }
    co_return co_await serve_from_disk(manager, id, "started");
}

asio::awaitable<Response> stop_persona(Manager* manager, Request request) {
    const std::string id = request.param("persona_id");
    if (!manager->find(id)) {
        throw Refused(Failure::not_found, "Persona is not running.");
    }
    co_await manager->remove(id);
    co_return status("stopped");
}

asio::awaitable<Response> restart_persona(Manager* manager, Request request) {
    const std::string id = request.param("persona_id");
    if (manager->find(id)) {
        // Re-reads the record; serves her again only while her status is active.
        co_await manager->restart(id);
        co_return status("restarted");
    }
    co_return co_await serve_from_disk(manager, id, "restarted");
}

asio::awaitable<Response> delete_persona(Manager* manager, Request request) {
    const std::string id = request.param("persona_id");
    const persona::FindData found = take(co_await persona::find(id));
    if (manager->find(id)) {
        co_await manager->remove(id);
    }
    require(co_await persona::delete_persona(found.persona));
    co_return Response::json(200, nullptr);
}

asio::awaitable<Response> update_persona(Manager* manager, Request request) {
    Validation input = Validation::json_body(request);
    persona::UpdateRequest update{.status = input.optional_string("status")};
    const std::optional<environment::PrepareRequest> thinking = model_in_update(input, "thinking");
    std::vector<std::pair<OrganKind, environment::PrepareRequest>> organs;
    for (const OrganInfo& organ : kOrgans) {
        const std::string name(organ.name);
        if (input.body().is_object() && flag_set(input.body(), "clear_" + name)) {
            update.clear.insert(organ.kind);
        } else if (auto prepare = model_in_update(input, name)) {
            organs.emplace_back(organ.kind, std::move(*prepare));
        }
    }
    if (!input.ok()) {
        co_return input.response();
    }
    const std::string id = request.param("persona_id");
    const persona::FindData found = take(co_await persona::find(id));
    if (thinking) {
        update.thinking = take(co_await environment::prepare(*thinking)).model;
    }
    for (const auto& [kind, prepare] : organs) {
        organ_model(update, kind) = take(co_await environment::prepare(prepare)).model;
    }
    const bool changes_models = thinking || !organs.empty() || !update.clear.empty();
    const std::shared_ptr<Persona> persona = take(co_await persona::update(found.persona, std::move(update))).persona;

    // Serving follows the status: active serves her (afresh when served), hibernate and sick stop serving her.
    std::optional<std::string> failure;
    try {
        const bool served = manager->find(id) != nullptr;
        if (persona->status == "active") {
            if (served) {
                co_await manager->restart(id);
            } else {
                manager->add(persona);
            }
        } else if (persona->status == "hibernate" || persona->status == "sick") {
            if (served) {
                co_await manager->remove(id);
            }
        } else if (served && changes_models) {
            co_await manager->restart(id);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        co_return Response::error(500, "Updated but lifecycle change failed: " + *failure);
    }
    co_return Response::json(200, Json{{"status", persona->status}, {"running", manager->find(id) != nullptr}});
}

asio::awaitable<Response> knowledge(Request request) {
    const persona::FindData found = take(co_await persona::find(request.param("persona_id")));
    views::KnowledgeData known = take(views::knowledge(found.persona));
    co_return Response::json(200,
                             Json{{"memory", std::move(known.memory)}, {"instruction", std::move(known.instruction)}});
}

asio::awaitable<Response> diagnose(Request request) {
    const persona::FindData found = take(co_await persona::find(request.param("persona_id")));
    views::DiagnoseData diagnosis = take(views::diagnose(found.persona));
    co_return Response::json(200, Json{{"status", diagnosis.status},
                                       {"mind", std::move(diagnosis.mind)},
                                       {"uptime", uptime_grid(diagnosis.health)}});
}

// Answers once the whole night is over: settling, filing, growing, the diary and waking.
asio::awaitable<Response> sleep_persona(Manager* manager, Request request) {
    const std::shared_ptr<agents::Agent> agent = served(*manager, request);
    if (!agent) {
        throw Refused(Failure::conflict, "Persona is not active.");
    }
    require(co_await agent->sleep());
    co_return Response::json(200, nullptr);
}

// Answers once every conversation of the export is consolidated and what they carried is on disk.
asio::awaitable<Response> feed_persona(Manager* manager, Request request) {
    Validation input = Validation::form(request);
    input.required_part("history");
    const Part* source = input.required_part("source");
    if (!input.ok()) {
        co_return input.response();
    }
    const std::shared_ptr<agents::Agent> agent = served(*manager, request);
    if (!agent) {
        throw Refused(Failure::conflict, "Persona is not active.");
    }
    std::string source_name = source->content();
    // An export may run to hundreds of megabytes: keep one copy of it, the file's own part, and let the body go.
    std::string().swap(request.body);
    const auto history = std::find_if(request.parts.begin(), request.parts.end(),
                                      [](const Part& part) { return part.name == "history"; });
    std::string data = history->spilled ? history->content() : std::move(history->data);
    const std::optional<std::size_t> invalid = co_await run_blocking([&data] { return invalid_utf8_offset(data); });
    if (invalid) {
        throw Refused(Failure::invalid,
                      fmt::format("The history file is not UTF-8 text (an invalid byte at offset {}).", *invalid));
    }
    const persona::FeedData fed =
        take(co_await persona::feed(agent->living(), std::move(data), std::move(source_name)));
    co_return Response::json(200, Json{{"persona", safe(*fed.persona)}});
}

// Completes the pairing of the chat that was sent `code`: from now on only that chat reaches her on that bot.
asio::awaitable<Response> pair_channel(Manager* manager, Request request) {
    Validation input = Validation::json_body(request);
    const std::string code = input.required_string("code");
    if (!input.ok()) {
        co_return input.response();
    }
    const std::shared_ptr<agents::Agent> agent = served(*manager, request);
    if (!agent) {
        throw Refused(Failure::conflict, "Persona is not active.");
    }
    const environment::PairData paired = take(co_await agent->pair(code));
    co_return Response::json(200, Json{{"persona", safe(*paired.persona)}, {"channel", safe(paired.channel)}});
}

// Her record with `change` made to its channels, written to config.json; served, she is restarted on it, and a
// failing restart answers 500 with `what` ("added", "removed") in the message.
template <typename Change>
asio::awaitable<std::optional<Response>> change_channels(Manager* manager, const std::string& id, const char* what,
                                                         Change change) {
    const persona::FindData found = take(co_await persona::find(id));
    std::vector<Channel> channels = found.persona->channels.value_or(std::vector<Channel>{});
    change(channels);
    found.persona->channels = std::move(channels);
    paths::save_as_json(id, paths::persona_identity(id), *found.persona);
    std::optional<std::string> failure;
    try {
        if (manager->find(id)) {
            co_await manager->restart(id);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        co_return Response::error(500, fmt::format("Channel {} but restart failed: {}", what, *failure));
    }
    co_return std::nullopt;
}

asio::awaitable<Response> add_channel(Manager* manager, Request request) {
    Validation input = Validation::json_body(request);
    const std::string kind = input.optional_string("kind").value_or("");
    Json credentials = Json::object();
    if (input.body().is_object()) {
        if (const auto given = input.body().find("credentials"); given != input.body().end() && !given->is_null()) {
            if (given->is_object()) {
                credentials = *given;
            } else {
                input.problem(Json::array({"body", "credentials"}), "Input should be a valid dictionary", "dict_type");
            }
        }
    }
    if (!input.ok()) {
        co_return input.response();
    }
    const std::string id = request.param("persona_id");
    take(co_await persona::find(id));
    std::optional<Channel> channel;
    std::optional<std::string> refusal;
    try {
        channel = co_await manager->validate_channel(kind, std::move(credentials));
    } catch (const std::exception& error) {
        refusal = fmt::format("{} validation failed: {}", kind, error.what());
    }
    if (refusal) {
        throw Refused(Failure::invalid, *refusal);
    }
    std::optional<Response> failed = co_await change_channels(
        manager, id, "added", [&](std::vector<Channel>& channels) { channels.push_back(*channel); });
    co_return failed ? std::move(*failed) : Response::json(200, Json{{"kind", kind}});
}

// Drops every channel of that chat name; a name no channel has still rewrites the record.
asio::awaitable<Response> remove_channel(Manager* manager, Request request) {
    const std::string name = request.param("channel_name");
    std::optional<Response> failed =
        co_await change_channels(manager, request.param("persona_id"), "removed", [&](std::vector<Channel>& channels) {
            std::erase_if(channels, [&](const Channel& channel) { return channel.name == name; });
        });
    co_return failed ? std::move(*failed) : Response::json(200, Json{{"removed", name}});
}

asio::awaitable<Response> conversation(Request request) {
    const persona::FindData found = take(co_await persona::find(request.param("persona_id")));
    std::vector<Json> messages = take(views::conversation(found.persona)).messages;
    const fs::path media = paths::media(found.persona->id);
    for (Json& message : messages) {
        if (const auto source = message.find("media"); source != message.end() && source->is_object()) {
            if (const auto path = source->find("source"); path != source->end() && path->is_string()) {
                *path = media_name(media, path->get<std::string>());
            }
        }
    }
    co_return Response::json(200, Json{{"messages", messages}});
}

asio::awaitable<Response> persona_calendar(Request request) {
    Validation input = Validation::form(request);
    const std::string start_text = input.required_query("start");
    const std::string end_text = input.required_query("end");
    if (!input.ok()) {
        co_return input.response();
    }
    const persona::FindData found = take(co_await persona::find(request.param("persona_id")));
    const std::optional<calendar::Moment> start = calendar::parse_moment(start_text);
    const std::optional<calendar::Moment> end = calendar::parse_moment(end_text);
    if (!start || !end) {
        throw Refused(Failure::invalid, "start and end must be ISO dates");
    }
    if (!start->offset && !end->offset && start->time > end->time) {
        throw Refused(Failure::invalid, "start must not be after end");
    }
    calendar::CalendarData data = take(calendar::calendar(found.persona, *start, *end));
    co_return Response::json(200, Json{{"start", start_text},
                                       {"end", end_text},
                                       {"history", std::move(data.history)},
                                       {"destiny", std::move(data.destiny)}});
}

}  // namespace

Json persona_view(const Persona& persona, bool running) {
    Json channels = Json::array();
    for (const Channel& channel : persona.channels.value_or(std::vector<Channel>{})) {
        channels.push_back(
            Json{{"type", channel.type}, {"name", channel.name}, {"verified", channel.verified_at.has_value()}});
    }
    Json thinking = model_view(persona.thinking);
    if (!persona.base_model.empty()) {
        thinking["name"] = persona.base_model;
    }
    Json view{{"id", persona.id},
              {"name", persona.name},
              {"base_model", persona.base_model},
              {"birthday", persona.birthday},
              {"running", running},
              {"status", persona.status},
              {"thinking", thinking}};
    for (const OrganInfo& organ : kOrgans) {
        view[organ.name] = model_view(organ_model(persona, organ.kind));
    }
    view["channels"] = channels;
    return view;
}

void add_api_routes(Router& router, Manager& manager) {
    Manager* m = &manager;
    const auto with = [m](auto route) { return [m, route](Request request) { return route(m, std::move(request)); }; };
    router.add("GET", "/api/config/providers", providers)
        .add("GET", "/api/config/models", installed_models)
        .add("GET", "/api/personas", with(list_personas))
        .add("POST", "/api/persona/create", with(create_persona))
        .add("POST", "/api/persona/migrate", with(migrate_persona))
        .add("GET", "/api/persona/{persona_id}/media/{filename}", media_file)
        .add("GET", "/api/persona/{persona_id}/conversation", conversation)
        .add("GET", "/api/persona/{persona_id}/knowledge", knowledge)
        .add("GET", "/api/persona/{persona_id}/diagnose", diagnose)
        .add("GET", "/api/persona/{persona_id}/calendar", persona_calendar)
        .add("POST", "/api/persona/{persona_id}/update", with(update_persona))
        .add("POST", "/api/persona/{persona_id}/read", with(read_message))
        .add("POST", "/api/persona/{persona_id}/attach", with(attach_file))
        .add("POST", "/api/persona/{persona_id}/hear", with(hear_audio))
        .add("POST", "/api/persona/{persona_id}/start", with(start_persona))
        .add("POST", "/api/persona/{persona_id}/stop", with(stop_persona))
        .add("POST", "/api/persona/{persona_id}/restart", with(restart_persona))
        .add("POST", "/api/persona/{persona_id}/delete", with(delete_persona))
        .add("POST", "/api/persona/{persona_id}/sleep", with(sleep_persona))
        .add("POST", "/api/persona/{persona_id}/feed", with(feed_persona))
        .add("POST", "/api/persona/{persona_id}/pair", with(pair_channel))
        .add("POST", "/api/persona/{persona_id}/channels", with(add_channel))
        .add("DELETE", "/api/persona/{persona_id}/channels/{channel_name}", with(remove_channel))
        .add("GET", "/api/persona/{persona_id}/export", export_diary);
}

void add_socket_routes(Router& router, std::shared_ptr<ConnectionManager> live, agents::Manager& manager) {
    Manager* m = &manager;
    const ChatSubscription subscribe_chat =
        [m](const std::string& persona_id,
            std::function<asio::awaitable<void>(std::string)> sender) -> std::function<void()> {
        const std::shared_ptr<agents::Agent> agent = m->find(persona_id);
        const std::shared_ptr<agents::WebGateway> web = m->web();
        if (!agent || !web || !has_web_gateway(*agent)) {
            return {};
        }
        agents::Subscriber subscriber = agents::make_async_subscriber(std::move(sender));
        web->subscribe(persona_id, subscriber);
        return [web, persona_id, subscriber] { web->unsubscribe(persona_id, subscriber); };
    };
    router.websocket("/ws/system", system_endpoint(live));
    router.websocket("/ws/{persona_id}", persona_endpoint(live, subscribe_chat));
}

}  // namespace orvanta::web
