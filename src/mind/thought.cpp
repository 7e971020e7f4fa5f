#include "mind/thought.hpp"

#include <array>
#include <utility>

#include "mind/expression.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "models/gateway.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::thought {

namespace {

constexpr const char* kRest =
    "Whether you rest after this reaches the person. true \u2014 you've said your piece and will wait for what comes "
    "next. false \u2014 you have more to do and will keep going right after.";

constexpr std::string_view kNotTheSchema = "cannot parse output \u2014 follow the given schema";

Action text_field(std::string name, std::string description = "", bool required = true) {
    return Action{.name = std::move(name), .type = "string", .description = std::move(description),
                  .required = required};
}

Action rest_field() { return Action{.name = "rest", .type = "boolean", .description = kRest, .required = true}; }

Action variant(std::string name, std::string description, std::vector<Action> fields) {
    fields.push_back(rest_field());
    return Action{.name = std::move(name), .type = "object", .description = std::move(description),
                  .fields = std::move(fields)};
}

// Whether a JSON value counts as true: false, null, 0, "" and empty containers do not.
bool truth(const Json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    return !value.empty();
}

Json member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

std::string trimmed_member(const Json& object, std::string_view key) { return trimmed(text_of(member(object, key))); }

bool rest_of(const Json& object) {
    if (!object.is_object()) {
        return true;
    }
    const auto found = object.find("rest");
    return found == object.end() || truth(*found);
}

ParseError parse_error(std::string_view hint, Json raw, const Model& model) {
    return ParseError(std::string(hint), std::move(raw), model);
}

}  // namespace

std::string text_of(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "";
    }
    return to_line(value);
}

Action notify_variant(std::string description) {
    return variant("tools.notify", std::move(description), {text_field("text")});
}

std::vector<Action> voice_variants() {
    return {
        variant("tools.write",
                "speak to the person from a writeable channel \u2014 think out loud, acknowledge, affirm, or close a "
                "thread.",
                {text_field("text")}),
        variant("tools.say",
                "speak to the person on the active channel as voice. Pick a character for the voice, name how to "
                "deliver it (tone for pacing/inflection, feeling for mood), and give the text.",
                {text_field("text"),
                 text_field("character",
                            "the voice character \u2014 one of: female-energetic, female-warm, male-authoritative, "
                            "male-clear."),
                 text_field("tone", "", false), text_field("feeling", "", false)}),
        variant("tools.draw",
                "draw an image and deliver it on the active channel. Provide a description \u2014 the subject, the "
                "style, the mood, the framing. After the drawing is delivered you'll see its path in your memory.",
                {text_field("description")}),
        variant("tools.send",
                "deliver a file to the person on the active channel \u2014 a report, a sheet, anything you made or "
                "anything readable on the machine. Give its path and a caption (your word that goes with it). "
                "Optionally convert it first by naming a type (pdf, docx, xlsx); leave type empty to send the file "
                "as it is.",
                {text_field("path", "the absolute path of the file to send."),
                 text_field("caption",
                            "the message that rides with the file \u2014 what it is, why you're sending it."),
                 text_field("type",
                            "convert to this format before sending (pdf, docx, xlsx). Omit to send as-is.", false)}),
    };
}

bool is_expression(std::string_view selector) {
    static constexpr std::array<std::string_view, 5> kVerbs{"tools.write", "tools.notify", "tools.say", "tools.draw",
                                                            "tools.send"};
    for (const std::string_view verb : kVerbs) {
        if (verb == selector) {
            return true;
        }
    }
    return false;
}

std::vector<Prompt> thinking_prompts(Living& living) {
    std::vector<Prompt> prompts = living.ego->identity();
    // Moved, not copied: the conversation is the largest thing a model call carries.
    const auto append = [&prompts](std::vector<Prompt> more) {
        prompts.insert(prompts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    append(living.memory->context_prompt());
    append(living.memory->prompts());
    return prompts;
}

void tock(const Wording& wording, const std::shared_ptr<Persona>& persona, std::optional<std::string> branch) {
    bus::dispatch(brain::tock(wording.function, persona, std::move(branch), wording.intention));
}

Json item(const std::string& selector, const Json& value) {
    return Json{{selector, value.is_object() ? value : Json::object()}};
}

void express(const Wording& wording, Living& living, const std::string& selector, const Json& value) {
    const std::shared_ptr<Persona>& persona = living.pulse->persona();
    std::optional<Expression> expression;
    if (selector == "tools.write" || selector == "tools.notify") {
        std::string text = value.is_object() ? trimmed_member(value, "text") : trimmed(text_of(value));
        if (!text.empty()) {
            expression = selector == "tools.write" ? Expression(Write{std::move(text)}) : Notify{std::move(text)};
        }
    } else if (selector == "tools.say") {
        std::string text = trimmed_member(value, "text");
        if (!text.empty()) {
            expression = Say{.text = std::move(text),
                             .character = text_of(member(value, "character")),
                             .tone = text_of(member(value, "tone")),
                             .feeling = text_of(member(value, "feeling"))};
        }
    } else if (selector == "tools.draw") {
        std::string description = trimmed_member(value, "description");
        if (!description.empty()) {
            expression = Draw{std::move(description)};
        }
    } else if (selector == "tools.send") {
        std::string path = trimmed_member(value, "path");
        std::string caption = trimmed_member(value, "caption");
        if (!path.empty() && !caption.empty()) {
            expression = Send{.path = std::move(path), .caption = std::move(caption), .type = trimmed_member(value, "type")};
        }
    }
    if (!expression) {
        return;
    }
    const bool rest = rest_of(value);
    orvanta::express(*living.outlet, persona, std::move(*expression), rest);
    if (!rest) {
        tock(wording, persona, "interrupted");
        throw RestInterrupted();
    }
}

asio::awaitable<std::optional<Decision>> ask(Living& living, Model model, std::vector<Prompt> prompts,
                                             std::string question, Action action, Wording wording) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    std::optional<Json> answer;
    std::optional<std::string> prose;
    try {
        answer = co_await models::tool(model, std::move(prompts), std::move(question), std::move(action));
    } catch (const ModelError& error) {
        prose = trimmed(error.raw);
    }
    if (prose) {
        if (prose->empty()) {
            throw parse_error(wording.empty_hint, "", model);
        }
        // A model that answers in words is heard: they go out as a write.
        orvanta::express(*living.outlet, persona, Write{*prose});
        tock(wording, persona, "prose-as-write");
        co_return std::nullopt;
    }
    if (!answer) {
        tock(wording, persona, "empty");
        co_return std::nullopt;
    }
    const Json& result = *answer;
    if (!result.is_object()) {
        throw parse_error(kNotTheSchema, result, model);
    }
    Json decision = member(result, "decision");
    if (decision.is_array()) {
        logger::warning("brain." + wording.function + " decision came as a list; using first");
        decision = decision.empty() ? Json(nullptr) : decision.front();
    }
    if (decision.is_null() && result.size() == 1 && result.begin().key().starts_with("tools.")) {
        decision = result;  // the bare form {"tools.write": {...}}
    }
    if (!decision.is_object() || decision.empty()) {
        if (!decision.is_null() && !decision.is_object()) {
            throw parse_error(kNotTheSchema, result, model);
        }
        if (!result.empty()) {
            logger::warning("brain." + wording.function + " empty branch with non-empty result \u2014 parser missed a shape",
                            {{"result", result}});
        }
        tock(wording, persona, "empty");
        co_return std::nullopt;
    }
    co_return Decision{.selector = trimmed(decision.begin().key()), .value = decision.begin().value(), .answer = result};
}

}  // namespace orvanta::thought
