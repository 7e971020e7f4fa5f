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
#include "persona/environment.hpp"
#include "persona/records.hpp"
#include "persona/views.hpp"
#include "runtime/errors.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"
#include "runtime/time.hpp"
#include "web/files.hpp"
#include "web/live_feed.hpp"
#include "web/multipart.hpp"
#include "web/router.hpp"
#include "web/validation.hpp"

namespace orvanta::web {

namespace {

namespace fs = std::filesystem;
using agents::Manager;

constexpr std::array<const char*, 6> kOrgans{"imagination", "mouth", "eye", "ear", "teacher", "researcher"};

Json model_view(const std::optional<Model>& model) {
    if (!model) {
        return nullptr;
    }
    return Json{{"name", model->name},
                {"provider", model->provider ? Json(*model->provider) : Json(nullptr)},
                {"url", model->url ? Json(*model->url) : Json(nullptr)}};
}

// The organ field of a persona record or a create request, by name.
template <typename Record>
auto& organ_of(Record& record, std::string_view organ) {
    if (organ == "imagination") {
        return record.imagination;
    }
    if (organ == "mouth") {
        return record.mouth;
    }
    if (organ == "eye") {
        return record.eye;
    }
    if (organ == "ear") {
        return record.ear;
    }
    if (organ == "teacher") {
        return record.teacher;
    }
    return record.researcher;
}

// ---- Answers shared by the routes ----

Response status(std::string_view text) { return Response::json(200, Json{{"status", text}}); }

std::shared_ptr<agents::Agent> served(Manager& manager, const Request& request) {
    return manager.find(request.param("persona_id"));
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

// ---- Routes ----

asio::awaitable<Response> providers(Request) {
    const Settings& config = settings();
    co_return Response::json(200, Json{{"local", {{"url", config.ollama_base_url}}},
                                       {"anthropic", {{"url", config.anthropic_base_url}}},
                                       {"gemini", {{"url", config.gemini_base_url}}},
                                       {"openai", {{"url", config.openai_base_url}}},
                                       {"xai", {{"url", config.xai_base_url}}}});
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

asio::awaitable<Response> create_persona(Manager* manager, Request request) {
    Validation input = Validation::json_body(request);
    const std::string name = input.required_string("name");
    const std::string thinking_model = input.required_string("thinking_model");
    struct Named {
        std::string organ;
        environment::PrepareRequest prepare;
    };
    std::vector<Named> organs;
    environment::PrepareRequest thinking = prepare_request(input, "thinking", thinking_model);
    for (const char* organ : kOrgans) {
        const std::optional<std::string> model = input.optional_string(std::string(organ) + "_model");
        if (model && !model->empty()) {
            organs.push_back(Named{organ, prepare_request(input, organ, *model)});
        }
    }
    const std::optional<std::string> telegram = input.optional_string("telegram_token");
    const std::optional<std::string> discord = input.optional_string("discord_token");
    if (!input.ok()) {
        co_return input.response();
    }

    persona::CreateRequest create{.name = name};
    create.thinking = take(co_await environment::prepare(thinking)).model;
    for (Named& organ : organs) {
        organ_of(create, organ.organ) = take(co_await environment::prepare(organ.prepare)).model;
    }

    std::vector<Channel> channels;
    for (const auto& [type, token, label] :
         {std::tuple{"telegram", telegram, "Telegram"}, std::tuple{"discord", discord, "Discord"}}) {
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
    create.channels = std::move(channels);

    const persona::CreateData created = take(co_await persona::create(std::move(create)));
    try {
        manager->add(created.persona);
    } catch (const std::exception& error) {
        co_return Response::error(500, fmt::format("Persona created but failed to start: {}", error.what()));
    }
    co_return Response::json(200, Json{{"persona", safe(*created.persona)}, {"recovery_phrase", created.recovery_phrase}});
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
    const std::string extension = lower(extension_of(upload_name(file->filename.value_or(""))));
    if (sense_of(extension) == Sense::none) {
        co_return Response::error(
            415, fmt::format("No perception capability for {}. Accepted: .aac, .csv, .flac, .gif, .jpeg, .jpg, .json, "
                             ".m4a, .md, .mp3, .oga, .ogg, .opus, .pdf, .png, .txt, .wav, .webm, .webp.",
                             extension.empty() ? "unknown" : extension));
    }
    const fs::path kept = uploads::keep(file->data, extension);
    co_await web.receive_media(request.param("persona_id"), kept, caption);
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
    std::string extension = extension_of(upload_name(audio->filename.value_or("")));
    if (extension.empty()) {
        extension = ".webm";
    }
    const fs::path kept = uploads::keep(audio->data, extension);
    co_await web.receive_media(request.param("persona_id"), kept, caption);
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

// Answers once the whole night is over: settling, filing, growing, the diary and waking.
asio::awaitable<Response> sleep_persona(Manager* manager, Request request) {
    const std::shared_ptr<agents::Agent> agent = served(*manager, request);
    if (!agent) {
        throw Refused(Failure::conflict, "Persona is not active.");
    }
    require(co_await agent->sleep());
    co_return Response::json(200, nullptr);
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
    Json view{{"id", persona.id},     {"name", persona.name},     {"base_model", persona.base_model},
              {"birthday", persona.birthday}, {"running", running}, {"status", persona.status},
              {"thinking", thinking}};
    for (const char* organ : kOrgans) {
        view[organ] = model_view(organ_of(persona, organ));
    }
    view["channels"] = channels;
    return view;
}

void add_api_routes(Router& router, Manager& manager) {
    Manager* m = &manager;
    const auto with = [m](auto route) { return [m, route](Request request) { return route(m, std::move(request)); }; };
    router.add("GET", "/api/config/providers", providers)
        .add("GET", "/api/personas", with(list_personas))
        .add("POST", "/api/persona/create", with(create_persona))
        .add("GET", "/api/persona/{persona_id}/media/{filename}", media_file)
        .add("GET", "/api/persona/{persona_id}/conversation", conversation)
        .add("POST", "/api/persona/{persona_id}/read", with(read_message))
        .add("POST", "/api/persona/{persona_id}/attach", with(attach_file))
        .add("POST", "/api/persona/{persona_id}/hear", with(hear_audio))
        .add("POST", "/api/persona/{persona_id}/start", with(start_persona))
        .add("POST", "/api/persona/{persona_id}/stop", with(stop_persona))
        .add("POST", "/api/persona/{persona_id}/restart", with(restart_persona))
        .add("POST", "/api/persona/{persona_id}/delete", with(delete_persona))
        .add("POST", "/api/persona/{persona_id}/sleep", with(sleep_persona));
}

void add_socket_routes(Router& router, std::shared_ptr<ConnectionManager> live, agents::Manager& manager) {
    Manager* m = &manager;
    const ChatSubscription subscribe_chat = [m](const std::string& persona_id,
                                                std::function<asio::awaitable<void>(std::string)> sender)
        -> std::function<void()> {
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
