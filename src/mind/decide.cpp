// Decide: one step of the procedure the persona follows — expression, tool and ability calls for the clock, one of
// three self-care specials handled here, or rest.
#include <fmt/format.h>

#include "mind/abilities.hpp"
#include "mind/cognition.hpp"
#include "mind/expression.hpp"
#include "mind/meanings.hpp"
#include "mind/memory.hpp"
#include "mind/situation.hpp"
#include "mind/thought.hpp"
#include "mind/tools.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/text.hpp"

namespace orvanta::cognition {

namespace {

constexpr std::string_view kAct =
    "do something in the world \u2014 run one or more tools or abilities. Each item in the array is its own JSON "
    "object with two fields: `name` (a tool from your catalog, e.g. `tools.OS.execute`) and `args` (its arguments). "
    "When you invoke the same tool multiple times, emit a separate object per call \u2014 three calls means three "
    "objects, never three keys in one object. They run in order; you'll see each result before you act again.";

// What decide asks about when recognize set the intention aside but a procedure stays selected.
constexpr std::string_view kNoIntention = "(none standing \u2014 follow the instruction where it applies, or rest)";

void remember_self_care(Memory& memory, const std::string& selector, const Json& value, std::string status,
                        std::string result) {
    memory.remember(std::make_shared<ToolCall>(selector, value));
    memory.remember(std::make_shared<ToolResult>(selector.substr(6), std::move(status), std::move(result)));
}

void remove_meaning(Living& living, const Json& value) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    std::string name;
    if (value.is_object()) {
        if (const auto found = value.find("name"); found != value.end()) {
            name = thought::text_of(*found);
        }
    }
    if (name.starts_with("meanings.")) {
        name.erase(0, 9);
    }
    std::string status = "error";
    std::string result;
    if (name.empty()) {
        result = "name is required";
    } else if (meanings::remove_meaning(persona->id, name)) {
        living.memory->unlearn(name);
        status = "ok";
        result = "removed instruction: " + name;
    } else {
        // Built-in meanings and names that would leave the meanings directory are not found there.
        result = "instruction not found: " + name;
    }
    remember_self_care(*living.memory, "tools.remove_meaning", value, std::move(status), std::move(result));
}

// The calls of a tools.act list, in order.
Json act_items(const Json& calls, const Json& answer, const Model& model) {
    if (!calls.is_array()) {
        throw ParseError("tools.act takes a list of tool calls", answer, model);
    }
    Json items = Json::array();
    for (const Json& call : calls) {
        if (!call.is_object() || call.empty()) {
            continue;
        }
        const auto named = call.find("name");
        const std::string name = named == call.end() ? "" : std::string(trim(thought::text_of(*named)));
        if (!name.starts_with("tools.")) {
            throw ParseError(
                "cannot parse this tool \u2014 each must be {\"name\": \"tools.<name>\", \"args\": <args>}", call,
                model);
        }
        const auto args = call.find("args");
        items.push_back(Json{{name, args != call.end() && args->is_object() ? *args : Json::object()}});
    }
    return items;
}

}  // namespace

Action deciding(const Persona& persona) {
    const auto special = [](std::string name, std::string description) {
        return Action{.name = std::move(name), .type = "null", .description = std::move(description)};
    };
    std::vector<Action> variants{
        special("tools.clear_memory", "wipe out your current running memory \u2014 for when memory crashes"),
        special("tools.stop", "stop your service until the person restarts you \u2014 for unexpected malfunctioning"),
        Action{.name = "tools.remove_meaning",
               .type = "object",
               .description = "delete a custom instruction by its stem",
               .fields = {Action{.name = "name", .type = "string", .required = true}}},
        special("tools.done",
                "rest \u2014 nothing more to do right now. Use this the moment the procedure is finished."),
        thought::notify_variant("broadcast to every connected channel"),
    };
    for (Action& voice : thought::voice_variants()) {
        variants.push_back(std::move(voice));
    }
    auto calls = std::make_shared<Action>(Action{.name = "call", .type = "object", .one_of = true});
    calls->fields = tools::actions();
    for (Action& ability : abilities::actions(persona)) {
        calls->fields.push_back(std::move(ability));
    }
    if (!calls->fields.empty()) {
        variants.push_back(
            Action{.name = "tools.act", .type = "array", .description = std::string(kAct), .items = std::move(calls)});
    }
    return Action{.name = "deciding",
                  .type = "object",
                  .description = "The next thought of the procedure you are following. Choose exactly one.",
                  .fields = {Action{.name = "decision",
                                    .type = "object",
                                    .fields = std::move(variants),
                                    .required = true,
                                    .one_of = true}}};
}

asio::awaitable<Thought> decide(Living& living) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const std::shared_ptr<Impression> impression = living.impression;
    const std::shared_ptr<Memory> memory = living.memory;
    brain::begin(living, "decide");
    if (!impression->meaning) {
        bus::dispatch(brain::tock("decide", persona, "skipped"));
        co_return Json::array();
    }
    const Meaning meaning = *impression->meaning;
    const std::string question =
        fmt::format("# Live Your Decide moment\n\n{}\n\n## Intention\n{}\n\n## Instruction\n{}\n", situation::time(),
                    impression->intention.value_or(std::string(kNoIntention)), meaning.path);
    std::vector<Prompt> prompts = thought::thinking_prompts(living);
    const Model model = living.ego->model().value_or(persona->thinking);
    const thought::Wording wording{
        .function = "decide",
        .empty_hint = "empty completion \u2014 emit your decision, or tools.done when the work is finished",
        .intention = impression->intention};
    const std::optional<thought::Decision> decision =
        co_await thought::ask(living, model, std::move(prompts), question, deciding(*persona), wording);
    if (!decision) {
        co_return Json::array();
    }

    Json items = Json::array();
    const std::string& selector = decision->selector;
    const Json& value = decision->value;
    if (selector == "tools.act") {
        items = act_items(value, decision->answer, model);
    } else if (selector == "tools.done") {
        // The procedure rests.
    } else if (thought::is_expression(selector)) {
        thought::express(wording, living, selector, value);
    } else if (selector == "tools.clear_memory") {
        memory->forget();
        remember_self_care(*memory, selector, value, "ok", "memory cleared");
    } else if (selector == "tools.remove_meaning") {
        remove_meaning(living, value);
    } else if (selector == "tools.stop") {
        request_stop(*living.outlet, persona);
    } else if (selector.starts_with("tools.")) {
        items.push_back(thought::item(selector, value));
    } else {
        throw ParseError(std::string(thought::kNotADecision), decision->answer, model);
    }
    thought::tock(wording, persona);
    co_return items;
}

Cognition functions() {
    return Cognition{.realize = realize,
                     .recognize = recognize,
                     .learn = learn,
                     .decide = decide,
                     .reflect = reflect,
                     .consolidate = consolidate,
                     .archive = archive};
}

}  // namespace orvanta::cognition
