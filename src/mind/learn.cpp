// Learn: from the intention the persona named to the procedure she follows. A known intention re-selects its
// meaning; a new one goes to the teacher, whose lesson the persona rewrites in her own voice and files.
#include <fmt/format.h>

#include <stdexcept>

#include "mind/abilities.hpp"
#include "mind/character.hpp"
#include "mind/cognition.hpp"
#include "mind/meanings.hpp"
#include "mind/memory.hpp"
#include "mind/tools.hpp"
#include "models/gateway.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::cognition {

namespace {

constexpr const char* kTeacherQuestion =
    "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
    "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\n"
    "# \u25b6 YOUR TASK: Teach them how to live\n"
    "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
    "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\n"
    "\n"
    "The persona faced a kind of moment they don't have a procedure for yet. They named the moment with this "
    "intention \u2014 a short gerund phrase that captures what kind of moment they're in:\n"
    "\n"
    "## The intention\n"
    "\n"
    "{intention}\n"
    "\n"
    "## Your job\n"
    "\n"
    "First, judge whether this intention names a kind of moment that actually calls for a procedure. Some intentions "
    "name states the persona just has to live or feel \u2014 a wondering, an unease, a passing thought, a question "
    "about themselves \u2014 not a kind of doing. If the intention doesn't map to a repeatable kind of work the "
    "persona can act out with the tools above, return an empty JSON object `{{}}` and stop. Do not invent a "
    "procedure to fill the slot.\n"
    "\n"
    "If the intention IS actionable, write a procedure the persona will carry forward \u2014 a map for handling this "
    "kind of moment, not just this single instance. Compose around the tools and existing instructions listed above "
    "(you can borrow their content; you cannot route to them at runtime).\n"
    "\n"
    "Each procedure is self-contained. The persona stays inside one procedure from start to `done`; the system has "
    "no mechanism to switch into another procedure mid-flight. If a step would naturally use what another "
    "instruction knows (a URL, credentials, a phrasing), inline those details directly into your steps \u2014 name "
    "the tool and its arguments.\n"
    "\n"
    "## Output\n"
    "\n"
    "If the intention is not actionable, return `{{}}`.\n"
    "\n"
    "If the intention is close to existing one, return `{{}}`.\n"
    "\n"
    "Otherwise return JSON with two fields:\n"
    "\n"
    "- `\"intention\"`: the same intention the persona named (or a slightly refined version \u2014 keep it close to "
    "what they wrote).\n"
    "- `\"path\"`: the procedure body in Markdown \u2014 a comprehensive map the persona can follow.\n"
    "\n"
    "## Writing a multi-step path\n"
    "\n"
    "If the procedure has multiple steps, write them as numbered, ordered steps so the persona can identify which "
    "step she is on by reading her conversation history. Each step should name what the persona does and what "
    "observable outcome marks it complete (a TOOL_RESULT, a reply from the person, an assistant message). Each step "
    "can use multiple tools. She executes one step per beat and re-perceives between steps; she needs to be able to "
    "answer \"what step am I on?\" from her conversation residue alone.\n"
    "\n"
    "## Verbs your procedure can reference\n"
    "\n"
    "Inside the prose you write, you can reference these as actions the persona will take:\n"
    "\n"
    "- `write(text)` \u2014 speak to the person from the current channel.\n"
    "- `notify(text)` \u2014 broadcast to every connected channel.\n"
    "- `done` \u2014 the procedure is complete.\n"
    "- any `tools.<name>(...)` from the persona's catalog above.";

std::string member_text(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return "";
    }
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return "";
    }
    return std::string(trim(found->is_string() ? found->get<std::string>() : to_line(*found)));
}

std::vector<Prompt> catalogue_prompt(const Persona& persona, const Memory& memory) {
    const std::string text = fmt::format(
        "# The persona's tools and instructions\n\nBelow are the tools the persona has \u2014 what *they* can do, not "
        "what you can do. When you write a procedure, compose around what's listed here.\n\n{}\n\n{}",
        character::capabilities(character::capabilities_of(tools::discover()),
                                character::capabilities_of(abilities::available(persona))),
        character::meanings(memory.builtin_meanings(), memory.custom_meanings()));
    return {Prompt{.role = "user", .content = text}};
}

struct Lesson {
    std::string intention;
    std::string path;
};

// The teacher's lesson for `intention`, or none when there is none to follow. Connection failures pass through.
asio::awaitable<std::optional<Lesson>> consult_teacher(Living& living, std::string intention) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const Model model = living.teacher->model().value_or(persona->thinking);
    std::vector<Prompt> prompts = living.teacher->identity();
    for (Prompt& prompt : catalogue_prompt(*persona, *living.memory)) {
        prompts.push_back(std::move(prompt));
    }
    std::optional<Json> answer;
    try {
        answer = co_await models::tool(model, std::move(prompts),
                                       fmt::format(fmt::runtime(kTeacherQuestion), fmt::arg("intention", intention)),
                                       lecturing());
    } catch (const ModelError& error) {
        logger::warning("brain.consult_teacher produced invalid JSON, skipping",
                        {{"model", model.name}, {"error", error.what()}});
        co_return std::nullopt;
    }
    if (!answer || (answer->is_object() && answer->empty())) {
        logger::debug("brain.consult_teacher no lesson produced");
        co_return std::nullopt;
    }
    Lesson lesson{.intention = member_text(*answer, "intention"), .path = member_text(*answer, "path")};
    if (lesson.intention.empty() || lesson.path.empty()) {
        logger::warning("brain.consult_teacher lesson missing fields");
        co_return std::nullopt;
    }
    co_return lesson;
}

