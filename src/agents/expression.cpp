// The Agent's outbound half: the persona's expression, handed to the Agent's outlet by her mind, becomes channel
// sends, conversation lines, memory records and events, one act at a time in the order she expressed them. Sends
// never fail an act: a channel that fails is skipped and the act still counts.
#include <fmt/format.h>

#include <exception>
#include <filesystem>

#include "agents/agent.hpp"
#include "home/paths.hpp"
#include "mind/memory.hpp"
#include "models/media.hpp"
#include "persona/intake.hpp"
#include "platform/blocking.hpp"
#include "platform/convert.hpp"
#include "platform/files.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/task.hpp"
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

// The extension an image's first bytes call for.
std::string_view image_extension(std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
        return ".png";
    }
    if (bytes.starts_with("\xff\xd8\xff")) {
        return ".jpg";
    }
    return ".bin";
}

// Speech arrives as MP3, or as WAV from Gemini: stored and labelled by what it is, so players and chat services
// take it for what it is.
std::string_view audio_extension(std::string_view bytes) {
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WAVE") {
        return ".wav";
    }
    return ".mp3";
}

template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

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
        rethrow_if_cancellation(failure);
    }
}

}  // namespace

// The outlet the Agent plugs into her Living. It holds the Agent weakly: the Living must not keep her Agent alive.
class Agent::Outlet : public orvanta::Outlet {
public:
    explicit Outlet(std::weak_ptr<Agent> agent) : agent_(std::move(agent)) {}

    void express(Expression expression) override {
        if (const std::shared_ptr<Agent> agent = agent_.lock()) {
            agent->enqueue(
                [agent = agent.get(), expression = std::move(expression)] { return agent->express(expression); });
        }
    }
    void typing() override {
        if (const std::shared_ptr<Agent> agent = agent_.lock()) {
            agent->enqueue([agent = agent.get()] { return agent->show_typing(); });
        }
    }
    void stop() override {
        if (const std::shared_ptr<Agent> agent = agent_.lock()) {
            // Her own clock is what asks: the worker is stopped from a task of its own.
            spawn_tracked(agent->executor_, agent->living_->pulse->worker()->stop(), "persona stops herself");
        }
    }
    void sick() override {
        if (const std::shared_ptr<Agent> agent = agent_.lock()) {
            // Behind what she is still expressing, so the words that say why reach the person first.
            agent->enqueue([agent = agent.get()] { return agent->retire(); });
        }
    }

private:
    std::weak_ptr<Agent> agent_;
};

std::shared_ptr<orvanta::Outlet> Agent::make_outlet() { return std::make_shared<Outlet>(weak_from_this()); }

asio::awaitable<void> Agent::retire() {
    if (serving_.remove) {
        serving_.remove(persona_->id);
    }
    co_return;
}

void Agent::enqueue(std::function<asio::awaitable<void>()> job) {
    if (stopped_) {
        return;
    }
    outbox_.push_back(std::move(job));
    if (!expressing_ || expressing_->done()) {
        expressing_ = Task::start(executor_, drain(), "express");
    }
}

