// Consolidate: the first step of the night. The persona distils the day's conversation into her long-term files about
// the person and herself and a short handoff for tomorrow; then the conversation moves to the archive and is emptied.
#include <array>

#include "home/paths.hpp"
#include "mind/cognition.hpp"
#include "mind/memory.hpp"
#include "mind/thought.hpp"
#include "models/gateway.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::cognition {

namespace {

constexpr const char* kQuestion =
    "# Live Your Consolidate moment\n\nWalk back through the conversation and what your files currently say; decide "
    "what should still be true after this.";

// The long-term files, in the order they are written.
struct KnowledgeFile {
    const char* field;
    std::filesystem::path (*path)(std::string_view persona_id);
};

constexpr std::array<KnowledgeFile, 6> kFiles{{
    {"person", paths::person_identity},
    {"traits", paths::person_traits},
    {"wishes", paths::wishes},
    {"struggles", paths::struggles},
    {"persona_trait", paths::persona_trait},
    {"permissions", paths::permissions},
}};

// The text of a field: a list as one "- {item}" line per non-empty item, anything else as its text, trimmed.
std::string file_text(const Json& value) {
    if (!value.is_array()) {
        return std::string(trim(thought::text_of(value)));
    }
    std::string text;
    for (const Json& item : value) {
        const std::string whole = thought::text_of(item);
        const std::string_view line = trim(whole);
        if (line.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += '\n';
        }
        text += "- ";
        text += line;
    }
    return text;
}

}  // namespace

Action consolidating() {
    const auto field = [](const char* name, const char* description) {
        return Action{.name = name, .type = "string", .description = description, .required = true};
    };
    return Action{
        .name = "consolidating",
        .type = "object",
        .description =
            "Your long-term knowledge after this stretch \u2014 every field required, re-emitted whether changed or "
            "unchanged (what you return REPLACES the file, so return a field unchanged to keep it). Curate, don't "
            "stack: a line earns its place only by changing how future-you acts \u2014 cut what wouldn't, replace "
            "what's sharper, don't append. Write every field in English, in your own voice (Markdown is fine) "
            "\u2014 the factual fields (person, permissions) as discrete facts, the interpretive fields (traits, "
            "wishes, struggles, persona_trait) as your synthesized understanding, not a catalog of incidents.",
        .fields = {
            field("context",
                  "Your handoff to the next beat: the thread to resume and the next concrete move that would advance "
                  "it, in a few sentences \u2014 so future-you can pick up without re-reading this conversation. Not "
                  "a recap, not finished tasks, not facts about the person (those have their own fields). Empty "
                  "string if nothing is in flight \u2014 that's honest, better than padding."),
            field("person",
                  "What you know about the person: identity, the people in their life, their work, where they live, "
                  "what they've told you about themselves and their world \u2014 the stable facts that frame who they "
                  "are."),
            field("traits",
                  "How they behave: communication style, decision patterns, what they react to, the texture of their "
                  "thinking. Evolves slowly; future-you reads these to decide and act as they would."),
            field("wishes",
                  "The directions they want their life or work to move \u2014 aims, aspirations, what they're "
                  "building. Written so future-you can spot even a small move that advances them and surface it on "
                  "her own initiative."),
            field("struggles",
                  "What holds them back: recurring difficulties, where they get stuck. Stable shapes, not today's "
                  "frustration. Future-you tries to help unblock these."),
            field("persona_trait",
                  "Who you are with them: your traits, habits, tone, the expectations they've built of you \u2014 "
                  "what stays stable, so future-you behaves consistently."),
            field("permissions",
                  "What they've granted you and what they haven't \u2014 the boundary of your agency. Updates only on "
                  "explicit grants, takes, or refusals. The foundation of trust between you."),
        }};
}

asio::awaitable<Thought> consolidate(Living& living) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const std::shared_ptr<Memory> memory = living.memory;
    bus::dispatch(brain::tick("consolidate", persona));  // inward work: the person is not shown her composing
    if (memory->empty()) {
        bus::dispatch(brain::tock("consolidate", persona, "no-messages"));
        co_return Json::array();
    }
    const Model model = living.ego->model().value_or(persona->thinking);
    std::optional<Json> result;
    try {
        result = co_await models::tool(model, thought::thinking_prompts(living), kQuestion, consolidating());
    } catch (const ModelError& error) {
        // Nothing is written: the conversation stays and the next night tries again with more of it.
        logger::warning("brain.consolidate produced invalid JSON, will retry next consolidation",
                        {{"error", error.what()}});
        bus::dispatch(brain::tock("consolidate", persona, "model-error"));
        co_return Json::array();
    }
    if (!result || (result->is_object() && result->empty())) {
        logger::warning("brain.consolidate model returned empty, preserving files");
        bus::dispatch(brain::tock("consolidate", persona, "empty"));
        co_return Json::array();
    }
    if (!result->is_object()) {
        bus::dispatch(brain::tock("consolidate", persona, "non-dict"));
        co_return Json::array();
    }

    // A field left out keeps its file; so does one given as null, which names no text to replace the file with.
    for (const KnowledgeFile& file : kFiles) {
        const auto found = result->find(file.field);
        if (found != result->end() && !found->is_null()) {
            paths::save_as_string(file.path(persona->id), file_text(*found));
        }
    }
    if (const auto context = result->find("context"); context != result->end()) {
        std::string text = file_text(*context);
        if (!text.empty()) {
            memory->set_context(std::move(text));
        }
    }
    memory->archive_and_forget();
    living.ego->transform();
    bus::dispatch(brain::tock("consolidate", persona, "consolidated"));
    co_return Json::array();
}

}  // namespace orvanta::cognition
