#include "models/actions.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace orvanta::models {
namespace {

// Declarations in the shapes the cognitive functions and tool registries build.
Action leaf(std::string name, std::string type, std::string description = "", bool required = true) {
    return Action{
        .name = std::move(name), .type = std::move(type), .description = std::move(description), .required = required};
}

Action object(std::string name, std::vector<Action> fields, std::string description = "") {
    return Action{.name = std::move(name),
                  .type = "object",
                  .description = std::move(description),
                  .fields = std::move(fields),
                  .required = true};
}

Action choice(std::string name, std::vector<Action> variants, std::string description = "") {
    Action action = object(std::move(name), std::move(variants), std::move(description));
    action.one_of = true;
    return action;
}

Action array(std::string name, std::optional<Action> items, std::string description = "") {
    Action action{.name = std::move(name), .type = "array", .description = std::move(description), .required = true};
    if (items) {
        action.items = std::make_shared<const Action>(std::move(*items));
    }
    return action;
}

Action write_variant() {
    return object("tools.write", {leaf("text", "string"), leaf("rest", "boolean", "Rest after writing.")},
                  "Write to the person.");
}

Action execute_variant() { return object("tools.OS.execute", {leaf("command", "string")}, "Run a shell command."); }

// A voice variant whose optional fields only OpenAI lists as required.
Action voice_variant() {
    return object("tools.say",
                  {leaf("text", "string"), leaf("tone", "string", "", false), leaf("feeling", "string", "", false)},
                  "Speak.");
}

Action freeform_object(std::string name) {
    Action action = object(std::move(name), {});
    action.required = false;
    action.freeform = true;
    return action;
}

Action recognizing() {
    return object("recognizing", {choice("decision", {write_variant(), object("tools.wait", {leaf("until", "string")})},
                                         "What to do now.")});
}

Action deciding() {
    return object("deciding",
                  {array("steps", choice("", {execute_variant(), write_variant()}), "The steps in order.")});
}

// --- JSON Schema -----------------------------------------------------------------------------------------------

struct SchemaCase {
    const char* name;
    Action action;
    const char* provider;
    const char* expected;
};

class Schema : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(Schema, MatchesTheProviderShapeKeyForKey) {
    const SchemaCase& c = GetParam();
    EXPECT_EQ(to_line(to_json_schema(c.action, c.provider)), to_line(Json::parse(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Schema,
    ::testing::Values(
        SchemaCase{"write_variant_closed_for_anthropic", write_variant(), "anthropic",
                   R"({"type": "object", "properties": {"text": {"type": "string"},
                       "rest": {"type": "boolean", "description": "Rest after writing."}},
                       "additionalProperties": false, "required": ["text", "rest"],
                       "description": "Write to the person."})"},
        SchemaCase{"write_variant_open_for_gemini", write_variant(), "gemini",
                   R"({"type": "object", "properties": {"text": {"type": "string"},
                       "rest": {"type": "boolean", "description": "Rest after writing."}},
                       "required": ["text", "rest"], "description": "Write to the person."})"},
        SchemaCase{"only_required_fields_listed_for_anthropic", voice_variant(), "anthropic",
                   R"({"type": "object", "properties": {"text": {"type": "string"}, "tone": {"type": "string"},
                       "feeling": {"type": "string"}}, "additionalProperties": false, "required": ["text"],
                       "description": "Speak."})"},
        SchemaCase{"every_field_required_for_openai", voice_variant(), "openai",
                   R"({"type": "object", "properties": {"text": {"type": "string"}, "tone": {"type": "string"},
                       "feeling": {"type": "string"}}, "additionalProperties": false,
                       "required": ["text", "tone", "feeling"], "description": "Speak."})"},
        SchemaCase{"no_required_key_when_nothing_is_required", object("opts", {leaf("a", "integer", "", false)}), "",
                   R"({"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": false})"},
        SchemaCase{"freeform_object_accepts_any_key", freeform_object("data"), "openai",
                   R"({"type": "object", "properties": {}, "additionalProperties": true})"},
        SchemaCase{"object_without_fields_is_closed", object("nothing", {}), "anthropic",
                   R"({"type": "object", "properties": {}, "additionalProperties": false})"},
        SchemaCase{"freeform_object_for_gemini_has_no_additional_properties", freeform_object("data"), "gemini",
                   R"({"type": "object", "properties": {}})"},
        SchemaCase{"choice_is_any_of_single_variant_objects", choice("decision", {write_variant()}, "What to do now."),
                   "xai",
                   R"({"anyOf": [{"type": "object", "properties": {"tools.write": {"type": "object",
                       "properties": {"text": {"type": "string"},
                       "rest": {"type": "boolean", "description": "Rest after writing."}},
                       "additionalProperties": false, "required": ["text", "rest"],
                       "description": "Write to the person."}}, "required": ["tools.write"],
                       "additionalProperties": false}], "description": "What to do now."})"},
        SchemaCase{"choice_entries_for_gemini_stay_open", choice("decision", {execute_variant()}), "gemini",
                   R"({"anyOf": [{"type": "object", "properties": {"tools.OS.execute": {"type": "object",
                       "properties": {"command": {"type": "string"}}, "required": ["command"],
                       "description": "Run a shell command."}}, "required": ["tools.OS.execute"]}]})"},
        SchemaCase{"array_of_choices_is_any_of_name_and_args", array("steps", choice("", {execute_variant()})),
                   "anthropic",
                   R"({"type": "array", "items": {"anyOf": [{"type": "object", "properties": {
                       "name": {"type": "string", "enum": ["tools.OS.execute"]},
                       "args": {"type": "object", "properties": {"command": {"type": "string"}},
                       "additionalProperties": false, "required": ["command"],
                       "description": "Run a shell command."}}, "required": ["name", "args"],
                       "additionalProperties": false}]}})"},
        SchemaCase{"array_of_objects_nests_the_object_schema",
                   array("people", object("", {leaf("name", "string"), leaf("age", "integer", "", false)})),
                   "anthropic",
                   R"({"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"},
                       "age": {"type": "integer"}}, "additionalProperties": false, "required": ["name"]}})"},
        SchemaCase{"array_of_strings_with_description", array("required_tools", leaf("", "string"), "Tools needed."),
                   "openai", R"({"type": "array", "items": {"type": "string"}, "description": "Tools needed."})"},
        SchemaCase{"array_without_items_defaults_to_strings", array("tags", std::nullopt), "",
                   R"({"type": "array", "items": {"type": "string"}})"},
        SchemaCase{"leaf_without_description_has_no_description_key", leaf("n", "number"), "anthropic",
                   R"({"type": "number"})"}),
    [](const auto& info) { return info.param.name; });

