// Reflect: the end of a day pass in which the persona acted no more. It closes the procedure she followed, so the
// next recognize starts fresh; a custom procedure she may first rewrite from what living it showed her.
#include <fmt/format.h>

#include "home/paths.hpp"
#include "mind/cognition.hpp"
#include "mind/meanings.hpp"
#include "mind/memory.hpp"
#include "mind/thought.hpp"
#include "models/gateway.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"

namespace orvanta::cognition {

namespace {

// The intention line when recognize set the intention aside while its procedure stayed selected.
constexpr std::string_view kNoIntention = "(set aside before the procedure ended)";

// The file id learned.json gives the meaning's intention, or none for a built-in meaning. A catalogue that cannot be
// read or is no object lists no custom meaning.
std::optional<std::string> custom_stem(const std::string& persona_id, const std::string& intention) {
    Json learned;
    try {
        learned = meanings::read_learned(persona_id);
    } catch (const paths::JsonParseError& error) {
        logger::warning("brain.reflect could not read learned instructions", {{"error", error.what()}});
        return std::nullopt;
    }
    const auto found = learned.find(intention);
    if (found == learned.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

void close(Impression& impression) {
    impression.intention.reset();
    impression.meaning.reset();
}

// The persona's better version of the procedure she lived, when she gave one she may keep. A model error is no answer.
asio::awaitable<std::optional<std::string>> refinement(Living& living, const Meaning& meaning,
                                                       std::optional<std::string> intention) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const Model model = living.ego->model().value_or(persona->thinking);
    const std::string question =
        fmt::format("# Live Your Reflect moment\n\nYour intention: {}\n\nThe instruction you used for it:\n\n{}",
                    intention.value_or(std::string(kNoIntention)), meaning.path);
    std::optional<Json> answer;
    try {
        answer = co_await models::tool(model, thought::thinking_prompts(living), question, refining());
    } catch (const ModelError& error) {
        logger::debug("brain.reflect model gave no answer", {{"error", error.what()}});
        co_return std::nullopt;
    }
    if (!answer) {
        co_return std::nullopt;  // {}: keep the instruction
    }
    std::optional<std::string> plan = own_plan(*answer, *persona);
    if (!plan) {
        logger::warning("brain.reflect rejected invalid refinement, kept instruction", {{"stem", meaning.name}});
    }
    co_return plan;
}

}  // namespace

Action refining() {
    auto tool = std::make_shared<Action>(Action{.name = "tool", .type = "string"});
    return Action{
        .name = "refining",
        .type = "object",
        .description =
            "The revised instruction you'll carry forward for this kind of moment \u2014 a complete "
            "replacement for the one you just used. Return an empty object `{}` to keep the current one "
            "unchanged.",
        .fields = {
            Action{.name = "instructions",
                   .type = "string",
                   .description = "The full revised procedure in Markdown \u2014 a complete replacement, not a patch. "
                                  "If it has multiple steps, keep them numbered and ordered, each naming the "
                                  "observable outcome that marks it complete.",
                   .required = true},
            Action{.name = "required_tools",
                   .type = "array",
                   .description = "The tools the procedure uses, each as its `tools.<name>` \u2014 name at least the "
                                  "one you act through.",
                   .required = true,
                   .items = std::move(tool)},
        }};
}

asio::awaitable<Thought> reflect(Living& living) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const std::shared_ptr<Impression> impression = living.impression;
    bus::dispatch(brain::tick("reflect", persona));  // inward work: the person is not shown her composing
    if (!impression->meaning) {
        bus::dispatch(brain::tock("reflect", persona, "skipped"));
        co_return Json::array();
    }
    const Meaning meaning = *impression->meaning;
    const std::optional<std::string> stem = custom_stem(persona->id, meaning.intention);
    if (!stem) {
        // Built-in procedures are never rewritten; the pass starts over with nothing selected.
        close(*impression);
        bus::dispatch(brain::tock("reflect", persona, "builtin"));
        throw RestInterrupted();
    }

    bool refined = false;
    if (const std::optional<std::string> body = co_await refinement(living, meaning, impression->intention)) {
        const Meaning better{.name = *stem, .intention = meaning.intention, .path = *body};
        try {
            meanings::save_meaning(persona->id, better);
            living.memory->learn(*stem, better);
            living.ego->transform();
            refined = true;
            logger::info("brain.reflect refined instruction", {{"stem", *stem}});
        } catch (const std::invalid_argument& error) {
            // learned.json names a file outside the meanings directory; the body is not written anywhere.
            logger::warning("brain.reflect rejected invalid refinement, kept instruction", {{"error", error.what()}});
        }
    }
    close(*impression);
    bus::dispatch(brain::tock("reflect", persona, "reviewed"));
    if (refined) {
        throw RestInterrupted();  // the next pass reads the new body
    }
    co_return Json::array();
}

}  // namespace orvanta::cognition
