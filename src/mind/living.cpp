#include "mind/living.hpp"

#include "mind/abilities.hpp"
#include "mind/expression.hpp"
#include "mind/memory.hpp"
#include "platform/desktop_input.hpp"
#include "runtime/text.hpp"
#include "runtime/worker.hpp"

namespace orvanta {

std::string_view phase_text(Phase phase) {
    switch (phase) {
        case Phase::MORNING:
            return "morning";
        case Phase::DAY:
            return "day";
        case Phase::NIGHT:
            return "night";
    }
    return "day";
}

// ---- Voices ---------------------------------------------------------------------------------------------------------

namespace {

character::Surroundings surroundings_of(const std::shared_ptr<Persona>& persona) {
    return character::surroundings(character::capabilities_of(abilities::available(*persona)), desktop::available());
}

std::vector<Prompt> framing(std::string text) { return {Prompt{.role = "system", .content = std::move(text)}}; }

}  // namespace

Ego::Ego(std::shared_ptr<Persona> persona, std::function<character::Surroundings()> surroundings)
    : Voice(persona),
      identity_(persona, surroundings ? std::move(surroundings) : std::function<character::Surroundings()>([persona] {
                    return surroundings_of(persona);
                })) {}

std::optional<Model> Ego::model() const { return persona()->thinking; }

Organ::Organ(std::shared_ptr<Persona> persona, OrganKind kind, std::string framing_text, Without without)
    : Voice(std::move(persona)), kind_(kind), without_(without), identity_(framing(std::move(framing_text))) {}

std::optional<Model> Organ::model() const {
    const std::optional<Model>& own = organ_model(*persona(), kind_);
    if (!own && without_ == Without::thinking) {
        return persona()->thinking;
    }
    return own;
}

Artist::Artist(std::shared_ptr<Persona> persona)
    : Organ(persona, OrganKind::imagination, character::as_artist(*persona)) {}

Mouth::Mouth(std::shared_ptr<Persona> persona) : Organ(persona, OrganKind::mouth, character::as_mouth(*persona)) {}

Eye::Eye(std::shared_ptr<Persona> persona) : Organ(persona, OrganKind::eye, character::as_eye(*persona)) {}

Ear::Ear(std::shared_ptr<Persona> persona) : Organ(persona, OrganKind::ear, character::as_ear(*persona)) {}

Teacher::Teacher(std::shared_ptr<Persona> persona)
    : Organ(persona, OrganKind::teacher, character::as_teacher(*persona), Without::thinking) {}

Researcher::Researcher(std::shared_ptr<Persona> persona)
    : Organ(persona, OrganKind::researcher, character::as_researcher(*persona), Without::thinking) {}

// ---- Pulse ----------------------------------------------------------------------------------------------------------

Pulse::Pulse(std::shared_ptr<Worker> worker, std::shared_ptr<Persona> persona, bool subscribe)
    : worker_(std::move(worker)), persona_(std::move(persona)), signals_(std::make_shared<std::vector<SignalPtr>>()) {
    if (!subscribe) {
        return;
    }
    // Matching is by id, so the pulses of different personas in one daemon never share signals.
    handler_ = make_handler({Kind::Signal}, [felt = signals_](const SignalPtr& signal) { felt->push_back(signal); });
    bus::subscribe_about(persona_->id, handler_);
}

Pulse::~Pulse() { dispose(); }

void Pulse::retain_signals(const std::function<bool(const Signal&)>& keep) {
    std::erase_if(*signals_, [&](const SignalPtr& signal) { return !keep(*signal); });
}

void Pulse::dispose() {
    if (handler_) {
        bus::unsubscribe(handler_);
        handler_.reset();
    }
}

// ---- Living ---------------------------------------------------------------------------------------------------------

Living::Living(std::shared_ptr<Pulse> pulse_, std::shared_ptr<Ego> ego_, std::shared_ptr<Memory> memory_,
               std::shared_ptr<Artist> artist_, std::shared_ptr<Mouth> mouth_, std::shared_ptr<Eye> eye_,
               std::shared_ptr<Ear> ear_, std::shared_ptr<Teacher> teacher_, std::shared_ptr<Researcher> researcher_,
               Cognition cognition)
    : pulse(std::move(pulse_)),
      ego(std::move(ego_)),
      memory(std::move(memory_)),
      artist(std::move(artist_)),
      mouth(std::move(mouth_)),
      eye(std::move(eye_)),
      ear(std::move(ear_)),
      teacher(std::move(teacher_)),
      researcher(std::move(researcher_)),
      outlet(std::make_shared<SilentOutlet>()),
      cognition_(std::move(cognition)) {}

namespace {

asio::awaitable<Thought> nothing() { co_return nullptr; }

}  // namespace

MindStep Living::step(std::string name, Cognition::Function Cognition::*function) {
    // The function is looked up and called when the step runs, never earlier.
    return MindStep{.name = std::move(name), .step = [this, function]() -> asio::awaitable<Thought> {
                        const Cognition::Function& bound = cognition_.*function;
                        return bound ? bound(*this) : nothing();
                    }};
}

std::shared_ptr<Living> make_living(std::shared_ptr<Persona> persona, std::shared_ptr<Worker> worker,
                                    std::shared_ptr<Memory> memory, Cognition cognition) {
    return std::make_shared<Living>(std::make_shared<Pulse>(std::move(worker), persona), std::make_shared<Ego>(persona),
                                    std::move(memory), std::make_shared<Artist>(persona),
                                    std::make_shared<Mouth>(persona), std::make_shared<Eye>(persona),
                                    std::make_shared<Ear>(persona), std::make_shared<Teacher>(persona),
                                    std::make_shared<Researcher>(persona), std::move(cognition));
}

void Living::phase(Phase next) {
    if (pulse->phase() == next) {
        return;
    }
    switch (next) {
        case Phase::MORNING:
            mind = {step("realize", &Cognition::realize), step("recognize", &Cognition::recognize),
                    step("learn", &Cognition::learn), step("decide", &Cognition::decide)};
            break;
        case Phase::DAY:
            mind = {step("realize", &Cognition::realize), step("recognize", &Cognition::recognize),
                    step("learn", &Cognition::learn), step("decide", &Cognition::decide),
                    step("reflect", &Cognition::reflect)};
            break;
        case Phase::NIGHT:
            mind = {step("consolidate", &Cognition::consolidate), step("archive", &Cognition::archive)};
            break;
    }
    pulse->set_phase(next);
    pulse->clear_signals();
}

// ---- Brain signals --------------------------------------------------------------------------------------------------

namespace brain {

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

SignalPtr tick(std::string function, std::shared_ptr<Persona> persona) {
    return make_signal(Kind::Tick, std::move(function), Details{{"persona", std::move(persona)}});
}

void begin(Living& living, std::string function) {
    bus::dispatch(tick(std::move(function), living.pulse->persona()));
    living.outlet->typing();
}

SignalPtr tock(std::string function, std::shared_ptr<Persona> persona, std::optional<std::string> branch,
               std::optional<std::string> intention) {
    Details details{{"persona", std::move(persona)}};
    if (branch) {
        details.set("branch", *branch);
    }
    if (intention) {
        details.set("intention", *intention);
    }
    return make_signal(Kind::Tock, std::move(function), std::move(details));
}

SignalPtr model_fault(std::string function, std::shared_ptr<Persona> persona, const std::optional<Model>& model,
                      std::string error, Json details) {
    Json provider = nullptr;
    Json url = nullptr;
    Json name = nullptr;
    if (model) {
        provider = model->provider.value_or("ollama");
        url = optional_text(model->url);
        name = model->name;
    }
    return make_signal(Kind::BrainFault, std::move(function),
                       Details{{"persona", std::move(persona)},
                               {"provider", provider},
                               {"url", url},
                               {"model_name", name},
                               {"error", std::move(error)},
                               {"details", details.is_object() ? std::move(details) : Json::object()}});
}

SignalPtr parse_fault(std::string function, std::shared_ptr<Persona> persona, std::string hint, std::string error,
                      std::string raw) {
    return make_signal(Kind::BrainFault, std::move(function),
                       Details{{"persona", std::move(persona)},
                               {"kind", "parse"},
                               {"hint", std::move(hint)},
                               {"error", std::move(error)},
                               {"raw", first_characters(raw, 200)}});
}

SignalPtr capability_run(std::string selector, std::shared_ptr<Persona> persona, Json args, std::string status) {
    return make_signal(
        Kind::CapabilityRun, std::move(selector),
        Details{{"persona", std::move(persona)}, {"args", std::move(args)}, {"status", std::move(status)}});
}

}  // namespace brain

}  // namespace orvanta