// Gemini rejects the key anywhere in a function declaration.
bool mentions_additional_properties(const Json& schema) {
    if (schema.is_object()) {
        if (schema.contains("additionalProperties")) {
            return true;
        }
        for (const auto& [key, value] : schema.items()) {
            if (mentions_additional_properties(value)) {
                return true;
            }
        }
    }
    if (schema.is_array()) {
        for (const Json& value : schema) {
            if (mentions_additional_properties(value)) {
                return true;
            }
        }
    }
    return false;
}

TEST(SchemaForGemini, NoNodeAnywhereCarriesAdditionalProperties) {
    Action decide = deciding();
    decide.fields.push_back(recognizing().fields[0]);
    decide.fields.push_back(freeform_object("extra"));
    EXPECT_TRUE(mentions_additional_properties(to_json_schema(decide, "anthropic")));
    EXPECT_FALSE(mentions_additional_properties(to_json_schema(decide, "gemini")));
}

// --- Provider shapes -----------------------------------------------------------------------------------------

struct TranslationCase {
    const char* name;
    const char* provider;
    const char* model;
    Action action;
    const char* tools;        // null: absent
    const char* tool_choice;  // null: absent
};

class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, PlacesSchemaAndChoiceInTheProviderShape) {
    const TranslationCase& c = GetParam();
    const ToolDeclaration declaration = translation(c.provider, c.action, c.model);
    ASSERT_EQ(declaration.tools.has_value(), c.tools != nullptr);
    ASSERT_EQ(declaration.tool_choice.has_value(), c.tool_choice != nullptr);
    if (c.tools != nullptr) {
        EXPECT_EQ(to_line(*declaration.tools), to_line(Json::parse(c.tools)));
        EXPECT_EQ(to_line(*declaration.tool_choice), to_line(Json::parse(c.tool_choice)));
    }
}

