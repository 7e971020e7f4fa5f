// The Agent's outbound half: the persona's expression commands become channel sends, conversation lines, memory
// records and events. Sends never fail an act: a channel that fails is skipped and the act still counts.
#include <fmt/format.h>

#include <exception>
#include <filesystem>

#include "agents/agent.hpp"
#include "home/paths.hpp"
#include "mind/memory.hpp"
#include "persona/intake.hpp"
#include "platform/files.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/text.hpp"
#include "runtime/worker.hpp"

namespace orvanta::agents {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoMouth =
    "Mouth not configured \u2014 voice unavailable. Tell the person they can set up your voice in the persona's "
    "settings.";
constexpr const char* kNoImagination =
    "Imagination not configured \u2014 drawing unavailable. Tell the person they can enable drawing in the persona's "
    "settings.";
// Speech and image generation have no provider in this build: they fail as an unreachable service would.
constexpr const char* kNoSpeech = "Speech synthesis is not available in this build";
constexpr const char* kNoDrawing = "Image generation is not available in this build";

std::string text_detail(const SignalPtr& signal, std::string_view key) {
    const Value* value = signal->details.find(key);
    return value != nullptr && value->json().is_string() ? value->json().get<std::string>() : "";
}

// Each send on its own: a failure is dropped, a cancellation ends the act.
template <typename Send>
asio::awaitable<void> each(const std::vector<GatewayEntry>& gateways, Send send) {
    for (const GatewayEntry& gateway : gateways) {
        std::exception_ptr failure;
        try {
            co_await send(gateway);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && is_cancellation(failure)) {
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace

asio::awaitable<void> Agent::on_command(SignalPtr signal) {
    if (!about_me(signal)) {
        co_return;
    }
    std::shared_ptr<Agent> keep = shared_from_this();
    const std::string& title = signal->title;
    if (title == "Persona wants to write") {
        co_await write(text_detail(signal, "text"));
    } else if (title == "Persona wants to say") {
        co_await say(text_detail(signal, "text"), text_detail(signal, "character"), text_detail(signal, "tone"),
                     text_detail(signal, "feeling"));
    } else if (title == "Persona wants to draw") {
        co_await draw(text_detail(signal, "description"));
    } else if (title == "Persona wants to send") {
        co_await send(text_detail(signal, "path"), text_detail(signal, "caption"), text_detail(signal, "type"));
    } else if (title == "Persona wants to notify") {
        co_await notify(text_detail(signal, "text"));
    } else if (title == "Persona requested stop") {
        co_await living_->pulse->worker()->stop();
    } else if (title == "Persona became sick") {
        if (serving_.remove) {
            serving_.remove(persona_->id);
        }
    }
}

asio::awaitable<void> Agent::on_typing(SignalPtr signal) {
    if (!about_me(signal)) {
        co_return;
    }
    std::shared_ptr<Agent> keep = shared_from_this();
    co_await each(targets(), [](const GatewayEntry& gateway) {
        return gateway.connection->typing(gateway.token, gateway.channel->name);
    });
}

std::vector<GatewayEntry> Agent::targets() const {
    if (!last_channel_) {
        return gateways_;
    }
    std::vector<GatewayEntry> chosen;
    for (const GatewayEntry& gateway : gateways_) {
        if (gateway.channel->type == last_channel_->type && gateway.channel->name == last_channel_->name) {
            chosen.push_back(gateway);
        }
    }
    return chosen;
}

std::optional<Channel> Agent::spoken_on() const {
    if (!last_channel_) {
        return std::nullopt;
    }
    return Channel{.type = last_channel_->type, .name = last_channel_->name};
}

void Agent::remember_act(const std::string& tool, Json arguments, std::string status, std::string result,
                         MessageFields fields) {
    memory_->remember(std::make_shared<ToolCall>("tools." + tool, std::move(arguments)));
    memory_->remember(std::make_shared<ToolResult>(tool, std::move(status), std::move(result), std::move(fields)));
}

void Agent::fail_act(const std::string& tool, Json arguments, std::string result) {
    remember_act(tool, std::move(arguments), "error", std::move(result));
    living_->pulse->worker()->nudge();
}

void Agent::log_line(std::string content, std::optional<Media> media, Json extra, bool with_channel) {
    Json entry = intake::conversation_entry("persona", content, with_channel ? spoken_on() : std::nullopt, media);
    for (auto& [key, value] : extra.items()) {
        entry[key] = value;
    }
    paths::append_jsonl(paths::conversation(persona_->id), entry);
}

asio::awaitable<void> Agent::write(std::string text) {
    if (text.empty()) {
        co_return;
    }
    remember_act("write", Json{{"text", text}}, "ok", "wrote to the person");
    co_await each(targets(), [&](const GatewayEntry& gateway) {
        return gateway.connection->send(gateway.token, gateway.channel->name, text);
    });
    log_line(text);
    bus::broadcast("Said", {{"persona", persona_},
                            {"content", text},
                            {"channel", last_channel_ ? Value(last_channel_) : Value(Json(nullptr))}});
}

asio::awaitable<void> Agent::say(std::string text, std::string character, std::string tone, std::string feeling) {
    if (text.empty()) {
        co_return;
    }
    const Json arguments{{"text", text}, {"character", character}, {"tone", tone}, {"feeling", feeling}};
    if (!living_->mouth->model()) {
        logger::warning("Persona has no mouth \u2014 say returns error", {{"persona", persona_}});
        fail_act("say", arguments, kNoMouth);
        co_return;
    }
    logger::warning("Voice synthesis failed", {{"persona", persona_}, {"error", kNoSpeech}});
    fail_act("say", arguments, fmt::format("voice synthesis failed: {}", kNoSpeech));
}

asio::awaitable<void> Agent::draw(std::string description) {
    if (description.empty()) {
        co_return;
    }
    const Json arguments{{"description", description}};
    if (!living_->artist->model()) {
        fail_act("draw", arguments, kNoImagination);
        co_return;
    }
    logger::warning("Image generation failed", {{"persona", persona_}, {"error", kNoDrawing}});
    fail_act("draw", arguments, fmt::format("imagination failed: {}", kNoDrawing));
}

asio::awaitable<void> Agent::send(std::string path, std::string caption, std::string type) {
    if (path.empty() || caption.empty()) {
        co_return;
    }
    const Json arguments{{"path", path}, {"caption", caption}, {"type", type}};
    std::error_code code;
    if (!fs::is_regular_file(path, code)) {
        fail_act("send", arguments, "no file at " + path);
        co_return;
    }
    const fs::path source(path);
    const fs::path file =
        paths::add_media_file(persona_->id, "file-" + file_stamp(now()) + "-" + source.stem().string(),
                              source.extension().string(), files::read_bytes(source));
    if (!type.empty()) {
        // No document converter is built in yet, so every conversion is one that isn't supported.
        const std::string name = source.filename().string();
        const std::size_t dot = name.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
        fail_act(
            "send", arguments,
            fmt::format("Converting {} to {} isn't supported yet.", extension.empty() ? "this file" : extension, type));
        co_return;
    }
    co_await each(targets(), [&](const GatewayEntry& gateway) {
        return gateway.connection->send_document(gateway.token, gateway.channel->name, file, caption);
    });
    log_line(caption, Media{.source = file.string(), .caption = caption});
    remember_act("send", arguments, "ok",
                 fmt::format("sent {} \u2014 {} ({})", file.filename().string(), caption, file.string()));
    bus::broadcast("Sent", {{"persona", persona_},
                            {"content", caption},
                            {"source", file.string()},
                            {"channel", last_channel_ ? Value(last_channel_) : Value(Json(nullptr))}});
}

asio::awaitable<void> Agent::notify(std::string text) {
    if (text.empty()) {
        co_return;
    }
    std::vector<GatewayEntry> verified;
    for (const GatewayEntry& gateway : gateways_) {
        if (gateway.channel->verified_at && !gateway.channel->verified_at->empty()) {
            verified.push_back(gateway);
        }
    }
    co_await each(verified, [&](const GatewayEntry& gateway) {
        return gateway.connection->send(gateway.token, gateway.channel->name, text);
    });
    log_line(text, std::nullopt, Json::object(), false);
    bus::broadcast("Notified", {{"persona", persona_}, {"content", text}});
    remember_act("notify", Json{{"text", text}}, "ok", "broadcast to all channels");
}

}  // namespace orvanta::agents
