#include "runtime/records.hpp"

#include <gtest/gtest.h>

#include "runtime/errors.hpp"
#include "runtime/value.hpp"

namespace orvanta {
namespace {

TEST(ModelForms, MasksTheKeyOnlyInTheSafeForm) {
    const Model keyless{.name = "llama3", .provider = std::nullopt, .api_key = std::nullopt, .url = std::nullopt};
    const Model keyed{.name = "claude", .provider = "anthropic", .api_key = "sk-secret", .url = std::nullopt};
    EXPECT_EQ(safe(keyless)["api_key"], "");
    EXPECT_EQ(safe(keyed)["api_key"], "***");
    EXPECT_EQ(storage(keyed)["api_key"], "sk-secret");
    EXPECT_EQ(to_line(storage(keyless)), R"({"name": "llama3", "provider": null, "api_key": null, "url": null})");
}

TEST(PersonaForms, MasksChannelCredentialsAndKeepsVerification) {
    Persona persona{.name = "Ada", .thinking = Model{.name = "m", .api_key = "k", .url = std::nullopt}};
    persona.channels = std::vector<Channel>{
        Channel{.type = "telegram", .name = "42", .credentials = {{"token", "bot:123"}}, .verified_at = "2026-01-01"},
        Channel{.type = "discord", .name = "7", .credentials = nullptr, .verified_at = std::nullopt}};
    const Json safe_form = safe(persona);
    EXPECT_EQ(safe_form["thinking"]["api_key"], "***");
    EXPECT_EQ(safe_form["channels"][0]["credentials"], "***");
    EXPECT_EQ(safe_form["channels"][1]["credentials"], "");
    EXPECT_EQ(safe_form["channels"][0]["verified_at"], "2026-01-01");
    EXPECT_EQ(storage(persona)["channels"][0]["credentials"]["token"], "bot:123");
    EXPECT_EQ(to_line(safe_form).find("bot:123"), std::string::npos);

    std::vector<std::string> keys;
    const Json stored = storage(persona);
    for (const auto& [key, value] : stored.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "thinking", "version", "base_model", "birthday", "status",
                                              "idle_timeout", "imagination", "mouth", "eye", "ear", "teacher",
                                              "researcher", "channels"}));
}

TEST(PersonaDefaults, AreFreshAndToday) {
    const Persona a{.name = "A", .thinking = {}};
    const Persona b{.name = "B", .thinking = {}};
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.birthday, date_stamp(now()));
    EXPECT_EQ(a.status, "active");
    EXPECT_EQ(a.version, "v1");
    EXPECT_EQ(a.idle_timeout, 3600);
}

TEST(ToolCall, RendersTheCallAsOneLineJson) {
    const ToolCall call("tools.OS.execute", Json{{"command", "ls"}});
    EXPECT_EQ(call.content, R"({"tools.OS.execute": {"command": "ls"}})");
    ASSERT_TRUE(call.prompt);
    EXPECT_EQ(call.prompt->role, "assistant");
    EXPECT_EQ(call.prompt->content, call.content);

    EXPECT_EQ(ToolCall("tools.OS.execute", nullptr).content, R"({"tools.OS.execute": null})");
    EXPECT_EQ(ToolCall("tools.write", Json{{"text", "gr\u00fc\u00df"}}).content,
              R"({"tools.write": {"text": "gr\u00fc\u00df"}})");
}

TEST(ToolResult, RendersTheResultText) {
    const ToolResult result("write", "ok", "wrote to the person");
    EXPECT_EQ(result.content, "TOOL_RESULT\ntool: write\nstatus: ok\nresult: wrote to the person");
    ASSERT_TRUE(result.prompt);
    EXPECT_EQ(result.prompt->role, "user");
    EXPECT_EQ(result.prompt->content, result.content);
}

TEST(MessageForms, KeepKeyOrderAndKindFields) {
    const ToolResult result("see", "ok", "a cat",
                            MessageFields{.media = Media{.source = "/a.png", .caption = "c"}, .profound = true});
    std::vector<std::string> keys;
    const Json stored = storage(result);
    for (const auto& [key, value] : stored.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "channel", "prompt", "media", "profound", "id", "tool",
                                              "status", "result"}));
    const Message plain(MessageFields{.content = "hi"});
    EXPECT_EQ(storage(plain).size(), 6u);
    EXPECT_NE(Message(MessageFields{}).id, Message(MessageFields{}).id);
}