asio::awaitable<void> Agent::drain() {
    std::shared_ptr<Agent> keep = shared_from_this();
    while (!outbox_.empty()) {
        const std::function<asio::awaitable<void>()> job = std::move(outbox_.front());
        outbox_.pop_front();
        std::exception_ptr failure;
        try {
            co_await job();
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancellation(failure);
        if (failure) {
            // One act failing (a full disk, say) never keeps the next from the person.
            logger::warning("Expression failed", {{"persona", persona_}, {"error", failure_text(failure)}});
        }
    }
}

asio::awaitable<void> Agent::express(Expression expression) {
    co_await std::visit(
        Overloaded{[this](Write& act) { return write(std::move(act)); },
                   [this](Say& act) { return say(std::move(act)); }, [this](Draw& act) { return draw(std::move(act)); },
                   [this](Send& act) { return send(std::move(act)); },
                   [this](Notify& act) { return notify(std::move(act)); }},
        expression);
}

asio::awaitable<void> Agent::show_typing() {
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
    memory_->remember_all(
        {std::make_shared<ToolCall>("tools." + tool, std::move(arguments)),
         std::make_shared<ToolResult>(tool, std::move(status), std::move(result), std::move(fields))});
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

asio::awaitable<void> Agent::write(Write act) {
    const std::string& text = act.text;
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

asio::awaitable<void> Agent::say(Say act) {
    if (act.text.empty()) {
        co_return;
    }
    const Json arguments{
        {"text", act.text}, {"character", act.character}, {"tone", act.tone}, {"feeling", act.feeling}};
    if (!living_->mouth->model()) {
        logger::warning("Persona has no mouth \u2014 say returns error", {{"persona", persona_}});
        fail_act("say", arguments, kNoMouth);
        co_return;
    }
    std::string audio;
    std::optional<std::string> failed;
    try {
        audio = co_await models::speech(*living_->mouth->model(), living_->mouth->identity(), act.character, act.tone,
                                        act.feeling, act.text);
    } catch (const EngineConnectionError& e) {
        failed = e.what();
    }
    if (failed) {
        logger::warning("Voice synthesis failed", {{"persona", persona_}, {"error", *failed}});
        fail_act("say", arguments, fmt::format("voice synthesis failed: {}", *failed));
        co_return;
    }
    const fs::path file =
        paths::add_media_file(persona_->id, "voice-" + file_stamp(now()), audio_extension(audio), audio);
    co_await each(targets(), [&](const GatewayEntry& gateway) {
        return gateway.connection->send_voice(gateway.token, gateway.channel->name, file, act.text);
    });
    log_line(act.text, Media{.source = file.string(), .caption = act.text},
             Json{{"character", act.character}, {"tone", act.tone}, {"feeling", act.feeling}});
    remember_act("say", arguments, "ok", fmt::format("spoken \u2014 {} ({})", act.text, file.string()));
    bus::broadcast("Spoke", {{"persona", persona_},
                             {"content", act.text},
                             {"character", act.character},
                             {"tone", act.tone},
                             {"feeling", act.feeling},
                             {"source", file.string()},
                             {"channel", last_channel_ ? Value(last_channel_) : Value(Json(nullptr))}});
}

asio::awaitable<void> Agent::draw(Draw act) {
    if (act.description.empty()) {
        co_return;
    }
    const Json arguments{{"description", act.description}};
    if (!living_->artist->model()) {
        fail_act("draw", arguments, kNoImagination);
        co_return;
    }
    std::string image;
    std::optional<std::string> failed;
    try {
        image = co_await models::imagine(*living_->artist->model(), living_->artist->identity(), act.description);
    } catch (const EngineConnectionError& e) {
        failed = e.what();
    }
    if (failed) {
        logger::warning("Image generation failed", {{"persona", persona_}, {"error", *failed}});
        fail_act("draw", arguments, fmt::format("imagination failed: {}", *failed));
        co_return;
    }
    const fs::path file =
        paths::add_media_file(persona_->id, "drawing-" + file_stamp(now()), image_extension(image), image);
    co_await each(targets(), [&](const GatewayEntry& gateway) {
        return gateway.connection->send_image(gateway.token, gateway.channel->name, file, act.description);
    });
    const Media media{.source = file.string(), .caption = act.description};
    log_line("", media, Json{{"description", act.description}});
    // Profound, so the night files the drawing into her gallery.
    remember_act("draw", arguments, "ok", fmt::format("drew {} ({})", act.description, file.string()),
                 MessageFields{.media = media, .profound = true});
    bus::broadcast("Drew", {{"persona", persona_},
                            {"content", act.description},
                            {"source", file.string()},
                            {"channel", last_channel_ ? Value(last_channel_) : Value(Json(nullptr))}});
}

asio::awaitable<void> Agent::send(Send act) {
    const std::string& path = act.path;
    const std::string& caption = act.caption;
    const std::string& type = act.type;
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
    fs::path file = paths::add_media_file(persona_->id, "file-" + file_stamp(now()) + "-" + source.stem().string(),
                                          source.extension().string(), files::read_bytes(source));
    if (!type.empty()) {
        const std::string name = source.filename().string();
        const std::size_t dot = name.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
        const convert::Converter converter = convert::find("convert_" + extension + "_to_" + lower(type));
        if (converter == nullptr) {
            fail_act("send", arguments,
                     fmt::format("Converting {} to {} isn't supported yet.",
                                 extension.empty() ? "this file" : extension, type));
            co_return;
        }
        // The converted document lands beside the copy in the media directory.
        std::string converted;
        std::string failure;
        try {
            converted = co_await run_blocking([converter, copy = file.string()] { return converter(copy); });
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (converted.empty()) {
            fail_act("send", arguments, fmt::format("converting to {} failed: {}", type, failure));
            co_return;
        }
        file = converted;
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

asio::awaitable<void> Agent::notify(Notify act) {
    const std::string& text = act.text;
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