Action lesson() { return object("lecturing", {leaf("intention", "string")}, "Write the lesson."); }

Action with_freeform_parameter() {
    return object("tools.http.request", {leaf("url", "string"), freeform_object("headers")}, "Send a request.");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Translation,
    ::testing::Values(
        TranslationCase{"anthropic_forces_the_tool", "anthropic", "claude-sonnet-4", lesson(),
                        R"([{"name": "lecturing", "description": "Write the lesson.", "input_schema": {"type":
                            "object", "properties": {"intention": {"type": "string"}}, "additionalProperties": false,
                            "required": ["intention"], "description": "Write the lesson."}}])",
                        R"({"type": "tool", "name": "lecturing"})"},
        TranslationCase{"anthropic_fable_model_chooses", "anthropic", "claude-fable-5", lesson(),
                        R"([{"name": "lecturing", "description": "Write the lesson.", "input_schema": {"type":
                            "object", "properties": {"intention": {"type": "string"}}, "additionalProperties": false,
                            "required": ["intention"], "description": "Write the lesson."}}])",
                        R"({"type": "auto"})"},
        TranslationCase{"anthropic_mythos_model_chooses", "anthropic", "mythos-1", object("a", {}),
                        R"([{"name": "a", "description": "", "input_schema": {"type": "object", "properties": {},
                            "additionalProperties": false}}])",
                        R"({"type": "auto"})"},
        TranslationCase{"openai_strict_function", "openai", "gpt-5", lesson(),
                        R"([{"type": "function", "function": {"name": "lecturing", "description":
                            "Write the lesson.", "parameters": {"type": "object", "properties": {"intention":
                            {"type": "string"}}, "additionalProperties": false, "required": ["intention"],
                            "description": "Write the lesson."}, "strict": true}}])",
                        R"({"type": "function", "function": {"name": "lecturing"}})"},
        TranslationCase{"openai_not_strict_with_a_freeform_parameter", "openai", "gpt-5", with_freeform_parameter(),
                        R"([{"type": "function", "function": {"name": "tools.http.request", "description":
                            "Send a request.", "parameters": {"type": "object", "properties": {"url": {"type":
                            "string"}, "headers": {"type": "object", "properties": {}, "additionalProperties":
                            true}}, "additionalProperties": false, "required": ["url", "headers"],
                            "description": "Send a request."}, "strict": false}}])",
                        R"({"type": "function", "function": {"name": "tools.http.request"}})"},
        TranslationCase{"gemini_function_declaration", "gemini", "gemini-2.5-pro", lesson(),
                        R"([{"functionDeclarations": [{"name": "lecturing", "description": "Write the lesson.",
                            "parameters": {"type": "object", "properties": {"intention": {"type": "string"}},
                            "required": ["intention"], "description": "Write the lesson."}}]}])",
                        R"({"functionCallingConfig": {"mode": "ANY", "allowedFunctionNames": ["lecturing"]}})"},
        TranslationCase{"xai_has_no_tools", "xai", "grok-4", lesson(), nullptr, nullptr},
        TranslationCase{"local_model_has_no_tools", "", "llama3", lesson(), nullptr, nullptr},
        TranslationCase{"other_provider_has_no_tools", "mistral", "mistral-large", lesson(), nullptr, nullptr},
        TranslationCase{"provider_names_are_exact", "Anthropic", "claude", lesson(), nullptr, nullptr}),
    [](const auto& info) { return info.param.name; });

// --- Output specification ----------------------------------------------------------------------------------

struct ShapeCase {
    const char* name;
    Action action;
    const char* expected;
};