TEST(MessageForms, ChannelCredentialsCanBeLeftOut) {
    const Message message(MessageFields{
        .content = "hi", .channel = Channel{.type = "telegram", .name = "1", .credentials = {{"token", "t"}}}});
    EXPECT_EQ(message.to_json(false)["channel"]["credentials"], nullptr);
    EXPECT_EQ(message.to_safe_json()["channel"]["credentials"], "***");
    EXPECT_EQ(message.to_json()["channel"]["credentials"]["token"], "t");
}

TEST(Action, HasFreeformLooksThroughFieldsAndItems) {
    Action item{.name = "", .type = "object", .freeform = true};
    Action list{.name = "steps", .type = "array", .items = std::make_shared<Action>(item)};
    const Action root{.name = "decide", .fields = {Action{.name = "a", .type = "string"}, list}};
    EXPECT_TRUE(root.has_freeform());
    const Action plain{.name = "x", .fields = {Action{.name = "a", .type = "string"}}};
    EXPECT_FALSE(plain.has_freeform());
}

TEST(Details, SafeFormMasksTokensAndRecords) {
    auto persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m", .api_key = "k"}});
    const Details details{{"persona", persona}, {"token", "abc"}, {"nested", Json{{"token", nullptr}, {"x", 1}}}};
    const Json safe_form = details.safe();
    EXPECT_EQ(safe_form["persona"]["thinking"]["api_key"], "***");
    EXPECT_EQ(safe_form["token"], "***");
    EXPECT_EQ(safe_form["nested"]["token"], "");
    EXPECT_EQ(details.storage()["persona"]["thinking"]["api_key"], "k");
    // The record keeps its identity.
    EXPECT_EQ(details.record<Persona>("persona"), persona);
    EXPECT_EQ(details.record<Model>("persona"), nullptr);
}

// The safe line is written straight from the details; it must read exactly as the line of the safe form.
TEST(Details, SafeLineIsTheLineOfTheSafeForm) {
    auto persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m", .api_key = "k"}});
    const Json body = Json::parse(R"({"messages": [{"role": "user", "content": "caf\u00e9 \"quoted\"\n"},
                                                  {"token": 7, "inner": {"token": "abc", "list": [{"token": null}]}}],
                                     "stream": true, "options": {}, "tags": []})");
    const Json plain = Json::parse(R"({"model": "m", "messages": [{"role": "user", "content": "hi \u00e9"}]})");
    // A value sent with its text written once: shown from that text when the safe form leaves it as it is, never
    // when it holds a token (the text given is the unmasked one).
    const auto line_of = [](const Json& value) { return std::make_shared<const std::string>(to_line(value)); };
    const std::vector<std::pair<std::string, Details>> cases{
        {"nothing", Details{}},
        {"a record and tokens", Details{{"persona", persona}, {"token", "abc"}, {"nested", Json{{"token", nullptr}}}}},
        {"a request body", Details{{"url", "http://127.0.0.1:11434/api/chat"}, {"body", body}}},
        {"a null token at the top", Details{{"token", nullptr}, {"count", 3}}},
        {"a body with its line", Details{{"body", Value(plain, line_of(plain))}}},
        {"a body holding tokens with its line", Details{{"body", Value(body, line_of(body))}}},
    };
    for (const auto& [name, details] : cases) {
        SCOPED_TRACE(name);
        std::string line = "prefix ";
        details.append_safe_line(line);
        EXPECT_EQ(line, "prefix " + to_line(details.safe()));
    }
    EXPECT_NE(Value(plain, line_of(plain)).safe_line(), nullptr);
    EXPECT_EQ(Value(body, line_of(body)).safe_line(), nullptr);
}

TEST(Outcome, SerialisesItsPayload) {
    const Outcome<Model> outcome{.success = true, .message = "", .data = Model{.name = "m", .api_key = "k"}};
    EXPECT_EQ(safe(outcome)["data"]["api_key"], "***");
    EXPECT_EQ(storage(Outcome<Json>{.success = false, .message = "no"}), (Json{{"success", false}, {"message", "no"}, {"data", nullptr}}));
}

TEST(Errors, CarryTheirFields) {
    const ParseError error("expected a JSON object", Json::array({1}));
    EXPECT_STREQ(error.what(), "expected a JSON object");
    EXPECT_EQ(error.hint, "expected a JSON object");
    const BrainException& base = error;
    EXPECT_FALSE(base.model.has_value());
    EXPECT_EQ(EngineConnectionError("down", std::nullopt, nullptr).details, Json::object());
}

}  // namespace
}  // namespace orvanta
