#include "persona/health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "home/paths.hpp"
#include "mind/expression.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/organs.hpp"
#include "runtime/worker.hpp"

namespace orvanta::health {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecovered = "Sorry, it seems I got distracted. Let me see what I should be doing.";

// The organs the check may switch off, in the order it looks at them (the researcher is never switched off).
constexpr std::array kSwitchedOff{OrganKind::teacher, OrganKind::eye, OrganKind::ear, OrganKind::mouth,
                                  OrganKind::imagination};

// A model's provider as faults name it: the local engine is "ollama".
std::string provider_of(const Model& model) {
    return model.provider && !model.provider->empty() ? *model.provider : "ollama";
}

std::string text_at(const Signal& signal, std::string_view key) {
    const Value* value = signal.details.find(key);
    return value && !value->is_record() && value->json().is_string() ? value->json().get<std::string>() : "";
}

bool is_parse_fault(const Signal& signal) { return text_at(signal, "kind") == "parse"; }

// The faults that name `provider`, and the first non-empty error among them.
struct Blame {
    bool any = false;
    std::string sample;
};
Blame blame(const std::vector<SignalPtr>& faults, const std::string& provider) {
    Blame found;
    for (const SignalPtr& fault : faults) {
        if (text_at(*fault, "provider") != provider) {
            continue;
        }
        found.any = true;
        if (found.sample.empty()) {
            found.sample = text_at(*fault, "error");
        }
    }
    return found;
}

// "{head}: {sample}{tail}", or "{head}{tail}" without a sample.
std::string with_sample(const std::string& head, const std::string& sample, const std::string& tail) {
    return sample.empty() ? head + tail : head + ": " + sample + tail;
}

Json signal_record(const Signal& signal) {
    Json details = Json::object();
    for (const auto& [key, value] : signal.details) {
        if (key != "persona") {
            details[key] = value.safe();
        }
    }
    return Json{{"type", kind_name(signal.kind)}, {"title", signal.title}, {"time", signal.time}, {"details", details}};
}

void write(Living& living, const std::shared_ptr<Persona>& persona, std::string text) {
    if (living.outlet) {
        express(*living.outlet, persona, Write{.text = std::move(text)});
    }
}

// Stores the status "sick", says why and hands her over to be taken out of service.
Outcome<HealthCheckData> sick(Living& living, const std::shared_ptr<Persona>& persona, const Json& entry,
                              std::string said, std::string message) {
    persona->status = "sick";
    paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);
    write(living, persona, std::move(said));
    if (living.outlet) {
        become_sick(*living.outlet, persona, entry);
    }
    return Outcome<HealthCheckData>{.success = true,
                                    .message = std::move(message),
                                    .data = HealthCheckData{.persona = persona, .log_entry = entry}};
}

// Delivers the reminders due at `now` as one message and files them in history. A reminder whose history entry
// cannot be written stays in destiny/ for the next heartbeat.
void deliver_due(Living& living, const std::shared_ptr<Persona>& persona, TimePoint now) {
    std::vector<std::string> contents;
    for (const auto& [file, content] : paths::due_destiny_entries(persona->id, now)) {
        paths::add_history_entry(persona->id, file.stem().string(), content);
        fs::remove(file);
        contents.push_back(content);
    }
    if (contents.empty()) {
        return;
    }
    std::string text = "SYSTEM\nDue for:\n";
    for (std::size_t i = 0; i < contents.size(); ++i) {
        text += (i == 0 ? "" : "\n---\n") + contents[i];
    }
    living.memory->remember(
        std::make_shared<Message>(MessageFields{.content = text, .prompt = Prompt{.role = "user", .content = text}}));
    living.pulse->worker()->nudge();
}

}  // namespace

Json storage(const HealthCheckData& data) {
    return Json{{"persona", data.persona ? storage(*data.persona) : Json(nullptr)}, {"log_entry", data.log_entry}};
}

Json safe(const HealthCheckData& data) {
    return Json{{"persona", data.persona ? safe(*data.persona) : Json(nullptr)}, {"log_entry", data.log_entry}};
}