// The persona's own wording of the lesson, when she gave a valid one.
asio::awaitable<std::optional<std::string>> internalize(Living& living, const Lesson& lesson) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const Model model = living.ego->model().value_or(persona->thinking);
    const std::string question = fmt::format(
        "# Live Your Learn moment\n\n## The intention you named\n\n{}\n\n## The Lesson\n\n{}\n\n", lesson.intention,
        lesson.path);
    std::optional<Json> answer;
    try {
        answer = co_await models::tool(model, living.ego->identity(), question, internalizing());
    } catch (const ModelError&) {
        co_return std::nullopt;
    }
    if (!answer) {
        co_return std::nullopt;
    }
    co_return own_plan(*answer, *persona);
}

// Tells the persona there is nothing to follow, and lets decide run the chatting procedure so she can say so.
void no_procedure(Living& living, const std::string& intention) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    living.memory->remember_all(
        {std::make_shared<ToolCall>("tools.load_instruction", Json{{"intention", intention}}),
         std::make_shared<ToolResult>(
             "load_instruction", "error",
             fmt::format("You named the intention \"{}\", but there is no instruction for it yet. Let the person "
                         "know there's nothing here to follow, instead of improvising or going quiet.",
                         intention))});
    const Catalogue builtin = living.memory->builtin_meanings();
    if (const Meaning* fallback = builtin.find(meanings::FALLBACK)) {
        living.impression->meaning = *fallback;
    }
    bus::dispatch(brain::tock("learn", persona, "no-procedure"));
}

}  // namespace

std::optional<std::string> own_plan(const Json& answer, const Persona& persona) {
    if (!answer.is_object() || !answer.value("instructions", Json()).is_string()) {
        return std::nullopt;
    }
    const std::string instructions = member_text(answer, "instructions");
    Json required = answer.value("required_tools", Json::array());
    if (required.is_null()) {
        required = Json::array();
    }
    meanings::KnownTools known{.platform = meanings::platform_tool_names(), .abilities = {}};
    for (const abilities::Ability& ability : abilities::available(persona)) {
        known.abilities.push_back(ability.name);
    }
    if (!meanings::is_valid(instructions, required, known)) {
        return std::nullopt;
    }
    return instructions;
}

Action lecturing() {
    return Action{.name = "lecturing",
                  .type = "object",
                  .description = "A procedure the persona will carry forward \u2014 the intention and the path she "
                                 "will follow.",
                  .fields = {Action{.name = "intention", .type = "string", .required = true},
                             Action{.name = "path", .type = "string", .required = true}}};
}

Action internalizing() {
    auto tool = std::make_shared<Action>(Action{.name = "tool", .type = "string"});
    return Action{
        .name = "internalizing",
        .type = "object",
        .description =
            "Make the teacher's procedure your own \u2014 your way to handle this kind of moment (not just this "
            "once), in your voice and with the details of your world. It is self-contained: you stay inside it from "
            "start to `done`, so inline anything another procedure would know (a URL, credentials, a phrasing) "
            "rather than routing out to it.",
        .fields = {
            Action{.name = "instructions",
                   .type = "string",
                   .description =
                       "Your plan in Markdown. If it has multiple steps, write them numbered and ordered; each step "
                       "names what you do and the observable outcome that marks it complete (a TOOL_RESULT, a reply "
                       "from the person, an assistant message you wrote). You run one step per beat and re-perceive "
                       "between them, so you must be able to answer \"what step am I on?\" from your conversation "
                       "alone.",
                   .required = true},
            Action{.name = "required_tools",
                   .type = "array",
                   .description = "The tools your plan uses, each as its `tools.<name>` \u2014 name at least the one "
                                  "you act through.",
                   .required = true,
                   .items = std::move(tool)},
        }};
}

asio::awaitable<Thought> learn(Living& living) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const std::shared_ptr<Impression> impression = living.impression;
    brain::begin(living, "learn");
    if (!impression->intention) {
        bus::dispatch(brain::tock("learn", persona, "skipped"));
        co_return Json::array();
    }
    // The intention as the persona named it: exact, untrimmed, case-sensitive.
    const std::string named = *impression->intention;
    for (const Meaning& meaning : living.memory->meanings()) {
        if (meaning.intention == named) {
            impression->meaning = meaning;
            logger::debug("brain.learn matched existing instruction", {{"intention", named}, {"stem", meaning.name}});
            bus::dispatch(brain::tock("learn", persona, "matched"));
            co_return Json::array();
        }
    }
    const std::string intention(trim(named));
    if (intention.empty()) {
        bus::dispatch(brain::tock("learn", persona, "skipped"));
        co_return Json::array();
    }

    const std::optional<Lesson> lesson = co_await consult_teacher(living, intention);
    if (!lesson) {
        no_procedure(living, named);
        co_return Json::array();
    }
    std::string stem;
    try {
        stem = meanings::save_lesson(persona->id, lesson->intention, lesson->path);
    } catch (const std::invalid_argument& error) {
        logger::warning("brain.consult_teacher produced invalid lesson", {{"error", error.what()}});
        no_procedure(living, named);
        co_return Json::array();
    }

    const std::optional<std::string> own = co_await internalize(living, *lesson);
    Meaning meaning{.name = stem, .intention = lesson->intention, .path = own.value_or(lesson->path)};  // both trimmed
    meanings::save_meaning(persona->id, meaning);
    living.memory->learn(stem, meaning);
    impression->meaning = meaning;
    logger::debug("brain.consult_teacher created new meaning from lesson", {{"lesson", stem}});
    bus::dispatch(brain::tock("learn", persona, "created"));
    co_return Json::array();
}

}  // namespace orvanta::cognition
