#include "persona/day_cycle.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "home/paths.hpp"
#include "mind/character.hpp"
#include "mind/clock.hpp"
#include "mind/living.hpp"
#include "models/fine_tune.hpp"
#include "models/gateway.hpp"
#include "models/local_engine.hpp"
#include "persona/diary.hpp"
#include "persona/routines.hpp"
#include "platform/os.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/text.hpp"

namespace orvanta::day_cycle {

namespace {

namespace fs = std::filesystem;

constexpr const char* kConversationEvent = "conversation";

// "[{time}] {role}: {content}", with " [media: {source}]" for a file.
std::string history_line(const Json& entry) {
    const auto text = [&entry](const char* key) {
        const auto found = entry.find(key);
        if (found == entry.end() || found->is_null()) {
            return std::string();
        }
        return found->is_string() ? found->get<std::string>() : to_line(*found);
    };
    std::string line = fmt::format("[{}] {}: {}", text("time"), text("role"), text("content"));
    const auto media = entry.find("media");
    if (media != entry.end() && media->is_object()) {
        const auto source = media->find("source");
        if (source != media->end() && source->is_string() && !source->get<std::string>().empty()) {
            line += fmt::format(" [media: {}]", source->get<std::string>());
        }
    }
    return line;
}

// The file of the last briefing line, if it names one.
std::optional<std::string> last_briefed(std::string_view persona_id) {
    const std::string briefing = paths::read(paths::history_briefing(persona_id));
    const std::size_t start = briefing.rfind('\n');
    const std::string_view line = trim(std::string_view(briefing).substr(start == std::string::npos ? 0 : start + 1));
    const std::size_t colon = line.rfind(": ");
    if (line.empty() || line.front() != '-' || colon == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(trim(line.substr(colon + 2)));
}

// What a night cut short between filing the conversation and emptying its log left behind: the history entry (the
// one the briefing names last, or one filed today) that holds the conversation's first lines, and how many of them.
// Lines may have arrived since; they are what is left to file.
struct Filed {
    std::string name;
    std::size_t lines = 0;
};

std::optional<Filed> filed_before(std::string_view persona_id, const std::vector<std::string>& lines) {
    const fs::path history = paths::history(persona_id);
    std::error_code code;
    if (!fs::is_directory(history, code)) {
        return std::nullopt;
    }
    std::vector<std::string> candidates;
    if (std::optional<std::string> briefed = last_briefed(persona_id)) {
        candidates.push_back(std::move(*briefed));
    }
    const std::string today = fmt::format("{}-{}", kConversationEvent, date_stamp(now()));
    for (const fs::directory_entry& entry : fs::directory_iterator(history, code)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(today) && name.ends_with(".md")) {
            candidates.push_back(name);
        }
    }
    std::optional<Filed> found;
    for (const std::string& name : candidates) {
        const std::optional<std::string> text = paths::read_file(history / fs::path(name).filename());
        if (!text || trim(*text).empty()) {
            continue;
        }
        // The entry must be the conversation's first lines, whole lines only.
        const std::string_view filed = trim(*text);
        std::string prefix;
        for (std::size_t count = 1; count <= lines.size() && prefix.size() < filed.size(); ++count) {
            prefix += (count == 1 ? "" : "\n") + lines[count - 1];
            if (trim(prefix) == filed && (!found || count > found->lines)) {
                found = Filed{name, count};
            }
        }
    }
    return found;
}

// Stops the worker, lets the old pulse go and gives the Living a new pulse on a new worker.
asio::awaitable<void> renew_pulse(std::shared_ptr<Living> living) {
    const std::shared_ptr<Pulse> old = living->pulse;
    co_await old->worker()->stop();
    old->dispose();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    living->pulse = std::make_shared<Pulse>(Worker::create(executor), old->persona());
}

asio::awaitable<void> grow_in_sleep(std::shared_ptr<Persona> persona, Growth growth) {
    std::exception_ptr failure;
    std::string error;
    try {
        const Outcome<GrowData> grown = co_await grow(persona, std::move(growth));
        error = grown.success ? "" : grown.message;
    } catch (...) {
        failure = std::current_exception();
        error = failure_text(failure);
    }
    rethrow_if_cancellation(failure);
    if (!error.empty()) {
        logger::warning("Growing on sleep failed", {{"persona", persona}, {"error", error}});
    }
}

// The training pairs, from the teacher when she has one (her thinking model when that call fails), else from the
// thinking model.
asio::awaitable<std::vector<Json>> training_pairs(std::shared_ptr<Persona> persona, std::string character,
                                                  std::string traits) {
    if (persona->teacher) {
        std::exception_ptr failure;
        try {
            co_return co_await models::generate_training_set(*persona->teacher, character, traits);
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancellation(failure);
    }
    co_return co_await models::generate_training_set(persona->thinking, std::move(character), std::move(traits));
}

// "Grown" carries how the night's growth ended ("result"), so that a skipped one shows why.
Outcome<GrowData> grown(const std::shared_ptr<Persona>& persona, bool success, std::string message, bool trained) {
    bus::broadcast("Grown", {{"persona", persona}, {"result", message}});
    return Outcome<GrowData>{
        .success = success, .message = std::move(message), .data = GrowData{.trained = trained, .finetune = false}};
}

}  // namespace

Json storage(const GrowData& data) { return Json{{"trained", data.trained}, {"finetune", data.finetune}}; }
Json safe(const GrowData& data) { return storage(data); }

Growth machine_growth() {
    return Growth{.gpu_memory = [] { return os::gpu_vram_gb(); },
                  .fine_tune = [](models::FineTuneJob job) { return models::fine_tune(std::move(job)); }};
}

std::optional<std::string> file_conversation(std::string_view persona_id) {
    const fs::path log = paths::conversation(persona_id);
    const std::vector<Json> entries = paths::read_jsonl(log);
    if (entries.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (const Json& entry : entries) {
        lines.push_back(history_line(entry));
    }
    const std::optional<Filed> filed = filed_before(persona_id, lines);
    std::optional<std::string> name;
    if (filed && filed->lines == lines.size()) {
        name = filed->name;
    } else {
        std::string body;
        for (std::size_t at = filed ? filed->lines : 0; at < lines.size(); ++at) {
            body += (body.empty() ? "" : "\n") + lines[at];
        }
        name = paths::add_history_entry(persona_id, kConversationEvent, body);
        paths::append_line(paths::history_briefing(persona_id), fmt::format("- {}: {}", iso_8601(now()), *name));
    }
    paths::save_as_string(log, "");
    return name;
}

void slim_health_log(std::string_view persona_id) {
    const fs::path log = paths::health_log(persona_id);
    std::error_code code;
    if (!fs::exists(log, code)) {
        return;
    }
    std::string text;
    for (Json entry : paths::read_jsonl(log)) {
        entry.erase("signals");
        text += to_line(entry) + "\n";
    }
    paths::save_as_string(log, text);
}

asio::awaitable<Outcome<>> wake(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living) {
    const std::shared_ptr<Persona> persona = ego->persona();
    bus::propose("Waking", {{"persona", persona}});
    logger::info("Waking", {{"persona", persona}});
    living->phase(Phase::MORNING);
    living->pulse->worker()->run([living] { return clock::run(living); });
    try {
        routines::mark_woke(persona->id, now());
    } catch (const std::exception& error) {
        // Only the catch-up of a missed night relies on it; waking goes on.
        logger::warning("Could not record waking", {{"persona", persona}, {"error", error.what()}});
    }
    bus::broadcast("Awake", {{"persona", persona}});
    co_return Outcome<>{.success = true, .message = ""};
}

asio::awaitable<Outcome<>> sleep(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, Night night) {
    const std::shared_ptr<Persona> persona = ego->persona();
    bus::propose("Sleeping", {{"persona", persona}});
    logger::info("Sleeping", {{"persona", persona}});
    living->phase(Phase::NIGHT);
    living->pulse->worker()->nudge();
    co_await living->pulse->worker()->settle(night.settle);

    std::exception_ptr failure;
    try {
        file_conversation(persona->id);
        if (models::is_local(persona->thinking)) {
            co_await grow_in_sleep(persona, night.growth);
        }
        const Outcome<persona::WriteDiaryData> diary = co_await persona::write_diary(persona);
        if (!diary.success) {
            logger::error("Writing diary on sleep failed", {{"persona", persona}, {"error", diary.message}});
        }
        try {
            slim_health_log(persona->id);
        } catch (const std::exception& error) {
            logger::warning("Trimming health log signals on sleep failed",
                            {{"persona", persona}, {"error", error.what()}});
        }
        co_await renew_pulse(living);
        co_await wake(ego, living);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (!failure) {
        bus::broadcast("Persona asleep", {{"persona", persona}});
        co_return Outcome<>{.success = true, .message = "Sleep complete."};
    }

    const std::string error = failure_text(failure);
    bus::broadcast("Sleep failed", {{"persona", persona}, {"error", error}});
    // Left in the night she would refuse every message until a restart: she wakes anyway, with what was done kept.
    logger::warning("Sleep failed \u2014 waking with a new pulse", {{"persona", persona}, {"error", error}});
    std::exception_ptr waking;
    try {
        co_await renew_pulse(living);
        co_await wake(ego, living);
    } catch (...) {
        waking = std::current_exception();
    }
    rethrow_if_cancellation(waking);
    if (waking) {
        logger::error("Waking after a failed sleep failed", {{"persona", persona}, {"error", failure_text(waking)}});
    }
    co_return Outcome<>{.success = false, .message = std::string(kSleepFailed)};
}

asio::awaitable<Outcome<GrowData>> grow(std::shared_ptr<Persona> persona, Growth growth) {
    bus::propose("Growing", {{"persona", persona}});
    if (!models::is_local(persona->thinking)) {
        co_return grown(persona, true, "Fine-tuning skipped \u2014 not a local model.", false);
    }
    std::string traits = paths::read(paths::persona_trait(persona->id));
    if (traits.empty()) {
        co_return grown(persona, true, "No traits to grow from.", false);
    }
    const std::vector<Json> pairs = co_await training_pairs(persona, character::identity(*persona), std::move(traits));
    const std::string batch = to_pretty(Json{{"training_pairs", pairs}});
    paths::add_training_set(persona->id, batch);
    bus::broadcast("Training pairs generated", {{"persona", persona}, {"pairs", pairs.size()}});

    const std::optional<std::string> source = models::id_for(persona->base_model);
    if (!source) {
        co_return grown(persona, false, fmt::format("'{}' is not supported for fine-tuning.", persona->base_model),
                        true);
    }
    if (!growth.gpu_memory()) {
        co_return grown(persona, true, "Fine-tuning skipped \u2014 no GPU detected.", true);
    }

    bus::propose("Fine-tuning",
                 {{"persona", persona}, {"model", persona->base_model}, {"source", *source}, {"pairs", pairs.size()}});
    std::exception_ptr failure;
    try {
        co_await growth.fine_tune(models::FineTuneJob{.hf_model_id = *source,
                                                      .training_set = batch,
                                                      .url = persona->thinking.url.value_or(""),
                                                      .base_model = persona->base_model,
                                                      .model_name = persona->thinking.name,
                                                      .persona_id = persona->id});
        const bool answers =
            co_await models::local_inference_engine::check(persona->thinking.url.value_or(""), persona->thinking.name);
        if (!answers) {
            throw EngineConnectionError("Fine-tuned model failed verification \u2014 previous model is still active");
        }
    } catch (const EngineConnectionError&) {
        failure = std::current_exception();
    } catch (const ModelError&) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string error = failure_text(failure);
        bus::broadcast("Grow failed", {{"reason", "fine_tune"}, {"persona", persona}, {"error", error}});
        co_return Outcome<GrowData>{.success = false, .message = error};
    }
    const std::string complete = "Grow complete.";
    bus::broadcast("Grown", {{"persona", persona}, {"result", complete}});
    co_return Outcome<GrowData>{.success = true, .message = complete};
}

}  // namespace orvanta::day_cycle