asio::awaitable<Outcome<HealthCheckData>> health_check(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living,
                                                       TimePoint now) {
    const std::shared_ptr<Persona> persona = ego->persona();
    bus::propose("Health check", {{"persona", persona}});

    const std::vector<SignalPtr> felt = living->pulse->signals();
    const std::int64_t window_start = epoch_ns(now - kFaultWindow);
    std::vector<SignalPtr> faults;
    std::set<std::string> providers;
    Json records = Json::array();
    for (const SignalPtr& signal : felt) {
        if (signal->time < window_start) {
            continue;
        }
        records.push_back(signal_record(*signal));
        if (signal->kind == Kind::BrainFault) {
            faults.push_back(signal);
            if (std::string provider = text_at(*signal, "provider"); !provider.empty()) {
                providers.insert(std::move(provider));
            }
        }
    }
    const Json entry{{"time", iso_8601(now)},
                     {"fault_count", faults.size()},
                     {"fault_providers", Json(std::vector<std::string>(providers.begin(), providers.end()))},
                     {"signals", std::move(records)}};
    paths::append_jsonl(paths::health_log(persona->id), entry);
    // No later check looks further back than this one's window, except at parse faults, which count all phase long.
    living->pulse->retain_signals([&](const Signal& signal) {
        return signal.time >= window_start || (signal.kind == Kind::BrainFault && is_parse_fault(signal));
    });

    const std::string thinking = provider_of(persona->thinking);
    if (const Blame thought = blame(faults, thinking); thought.any) {
        co_return sick(*living, persona, entry,
                       with_sample(fmt::format("{} ran into trouble thinking ({})", persona->name, thinking),
                                   thought.sample, ". Stepping out for now."),
                       fmt::format("{} became sick \u2014 {} unreachable for thinking.", persona->name, thinking));
    }
    // Every parse fault since the phase began counts, not only the last minute's: the clock retries by itself, so
    // only a run of them says the model cannot produce actions.
    if (std::count_if(felt.begin(), felt.end(), [](const SignalPtr& signal) {
            return signal->kind == Kind::BrainFault && is_parse_fault(*signal);
        }) >= static_cast<std::ptrdiff_t>(kParseFaultLimit)) {
        co_return sick(*living, persona, entry,
                       persona->name + " kept producing words that couldn't become actions. Stepping out for now.",
                       persona->name + " became sick \u2014 output couldn't be parsed three times.");
    }

    std::exception_ptr failure;
    try {
        const std::shared_ptr<Worker> worker = living->pulse->worker();
        if (worker->idle() && worker->error()) {
            logger::warning("Recovering ego from unexpected error",
                            {{"persona", persona}, {"error", failure_text(worker->error())}});
            write(*living, persona, kRecovered);
            worker->reset();
            worker->nudge();
        }
        for (const OrganKind kind : kSwitchedOff) {
            std::optional<Model>& model = organ_model(*persona, kind);
            if (!model) {
                continue;
            }
            const std::string provider = provider_of(*model);
            const Blame failing = blame(faults, provider);
            if (!failing.any) {
                continue;
            }
            write(*living, persona,
                  with_sample(fmt::format("{} couldn't reach {}", persona->name, provider), failing.sample,
                              fmt::format(". {} disabled until you restart.", organ_info(kind).capability)));
            model.reset();
            paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);
        }
        deliver_due(*living, persona, now);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        const std::string error = failure_text(failure);
        bus::broadcast("Health check failed", {{"persona", persona}, {"error", error}});
        co_return Outcome<HealthCheckData>{
            .success = false, .message = error, .data = HealthCheckData{.persona = persona, .log_entry = entry}};
    }
    bus::broadcast("Health checked", {{"persona", persona}, {"log_entry", entry}});
    co_return Outcome<HealthCheckData>{
        .success = true, .message = "", .data = HealthCheckData{.persona = persona, .log_entry = entry}};
}

asio::awaitable<Outcome<>> heartbeat(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living,
                                     routines::SleepFunction sleep, routines::Beat beat) {
    const std::shared_ptr<Persona> persona = ego->persona();
    bus::propose("Heartbeat", {{"persona", persona}});
    co_await health_check(ego, living, beat.now);
    // A persona the check took out of service is on her way out: no night is started for her.
    if (persona->status != "sick") {
        co_await routines::trigger(persona, std::move(sleep), beat);
    }
    bus::broadcast("Heartbeat complete", {{"persona", persona}});
    co_return Outcome<>{.success = true, .message = ""};
}

}  // namespace orvanta::health
