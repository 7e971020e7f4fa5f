#include "persona/intake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <utility>
#include <vector>

#include "home/keyed_store.hpp"
#include "home/paths.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "models/provider.hpp"
#include "platform/audio.hpp"
#include "platform/blocking.hpp"
#include "runtime/bus.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"
#include "runtime/time.hpp"
#include "runtime/value.hpp"
#include "runtime/worker.hpp"

namespace orvanta::intake {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotVerified = "Channel not verified.";
constexpr const char* kCorruptVoiceNote = "I couldn't read that voice note \xE2\x80\x94 the file may be corrupt.";
constexpr const char* kCannotListen =
    "I received a voice message \xE2\x80\x94 but I can't listen to audio with my current ear. Please send text "
    "instead and I'll respond.";
constexpr const char* kCannotReadPdf =
    "I received a PDF \xE2\x80\x94 but I can't read PDFs with my current researcher. Please send a text file or paste "
    "the content.";

// What tells the three media operations apart.
struct MediaKind {
    Sense sense;
    const char* plan;     // "Seeing"
    const char* event;    // "Seen"
    const char* sent;     // "an image": the person sent ...
    const char* refusal;  // "I can only see image files": followed by the accepted extensions
    std::span<const std::string_view> accepted;
};

constexpr MediaKind kImage{.sense = Sense::image,
                           .plan = "Seeing",
                           .event = "Seen",
                           .sent = "an image",
                           .refusal = "I can only see image files",
                           .accepted = IMAGE_EXTENSIONS};
constexpr MediaKind kAudio{.sense = Sense::audio,
                           .plan = "Hearing",
                           .event = "Heard",
                           .sent = "a voice message",
                           .refusal = "I can only hear audio files",
                           .accepted = AUDIO_EXTENSIONS};
constexpr MediaKind kDocument{.sense = Sense::document,
                              .plan = "Researching",
                              .event = "Researched",
                              .sent = "a document",
                              .refusal = "I can only research documents",
                              .accepted = DOCUMENT_EXTENSIONS};

Outcome<> refused(std::string message) { return Outcome<>{.success = false, .message = std::move(message)}; }

// Channels other than the dashboard's must have been paired before anything they carry is taken in.
bool unverified(const std::optional<Channel>& channel) {
    return channel && channel->type != "web" && !channel->verified_at;
}

// The channel as signal details carry it: the record, so that its credentials are masked wherever it is shown.
Value channel_value(const std::optional<Channel>& channel) {
    if (!channel) {
        return Value(nullptr);
    }
    return Value(std::make_shared<Channel>(*channel));
}

// The dashboard's chat keeps no record of its own: its conversation log is all a reload shows. A file the persona
// could not take in is therefore logged there with her refusal, so the person still sees what they sent and what she
// answered. Memory stays untouched; other channels keep their own history and leave no trace.
Outcome<> refused_file(const Persona& persona, const fs::path& source, const std::string& caption,
                       const std::optional<Channel>& channel, const std::string& name, std::string message) {
    if (channel && channel->type == "web") {
        const fs::path log = paths::conversation(persona.id);
        const Media media{.source = source.string(), .caption = caption};
        paths::append_jsonl(log, conversation_entry("person", caption, channel, media, name));
        paths::append_jsonl(log, conversation_entry("persona", message, channel, std::nullopt));
    }
    return refused(std::move(message));
}

bool sleeping(const Living& living) { return living.pulse->phase() == Phase::NIGHT; }

std::string sleeping_message(const Persona& persona) { return persona.name + " is sleeping."; }

// "SYSTEM\nThe person {what} on {channel type}", or without a channel "SYSTEM\nThe person {what}".
std::string system_line(std::string_view what, const std::optional<Channel>& channel) {
    if (channel) {
        return fmt::format("SYSTEM\nThe person {} on {}", what, channel->type);
    }
    return fmt::format("SYSTEM\nThe person {}", what);
}

// The accepted extensions, sorted, as the refusal lists them.
std::string accepted_list(std::span<const std::string_view> accepted) {
    std::vector<std::string_view> sorted(accepted.begin(), accepted.end());
    std::sort(sorted.begin(), sorted.end());
    std::string list;
    for (const std::string_view extension : sorted) {
        list += list.empty() ? "" : ", ";
        list += extension;
    }
    return list;
}

// The adapter that serves a model's provider (named in any case), the local engine's when it names none; none for a
// name no adapter of its own serves.
std::optional<models::AdapterKind> provider_of(const Model& model) {
    if (!model.provider || model.provider->empty()) {
        return models::AdapterKind::ollama;
    }
    return models::provider_kind(lower(*model.provider));
}

// Only these ears take audio; the local engine, Anthropic and xAI do not.
bool hears_audio(const Model& ear) {
    const std::optional<models::AdapterKind> kind = provider_of(ear);
    return kind != models::AdapterKind::ollama && kind != models::AdapterKind::anthropic &&
           kind != models::AdapterKind::xai;
}

// The local engine and xAI cannot read a PDF; every provider reads text-shaped documents.
bool reads_pdf(const Model& researcher) {
    const std::optional<models::AdapterKind> kind = provider_of(researcher);
    return kind != models::AdapterKind::ollama && kind != models::AdapterKind::xai;
}

// `source` with the extension of its name replaced by ".mp3" (a name without "." gains it).
fs::path mp3_beside(const fs::path& source) {
    const std::string name = source.filename().string();
    const std::size_t dot = name.rfind('.');
    return source.parent_path() / ((dot == std::string::npos ? name : name.substr(0, dot)) + ".mp3");
}

// Steps common to every accepted stimulus: the log line, the memory message, the day phase, the nudge, the Event.
// Finishes once the log line and the memory file holding the message are flushed to disk, so what the person was
// told was received survives a crash of the daemon or of the machine; a failure of the disk raises instead. Messages
// taken in together share one group commit.
asio::awaitable<Outcome<>> take_in(std::shared_ptr<Persona> persona, std::shared_ptr<Living> living, const char* event,
                                   std::string content, std::string logged, std::optional<Channel> channel,
                                   std::optional<Media> media, std::string name) {
    const std::filesystem::path log = paths::conversation(persona->id);
    auto message = std::make_shared<Message>(MessageFields{
        .content = std::move(content), .channel = channel, .media = media, .profound = media.has_value()});
    {
        // The log line and the memory holding the message share one trip to the disk, not one after the other.
        const auto together = store::together();
        paths::append_jsonl(log, conversation_entry("person", logged, channel, media, name));
        store::flush_appended(log);
        living->memory->remember(message);
    }
    living->phase(Phase::DAY);
    living->pulse->worker()->nudge();
    // The signal carries a copy: her felt stream keeps the day's signals, and a message still held there would count
    // as possibly changed in place, to be looked at again by every later write of her memory.
    bus::broadcast(event, {{"persona", persona}, {"message", message->clone()}});
    co_await store::on_disk();
    co_return Outcome<>{.success = true, .message = ""};
}

// The media operations: the gates, the operation's own check (hearing transcodes and asks whether the ear can
// listen; research of a PDF asks whether the researcher can read it), then take_in.
asio::awaitable<Outcome<>> take_file(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, fs::path source,
                                     std::string caption, std::optional<Channel> channel, std::string name,
                                     MediaKind kind) {
    if (unverified(channel)) {
        co_return refused(kNotVerified);
    }
    const std::shared_ptr<Persona> persona = ego->persona();
    bus::propose(kind.plan, {{"persona", persona}, {"channel", channel_value(channel)}});
    if (sleeping(*living)) {
        bus::broadcast(kind.event, {{"persona", persona}});
        co_return refused(sleeping_message(*persona));
    }
    const std::string extension = extension_of(source);
    if (sense_of(extension) != kind.sense) {
        bus::broadcast(kind.event, {{"persona", persona}, {"channel", channel_value(channel)}});
        co_return refused_file(*persona, source, caption, channel, name,
                               fmt::format("{} ({}). Got: {}.", kind.refusal, accepted_list(kind.accepted),
                                           extension.empty() ? "no extension" : extension));
    }

    if (kind.sense == Sense::audio) {
        if (!paths::mp3(source.filename().string())) {
            const fs::path converted = mp3_beside(source);
            std::optional<std::string> failure;
            try {
                // Transcoding is CPU-bound and blocking; the loop serves other personas meanwhile.
                co_await run_blocking([&source, &converted] { paths::convert_to_mp3(source, converted); });
            } catch (const audio::TranscodeError& e) {
                failure = e.what();
            }
            if (failure) {
                bus::broadcast(kind.event,
                               {{"persona", persona}, {"channel", channel_value(channel)}, {"error", *failure}});
                co_return refused_file(*persona, source, caption, channel, name, kCorruptVoiceNote);
            }
            // The loop went on while the file was transcoded: a night that began meanwhile must not be undone by
            // moving her into the day below.
            if (sleeping(*living)) {
                bus::broadcast(kind.event, {{"persona", persona}});
                co_return refused(sleeping_message(*persona));
            }
            source = converted;
        }
        const Model& ear = persona->ear ? *persona->ear : persona->thinking;
        if (!hears_audio(ear)) {
            bus::broadcast(kind.event, {{"persona", persona}, {"channel", channel_value(channel)}});
            co_return refused_file(*persona, source, caption, channel, name, kCannotListen);
        }
    } else if (kind.sense == Sense::document && extension == ".pdf") {
        const Model& researcher = persona->researcher ? *persona->researcher : persona->thinking;
        if (!reads_pdf(researcher)) {
            bus::broadcast(kind.event, {{"persona", persona}, {"channel", channel_value(channel)}});
            co_return refused_file(*persona, source, caption, channel, name, kCannotReadPdf);
        }
    }

    std::string content = system_line(std::string("sent ") + kind.sent, channel);
    if (!caption.empty()) {
        content += " and wrote: " + caption;
    }
    const Media media{.source = source.string(), .caption = caption};
    co_return co_await take_in(persona, living, kind.event, std::move(content), caption, channel, media,
                               std::move(name));
}

}  // namespace

