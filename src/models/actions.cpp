#include "models/actions.hpp"

#include <optional>

#include "models/provider.hpp"

namespace orvanta::models {
namespace {

constexpr std::string_view kShapeHeader = "Return JSON matching this shape:\n\n";
constexpr std::string_view kItemsHeader = "\n\nEach item is one of these shapes:\n\n";
constexpr std::string_view kDash = " \u2014 ";

bool is_choice(const Action& action) { return action.type == "object" && action.one_of; }

bool is_choice_array(const Action& action) {
    return action.type == "array" && action.items != nullptr && is_choice(*action.items);
}

// The Gemini function-declaration schema rejects "additionalProperties".
bool closed(std::string_view provider) { return provider_kind(provider) != AdapterKind::gemini; }

Json object_schema() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

// One entry of a choice's "anyOf": an object holding exactly the variant.
Json variant_entry(const Action& variant, std::string_view provider) {
    Json entry = object_schema();
    entry["properties"][variant.name] = to_json_schema(variant, provider);
    entry["required"] = Json::array({variant.name});
    if (closed(provider)) {
        entry["additionalProperties"] = false;
    }
    return entry;
}

// One entry of an array of choices: {"name": <variant name>, "args": <variant>}.
Json call_entry(const Action& variant, std::string_view provider) {
    Json entry = object_schema();
    entry["properties"]["name"] = Json{{"type", "string"}, {"enum", Json::array({variant.name})}};
    entry["properties"]["args"] = to_json_schema(variant, provider);
    entry["required"] = Json::array({"name", "args"});
    if (closed(provider)) {
        entry["additionalProperties"] = false;
    }
    return entry;
}

Json any_of(const std::vector<Action>& variants, std::string_view provider,
            Json (*entry)(const Action&, std::string_view)) {
    Json entries = Json::array();
    for (const Action& variant : variants) {
        entries.push_back(entry(variant, provider));
    }
    return Json{{"anyOf", std::move(entries)}};
}

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

Json to_json_schema(const Action& action, std::string_view provider) {
    Json schema;
    if (is_choice(action)) {
        schema = any_of(action.fields, provider, variant_entry);
    } else if (action.type == "object" && !action.fields.empty()) {
        schema = object_schema();
        Json required = Json::array();
        for (const Action& field : action.fields) {
            schema["properties"][field.name] = to_json_schema(field, provider);
            if (provider_kind(provider) == AdapterKind::openai || field.required) {
                required.push_back(field.name);
            }
        }
        if (closed(provider)) {
            schema["additionalProperties"] = false;
        }
        if (!required.empty()) {
            schema["required"] = std::move(required);
        }
    } else if (action.type == "object") {
        schema = object_schema();
        if (closed(provider)) {
            schema["additionalProperties"] = action.freeform;
        }
    } else if (action.type == "array") {
        schema = Json{{"type", "array"}, {"items", Json{{"type", "string"}}}};
        if (is_choice_array(action)) {
            schema["items"] = any_of(action.items->fields, provider, call_entry);
        } else if (action.items != nullptr) {
            schema["items"] = to_json_schema(*action.items, provider);
        }
    } else {
        schema = Json{{"type", action.type}};
    }
    if (!action.description.empty()) {
        schema["description"] = action.description;
    }
    return schema;
}

ToolDeclaration translation(std::string_view provider, const Action& action, std::string_view model_name) {
    const std::optional<AdapterKind> kind = provider_kind(provider);
    if (kind == AdapterKind::anthropic) {
        // Models that always think refuse a forced tool; they get to choose.
        const bool always_thinks =
            model_name.find("fable") != std::string_view::npos || model_name.find("mythos") != std::string_view::npos;
        return {
            .tools = Json::array({Json{{"name", action.name},
                                       {"description", action.description},
                                       {"input_schema", to_json_schema(action, provider)}}}),
            .tool_choice = always_thinks ? Json{{"type", "auto"}} : Json{{"type", "tool"}, {"name", action.name}},
        };
    }
    if (kind == AdapterKind::openai) {
        const Json function{{"name", action.name},
                            {"description", action.description},
                            {"parameters", to_json_schema(action, provider)},
                            {"strict", !action.has_freeform()}};
        return {
            .tools = Json::array({Json{{"type", "function"}, {"function", function}}}),
            .tool_choice = Json{{"type", "function"}, {"function", Json{{"name", action.name}}}},
        };
    }
    if (kind == AdapterKind::gemini) {
        const Json declaration{{"name", action.name},
                               {"description", action.description},
                               {"parameters", to_json_schema(action, provider)}};
        return {
            .tools = Json::array({Json{{"functionDeclarations", Json::array({declaration})}}}),
            .tool_choice = Json{{"functionCallingConfig",
                                 Json{{"mode", "ANY"}, {"allowedFunctionNames", Json::array({action.name})}}}},
        };
    }
    return {};
}

std::string shape(const Action& action) {
    const std::string& type = action.type;
    if (type == "null") {
        return "null";
    }
    if (type == "string") {
        return "\"<text>\"";
    }
    if (type == "integer" || type == "number") {
        return "<" + type + ">";
    }
    if (type == "boolean") {
        return "<bool>";
    }
    if (type == "array") {
        if (action.items == nullptr) {
            return "[...]";
        }
        if (is_choice(*action.items)) {
            return "[{\"name\": \"<name>\", \"args\": <args>}, ...]";
        }
        return "[" + shape(*action.items) + ", ...]";
    }
    if (type == "object") {
        if (action.one_of) {
            return "<one of the shapes below>";
        }
        std::string text = "{";
        for (std::size_t i = 0; i < action.fields.size(); ++i) {
            if (i > 0) {
                text += ", ";
            }
            text += in_quotes(action.fields[i].name) + ": " + shape(action.fields[i]);
        }
        return text + "}";
    }
    return "<" + type + ">";
}

const Action* decision_field(const Action& action) {
    if (action.type != "object") {
        return nullptr;
    }
    for (const Action& field : action.fields) {
        if (is_choice(field) || is_choice_array(field)) {
            return &field;
        }
    }
    return nullptr;
}

std::string output(const Action& action) {
    const Action* choice = decision_field(action);
    std::string text(kShapeHeader);
    if (choice == nullptr) {
        return text + shape(action);
    }
    if (choice->type == "object") {
        for (std::size_t i = 0; i < choice->fields.size(); ++i) {
            const Action& variant = choice->fields[i];
            if (i > 0) {
                text += "\n";
            }
            text += "- `{" + in_quotes(choice->name) + ": {" + in_quotes(variant.name) + ": " + shape(variant) + "}}`";
            text += std::string(kDash) + variant.description;
        }
        return text;
    }
    text += shape(action);
    text += kItemsHeader;
    for (std::size_t i = 0; i < choice->items->fields.size(); ++i) {
        const Action& variant = choice->items->fields[i];
        if (i > 0) {
            text += "\n";
        }
        text += "- `{\"name\": " + in_quotes(variant.name) + ", \"args\": " + shape(variant) + "}`";
        text += std::string(kDash) + variant.description;
    }
    return text;
}

}  // namespace orvanta::models
