// Recognize: the persona reads her conversation and emits one thought — name the moment, express herself, glance
// with an ability, or rest. While an intention stands the choice narrows to keeping, changing or setting it aside.
#include "mind/abilities.hpp"
#include "mind/cognition.hpp"
#include "mind/memory.hpp"
#include "mind/situation.hpp"
#include "mind/thought.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::cognition {

namespace {

Action intention_variant(std::string name, std::string description) {
    return Action{.name = std::move(name),
                  .type = "object",
                  .description = std::move(description),
                  .fields = {Action{.name = "intention", .type = "string", .required = true}}};
}

Action rest_variant(std::string name, std::string description) {
    return Action{.name = std::move(name), .type = "null", .description = std::move(description)};
}

Action decision_of(std::string name, std::string description, std::vector<Action> variants) {
    return Action{.name = std::move(name),
                  .type = "object",
                  .description = std::move(description),
                  .fields = {Action{.name = "decision",
                                    .type = "object",
                                    .fields = std::move(variants),
                                    .required = true,
                                    .one_of = true}}};
}

}  // namespace

Action recognizing(const Persona& persona, bool intention_stands) {
    std::vector<Action> variants;
    if (intention_stands) {
        variants = {
            intention_variant("tools.load_instruction",
                              "the moment has turned into a different one you've handled before \u2014 switch to it. "
                              "A continuation of your current intention is not this; keep that with done."),
            intention_variant("tools.create_instruction",
                              "the moment has turned into something new \u2014 switch to it. A continuation of your "
                              "current intention is not this; keep that with done."),
            rest_variant("tools.done",
                         "your current intention still holds \u2014 continue it; it carries forward to decide."),
            rest_variant("tools.wait",
                         "set your current intention aside and rest \u2014 you're done with it for now, or waiting on "
                         "the person."),
        };
    } else {
        variants = {
            intention_variant("tools.load_instruction",
                              "name a kind of moment you've lived before \u2014 your existing procedure loads for you. "
                              "Use this alone, then act on it."),
            intention_variant("tools.create_instruction",
                              "name a kind of moment that is new to you \u2014 a fresh procedure gets written for it. "
                              "Use this alone, then act on it."),
            rest_variant("tools.done", "rest \u2014 nothing calls for action right now."),
            thought::notify_variant("broadcast to every connected channel \u2014 use when blocked, denied, or waiting "
                                    "on a permission you don't yet have."),
        };
        for (Action& voice : thought::voice_variants()) {
            variants.push_back(std::move(voice));
        }
        for (Action& ability : abilities::actions(persona)) {
            if (ability.name != "tools.load_instruction" && ability.name != "tools.create_instruction") {
                variants.push_back(std::move(ability));
            }
        }
    }
    return decision_of("recognizing", "What this moment calls for. Choose exactly one thought.", std::move(variants));
}

asio::awaitable<Thought> recognize(Living& living) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const std::shared_ptr<Impression> impression = living.impression;
    brain::begin(living, "recognize");

    std::string question = "# Live Your Recognize moment\n\n" + situation::time();
    if (impression->intention) {
        question += "\n\nYour current intention: " + *impression->intention;
    } else if (living.pulse->phase() == Phase::MORNING) {
        question += "\n\nA new day \u2014 plan it: look at what's ahead and set into your destiny what's coming.";
    }
    std::vector<Prompt> prompts = thought::thinking_prompts(living);
    const Model model = living.ego->model().value_or(persona->thinking);
    const thought::Wording wording{.function = "recognize",
                                   .empty_hint = "empty completion \u2014 emit one decision, or call tools.done to rest"};
    const std::optional<thought::Decision> decision =
        co_await thought::ask(living, model, std::move(prompts), std::move(question),
                              recognizing(*persona, impression->intention.has_value()), wording);
    if (!decision) {
        co_return Json::array();
    }

    Json items = Json::array();
    const std::string& selector = decision->selector;
    if (selector == "tools.done") {
        // Rest, or the standing intention carries on to decide.
    } else if (thought::is_expression(selector)) {
        thought::express(wording, living, selector, decision->value);
    } else if (selector == "tools.load_instruction" || selector == "tools.create_instruction") {
        // Both name the moment; learn decides between finding and creating its procedure.
        const Json& value = decision->value;
        const std::string intention(
            value.is_object() ? trim(thought::text_of(value.value("intention", Json()))) : std::string_view());
        if (!intention.empty()) {
            impression->intention = intention;
            logger::debug("brain.recognize expressed intention", {{"intention", first_characters(intention, 120)}});
        }
    } else if (selector == "tools.wait") {
        impression->intention.reset();
        logger::debug("brain.recognize set intention aside (wait)");
    } else if (selector.starts_with("tools.")) {
        items.push_back(thought::item(selector, decision->value));
    } else {
        throw ParseError(std::string(thought::kNotADecision), decision->answer, model);
    }
    thought::tock(wording, persona);
    co_return items;
}

}  // namespace orvanta::cognition