std::string extension_of(const fs::path& file) {
    const std::string name = file.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return "";
    }
    return lower(std::string_view(name).substr(dot));
}

Json conversation_entry(std::string_view role, std::string_view content, const std::optional<Channel>& channel,
                        const std::optional<Media>& media, std::string_view name) {
    Json entry{{"role", role}, {"content", content}};
    entry["channel"] = channel ? Json{{"type", channel->type}, {"name", channel->name}} : Json(nullptr);
    entry["time"] = iso_8601(now());
    if (media) {
        entry["media"] = Json{{"source", media->source}, {"caption", media->caption}};
        if (std::string shown = display_file_name(name); !shown.empty()) {
            entry["media"]["name"] = std::move(shown);
        }
    }
    return entry;
}

asio::awaitable<Outcome<>> read(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, std::string text,
                                std::optional<Channel> channel) {
    if (unverified(channel)) {
        co_return refused(kNotVerified);
    }
    const std::shared_ptr<Persona> persona = ego->persona();
    bus::propose("Reading", {{"persona", persona}, {"channel", channel_value(channel)}});
    if (sleeping(*living)) {
        bus::broadcast("Read", {{"persona", persona}});
        co_return refused(sleeping_message(*persona));
    }
    std::string content = system_line("wrote", channel) + ": " + text;
    co_return co_await take_in(persona, living, "Read", std::move(content), text, channel, std::nullopt, "");
}

asio::awaitable<Outcome<>> see(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, fs::path source,
                               std::string caption, std::optional<Channel> channel, std::string name) {
    return take_file(std::move(ego), std::move(living), std::move(source), std::move(caption), std::move(channel),
                     std::move(name), kImage);
}

asio::awaitable<Outcome<>> hear(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, fs::path source,
                                std::string caption, std::optional<Channel> channel, std::string name) {
    return take_file(std::move(ego), std::move(living), std::move(source), std::move(caption), std::move(channel),
                     std::move(name), kAudio);
}

asio::awaitable<Outcome<>> research(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, fs::path source,
                                    std::string caption, std::optional<Channel> channel, std::string name) {
    return take_file(std::move(ego), std::move(living), std::move(source), std::move(caption), std::move(channel),
                     std::move(name), kDocument);
}

}  // namespace orvanta::intake