class Shape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, RendersThePlaceholder) { EXPECT_EQ(shape(GetParam().action), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Shape,
    ::testing::Values(
        ShapeCase{"null", leaf("", "null"), "null"}, ShapeCase{"string", leaf("", "string"), "\"<text>\""},
        ShapeCase{"integer", leaf("", "integer"), "<integer>"}, ShapeCase{"number", leaf("", "number"), "<number>"},
        ShapeCase{"boolean", leaf("", "boolean"), "<bool>"}, ShapeCase{"other_type", leaf("", "date"), "<date>"},
        ShapeCase{"array_without_items", array("", std::nullopt), "[...]"},
        ShapeCase{"array_of_strings", array("", leaf("", "string")), "[\"<text>\", ...]"},
        ShapeCase{"array_of_objects", array("", object("", {leaf("n", "integer")})), "[{\"n\": <integer>}, ...]"},
        ShapeCase{"array_of_choices", array("", choice("", {execute_variant()})),
                  "[{\"name\": \"<name>\", \"args\": <args>}, ...]"},
        ShapeCase{"object_with_fields", write_variant(), "{\"text\": \"<text>\", \"rest\": <bool>}"},
        ShapeCase{"object_without_fields", freeform_object("x"), "{}"},
        ShapeCase{"choice", choice("", {write_variant()}), "<one of the shapes below>"}),
    [](const auto& info) { return info.param.name; });

struct OutputCase {
    const char* name;
    Action action;
    std::string expected;
};

class Output : public ::testing::TestWithParam<OutputCase> {};

TEST_P(Output, SpellsOutTheExpectedReply) { EXPECT_EQ(output(GetParam().action), GetParam().expected); }

Action acting() {
    // A variant that itself holds a catalogue of calls: listed only by its shape.
    return object("tools.act", {array("calls", choice("", {execute_variant()}))}, "Act on the machine.");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Output,
    ::testing::Values(
        OutputCase{"plain_shape", object("lecturing", {leaf("intention", "string"), leaf("path", "string")}),
                   "Return JSON matching this shape:\n\n{\"intention\": \"<text>\", \"path\": \"<text>\"}"},
        OutputCase{"choice_lists_each_variant_with_its_description", recognizing(),
                   "Return JSON matching this shape:\n\n"
                   "- `{\"decision\": {\"tools.write\": {\"text\": \"<text>\", \"rest\": <bool>}}}` \u2014 "
                   "Write to the person.\n"
                   "- `{\"decision\": {\"tools.wait\": {\"until\": \"<text>\"}}}` \u2014 "},
        OutputCase{"array_of_choices_lists_name_and_args", deciding(),
                   "Return JSON matching this shape:\n\n"
                   "{\"steps\": [{\"name\": \"<name>\", \"args\": <args>}, ...]}"
                   "\n\nEach item is one of these shapes:\n\n"
                   "- `{\"name\": \"tools.OS.execute\", \"args\": {\"command\": \"<text>\"}}` \u2014 "
                   "Run a shell command.\n"
                   "- `{\"name\": \"tools.write\", \"args\": {\"text\": \"<text>\", \"rest\": <bool>}}` \u2014 "
                   "Write to the person."},
        OutputCase{"nested_catalogue_is_not_listed_again", object("deciding", {choice("decision", {acting()})}),
                   "Return JSON matching this shape:\n\n"
                   "- `{\"decision\": {\"tools.act\": {\"calls\": [{\"name\": \"<name>\", \"args\": <args>}, ...]}}}` "
                   "\u2014 Act on the machine."}),
    [](const auto& info) { return info.param.name; });

TEST(DecisionField, IsTheFirstOwnChoiceFieldOnly) {
    Action root =
        object("root", {leaf("note", "string"), object("inner", {choice("deep", {write_variant()})}),
                        choice("decision", {write_variant()}), array("steps", choice("", {write_variant()}))});
    const Action* found = decision_field(root);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "decision");

    EXPECT_EQ(decision_field(object("root", {object("inner", {choice("deep", {write_variant()})})})), nullptr);
    EXPECT_EQ(decision_field(array("steps", choice("", {write_variant()}))), nullptr);
}

}  // namespace
}  // namespace orvanta::models
