// Realize: every message that reached memory without a prompt gets one that opens with the persona's clock line;
// media goes to the matching sense (eye, ear or researcher), whose answer is remembered as a report. Media bytes
// never enter the persona's own prompts.
#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "mind/cognition.hpp"
#include "mind/memory.hpp"
#include "models/gateway.hpp"
#include "platform/files.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::cognition {

namespace {

namespace fs = std::filesystem;

// How one kind of media is perceived.
struct SenseOf {
    std::string_view kind;
    std::string_view verb;
    std::string_view organ;
    std::string_view attention;  // "Looking at it", ...
    std::string_view question;   // asked when the media has no question of its own
    std::string_view failure;    // the report when the organ answered nothing usable; {error} and {source}
};

constexpr SenseOf kAudio{
    "audio", "listen_to", "ear", "Listening to it",
    "What was said? How does the person sound \u2014 their tone, their feeling? What else do you hear in the "
    "background?",
    "your ear couldn't take this in: {error}. The audio is still at {source} \u2014 call tools.listen_to again with "
    "this source, or tell the person what happened."};

constexpr SenseOf kDocument{
    "document", "research_into", "researcher", "Researching it",
    "What is this document about? What category does it belong to? How many pages does it have? Summarize it and "
    "call out the highlights.",
    "your researcher couldn't read this: {error}. The document is still at {source} \u2014 call tools.research_into "
    "again with this source, or tell the person what happened."};

constexpr SenseOf kImage{
    "image", "look_at", "eye", "Looking at it",
    "What do you see in the image? Is there any person, location, building, or situation identifiable? Is the time "
    "or date visible? Is it a real image or AI-generated?",
    "your eye couldn't take this in: {error}. The image is still at {source} \u2014 call tools.look_at again with "
    "this source, or tell the person what happened."};

// The lower-case extension of the source's file name, from its last dot; empty without one.
std::string extension_of(const std::string& source) {
    const std::string name = fs::path(source).filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return "";
    }
    return lower(name.substr(dot));
}

const SenseOf& sense_for(const std::string& extension) {
    switch (sense_of(extension)) {
        case Sense::audio:
            return kAudio;
        case Sense::document:
            return kDocument;
        default:
            return kImage;
    }
}

Json base64_block(std::string_view type, std::string media_type, const std::string& path) {
    return Json{{"type", type},
                {"source", Json{{"type", "base64"}, {"media_type", std::move(media_type)},
                                {"data", files::read_base64(path)}}}};
}

// What the organ is shown: one user prompt holding the media, or a text document's text.
Prompt media_prompt(const SenseOf& sense, const std::string& path, const std::string& extension) {
    Json block;
    if (&sense == &kAudio) {
        block = base64_block("audio", "audio/" + extension.substr(1), path);
    } else if (&sense == &kImage) {
        block = base64_block("image", extension == ".png" ? "image/png" : "image/jpeg", path);
    } else if (extension == ".pdf") {
        block = base64_block("document", "application/pdf", path);
    } else {
        const std::string text = with_replacement_characters(files::read_bytes(path));
        return Prompt{.role = "user",
                      .content = fmt::format("Document `{}` ({} chars):\n\n{}", fs::path(path).filename().string(),
                                             code_point_count(text), text)};
    }
    return Prompt{.role = "user", .content = Json::array({std::move(block)})};
}

std::string failure_text(const SenseOf& sense, const std::string& error, const std::string& source) {
    return fmt::format(fmt::runtime(sense.failure), fmt::arg("error", error), fmt::arg("source", source));
}

MessagePtr report(const SenseOf& sense, std::string status, std::string result, const Media& media, bool profound) {
    return std::make_shared<ToolResult>(std::string(sense.verb), std::move(status), std::move(result),
                                        MessageFields{.media = media, .profound = profound});
}

// Perceives one arrival's media and returns the report for memory. Connection failures pass through.
asio::awaitable<MessagePtr> perceive(Living& living, Media media, bool profound) {
    const std::string source(trim(media.source));
    const std::string extension = extension_of(source);
    const SenseOf& sense = sense_for(extension);
    std::error_code code;
    if (!fs::is_regular_file(source, code)) {
        co_return report(sense, "error", fmt::format("{} not found at {}", sense.kind, media.source), media, profound);
    }
    const std::string question = media.question.empty() ? std::string(sense.question) : media.question;
    std::shared_ptr<Voice> organ;
    if (&sense == &kAudio) {
        organ = living.ear;
    } else if (&sense == &kDocument) {
        organ = living.researcher;
    } else {
        organ = living.eye;
    }
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const Model model = organ->model().value_or(persona->thinking);
    std::vector<Prompt> prompts = organ->identity();
    try {
        prompts.push_back(media_prompt(sense, source, extension));
    } catch (const files::FileError& error) {
        // Unreadable (permissions, vanished since the check): she is told, as for any sense that failed.
        logger::warning(fmt::format("brain.realize {} could not read the file", sense.organ), {{"error", error.what()}});
        co_return report(sense, "error", failure_text(sense, error.code().message(), media.source), media, profound);
    }

    std::string answer;
    try {
        answer = co_await models::chat(model, std::move(prompts), question);
    } catch (const ModelError& error) {
        logger::warning(fmt::format("brain.realize {} failed", sense.organ), {{"error", error.what()}});
        co_return report(sense, "error", failure_text(sense, error.what(), media.source), media, profound);
    }
    if (&sense == &kDocument && media.question.empty()) {
        std::error_code size_code;
        const std::uintmax_t size = fs::file_size(source, size_code);
        answer = fmt::format("File: {} ({}).\n\n{}", fs::path(source).filename().string(),
                             files::size_text(size_code ? 0 : size), answer);
    }
    co_return report(sense, "ok", std::move(answer), media, profound);
}

}  // namespace

std::string clock_line(TimePoint at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}-{:02} {:02}:{:02}", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

asio::awaitable<Thought> realize(Living& living) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const std::shared_ptr<Memory> memory = living.memory;
    brain::begin(living, "realize");
    // A snapshot: reports are appended behind every arrival, and arrivals landing meanwhile wait for the next pass.
    for (const MessagePtr& message : memory->unprompted()) {
        if (message->prompt) {
            continue;  // given one while an earlier arrival was being perceived
        }
        std::string text = "datetime: " + clock_line(now()) + "\n" + message->content;
        if (!message->media) {
            message->prompt = Prompt{.role = "user", .content = std::move(text)};
            continue;
        }
        const Media media = *message->media;
        const SenseOf& sense = sense_for(extension_of(std::string(trim(media.source))));
        const std::string question = media.question.empty() ? std::string(sense.question) : media.question;
        text += fmt::format("\nSource at: {}\n\n{} and asking: {}", trim(media.source), sense.attention, question);
        message->prompt = Prompt{.role = "user", .content = std::move(text)};
        // The flag moves to the report, where the night's archive finds it.
        const bool profound = message->profound;
        message->profound = false;
        MessagePtr perceived = co_await perceive(living, media, profound);
        memory->remember(std::move(perceived));
    }
    bus::dispatch(brain::tock("realize", persona));
    co_return Json::array();
}

}  // namespace orvanta::cognition
