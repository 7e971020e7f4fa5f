#include "models/gateway.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <map>

#include "models/actions.hpp"
#include "models/adapter.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "support/run_coro.hpp"

namespace orvanta::models {
namespace {

using orvanta::testing::run_coro;

constexpr std::array<AdapterKind, 5> kKinds{AdapterKind::ollama, AdapterKind::anthropic, AdapterKind::openai,
                                            AdapterKind::gemini, AdapterKind::xai};

// Plays a scripted reply: each chunk after a turn of the loop, then the failure, if any.
class FakeAdapter final : public ProviderAdapter {
public:
    struct Call {
        std::string method;
        ChatRequest request;
    };

    std::vector<std::string> chunks;
    std::exception_ptr failure;
    std::vector<Call> calls;
    std::vector<std::pair<std::string, std::string>> key_checks;
    bool read_to_end = false;

    asio::awaitable<void> chat(ChatRequest request, ChunkSink on_chunk) override {
        return play("chat", std::move(request), std::move(on_chunk));
    }
    asio::awaitable<void> chat_json(ChatRequest request, ChunkSink on_chunk) override {
        return play("chat_json", std::move(request), std::move(on_chunk));
    }
    asio::awaitable<void> verify_key(std::string base_url, std::string api_key) override {
        key_checks.emplace_back(std::move(base_url), std::move(api_key));
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }

private:
    asio::awaitable<void> play(std::string method, ChatRequest request, ChunkSink on_chunk) {
        calls.push_back(Call{.method = std::move(method), .request = std::move(request)});
        for (const std::string& chunk : chunks) {
            const auto executor = co_await asio::this_coro::executor;
            co_await asio::post(executor, asio::use_awaitable);
            on_chunk(chunk);
        }
        read_to_end = true;
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
};

Model local_model() {
    return Model{.name = "llama3", .provider = std::nullopt, .api_key = std::nullopt, .url = "http://127.0.0.1:11434"};
}

Model cloud_model(std::string provider) {
    return Model{.name = "m1", .provider = std::move(provider), .api_key = "sk-test-key", .url = "http://127.0.0.1:9"};
}

Action lesson() {
    return Action{.name = "lecturing",
                  .type = "object",
                  .description = "Write the lesson.",
                  .fields = {Action{.name = "intention", .type = "string", .required = true}}};
}

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const AdapterKind kind : kKinds) {
            fakes_[kind] = std::make_shared<FakeAdapter>();
            previous_[kind] = install_adapter(kind, fakes_[kind]);
        }
    }
    void TearDown() override {
        for (const AdapterKind kind : kKinds) {
            install_adapter(kind, previous_[kind]);
        }
    }

    FakeAdapter& fake(AdapterKind kind) { return *fakes_[kind]; }

    // Every adapter answers with the same script.
    void script(std::vector<std::string> chunks, std::exception_ptr failure = nullptr) {
        for (const AdapterKind kind : kKinds) {
            fakes_[kind]->chunks = chunks;
            fakes_[kind]->failure = failure;
        }
    }

    std::string chat_reply(Model model, bool allow_empty = false) {
        return run_coro(io, chat(std::move(model), {}, "Hello?", allow_empty));
    }
    std::optional<Json> tool_reply(Model model, Done done = {}) {
        return run_coro(io, tool(std::move(model), {}, "Decide.", lesson(), std::move(done)));
    }

    asio::io_context io;

private:
    std::map<AdapterKind, std::shared_ptr<FakeAdapter>> fakes_;
    std::map<AdapterKind, std::shared_ptr<ProviderAdapter>> previous_;
};

// --- chat ------------------------------------------------------------------------------------------------------

struct ChatCase {
    const char* name;
    std::vector<std::string> chunks;
    bool allow_empty;
    std::optional<std::string> reply;  // none: fails with the empty-completion error
};

class ChatReplies : public GatewayTest, public ::testing::WithParamInterface<ChatCase> {};

TEST_P(ChatReplies, JoinsChunksAndRemovesReasoning) {
    const ChatCase& c = GetParam();
    script(c.chunks);
    if (c.reply) {
        EXPECT_EQ(chat_reply(local_model(), c.allow_empty), *c.reply);
        return;
    }
    try {
        chat_reply(local_model(), c.allow_empty);
        FAIL() << "no error";
    } catch (const ModelError& e) {
        EXPECT_STREQ(e.what(), "model returned an empty completion");
        EXPECT_EQ(e.raw, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatReplies,
    ::testing::Values(ChatCase{"joined_and_trimmed", {"  Hel", "lo, ", "Ada\n"}, false, "Hello, Ada"},
                      ChatCase{"think_spans_removed_across_lines",
                               {"<think>a\nb</think>Hi <thi", "nk>c</think>there"},
                               false,
                               "Hi there"},
                      ChatCase{"unclosed_think_kept", {"<think>still thinking"}, false, "<think>still thinking"},
                      ChatCase{"only_a_think_section", {"<think>hmm</think>", "  \n"}, false, std::nullopt},
                      ChatCase{"empty_stream", {}, false, std::nullopt},
                      ChatCase{"white_space_only", {" ", "\n\t"}, false, std::nullopt},
                      ChatCase{"empty_allowed", {"<think>x</think>"}, true, ""}),
    [](const auto& info) { return info.param.name; });

// --- tool ------------------------------------------------------------------------------------------------------

struct ToolCase {
    const char* name;
    std::vector<std::string> chunks;
    const char* object;  // expected one-line JSON, or null for absent
    const char* error;   // expected ModelError
    const char* raw;     // its raw text: the reply without reasoning
};

class ToolReplies : public GatewayTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolReplies, EndsInAnObjectOrTheRightError) {
    const ToolCase& c = GetParam();
    script(c.chunks);
    if (c.error == nullptr) {
        const std::optional<Json> object = tool_reply(local_model());
        if (c.object == nullptr) {
            EXPECT_FALSE(object.has_value()) << to_line(*object);
        } else {
            ASSERT_TRUE(object.has_value());
            EXPECT_EQ(to_line(*object), c.object);
        }
        return;
    }
    try {
        tool_reply(local_model());
        FAIL() << "no error";
    } catch (const ModelError& e) {
        EXPECT_STREQ(e.what(), c.error);
        EXPECT_EQ(e.raw, c.raw);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolReplies,
    ::testing::Values(
        ToolCase{
            "object_in_pieces", {"{\"inten", "tion\": \"rest\"", "}"}, R"({"intention": "rest"})", nullptr, nullptr},
        ToolCase{"empty_object_is_absent", {"{}"}, nullptr, nullptr, nullptr},
        ToolCase{"prose_around_the_object",
                 {"Sure! Here: {\"a\": 1} Hope this helps {\"b\": 2}"},
                 R"({"a": 1})",
                 nullptr,
                 nullptr},
        ToolCase{"array_yields_its_first_object", {"[{\"a\": 1}, {\"b\": 2}]"}, R"({"a": 1})", nullptr, nullptr},
        ToolCase{"reasoning_with_braces_is_removed",
                 {"<think>maybe {\"a\": 0}</think>", "{\"a\": 2}"},
                 R"({"a": 2})",
                 nullptr,
                 nullptr},
        ToolCase{"braces_inside_strings_do_not_count", {"{\"a\": \"}{\"}"}, R"({"a": "}{"})", nullptr, nullptr},
        ToolCase{"broken_object_then_a_good_one", {"{\"a\": tru}", " {\"b\": 1}"}, R"({"b": 1})", nullptr, nullptr},
        ToolCase{"stringified_object_is_decoded",
                 {R"({"decision": "{\"tools.write\": {\"text\": \"hi\", \"rest\": false}}"})"},
                 R"({"decision": {"tools.write": {"text": "hi", "rest": false}}})",
                 nullptr,
                 nullptr},
        ToolCase{"several_levels_unwrap",
                 {R"({"a": " {\"b\": \"[1, {\\\"c\\\": \\\"[]\\\"}]\"} "})"},
                 R"({"a": {"b": [1, {"c": []}]}})",
                 nullptr,
                 nullptr},
        ToolCase{"stringified_items_of_an_array",
                 {R"({"list": ["{\"x\": 1}", "plain", "[true]"]})"},
                 R"({"list": [{"x": 1}, "plain", [true]]})",
                 nullptr,
                 nullptr},
        ToolCase{"scalars_in_text_stay_text",
                 {R"({"n": "42", "t": "true", "z": "null", "s": "\"q\""})"},
                 R"({"n": "42", "t": "true", "z": "null", "s": "\"q\""})",
                 nullptr,
                 nullptr},
        ToolCase{"undecodable_brace_text_is_left_alone",
                 {R"({"t": "{not json", "u": "[1, 2] and more"})"},
                 R"({"t": "{not json", "u": "[1, 2] and more"})",
                 nullptr,
                 nullptr},
        ToolCase{"keys_are_not_decoded", {R"({"{\"k\": 1}": 2})"}, R"({"{\"k\": 1}": 2})", nullptr, nullptr},
        ToolCase{"prose_only",
                 {" I would rather not answer.\n"},
                 nullptr,
                 "No JSON object found in model response",
                 "I would rather not answer."},
        ToolCase{"empty_reply", {}, nullptr, "No JSON object found in model response", ""},
        ToolCase{
            "only_reasoning", {"<think>{\"a\": 1}</think>"}, nullptr, "No JSON object found in model response", ""},
        ToolCase{"trailing_comma", {"{\"a\": 1,}"}, nullptr, "No JSON object found in model response", "{\"a\": 1,}"},
        ToolCase{"unterminated_object", {"{\"a\": {\"b\": 1}"}, R"({"b": 1})", nullptr, nullptr},
        ToolCase{"array_of_scalars", {"[1, 2, 3]"}, nullptr, "No JSON object found in model response", "[1, 2, 3]"}),
    [](const auto& info) { return info.param.name; });

// Nesting beyond the limit for foreign JSON is refused before a value that deep could be copied or compared.
TEST_F(GatewayTest, ReplyNestedBeyondTheLimitIsMalformed) {
    const std::string nested = std::string(200000, '[') + std::string(200000, ']');
    script({"{\"b\": " + nested + "}"});
    EXPECT_THROW(tool_reply(local_model()), ModelError);
}

TEST_F(GatewayTest, StringifiedJsonNestedBeyondTheLimitStaysText) {
    const std::string nested = std::string(200000, '[') + std::string(200000, ']');
    const std::string within = std::string(kMaxForeignJsonDepth - 1, '[') + std::string(kMaxForeignJsonDepth - 1, ']');
    script({"{\"a\": \"" + nested + "\", \"b\": \"" + within + "\"}"});
    const std::optional<Json> object = tool_reply(local_model());
    ASSERT_TRUE(object.has_value());
    EXPECT_TRUE((*object)["a"].is_string());
    EXPECT_TRUE((*object)["b"].is_array());
}

TEST_F(GatewayTest, ChunksAfterACompleteReplyAreReadButDropped) {
    // Read on, the closing tag would hide the first object and leave the second.
    script({"<think>{\"a\": ", "1}", "</think>", "{\"b\": 2}"});
    int asked = 0;
    const std::optional<Json> object = tool_reply(local_model(), [&asked](std::string_view text) {
        ++asked;
        return text.find('}') != std::string_view::npos;
    });
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(to_line(*object), R"({"a": 1})");
    EXPECT_EQ(asked, 2);  // not asked again once complete
    EXPECT_TRUE(fake(AdapterKind::ollama).read_to_end);
}

TEST_F(GatewayTest, PredicateThatNeverCompletesGetsTheWholeReply) {
    script({"{\"a\"", ": 1}"});
    const std::optional<Json> object = tool_reply(local_model(), [](std::string_view) { return false; });
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(to_line(*object), R"({"a": 1})");
}

TEST(ExtractJson, ReadsTheFirstObjectOfAnArray) {
    EXPECT_EQ(to_line(extract_json(R"([{"a": 1}, {"b": 2}])")), R"({"a": 1})");
    try {
        extract_json("no braces here");
        FAIL() << "no error";
    } catch (const ModelError& e) {
        EXPECT_STREQ(e.what(), "No JSON object found in model response");
        EXPECT_EQ(e.raw, "no braces here");
    }
}

// --- adapter failures ------------------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<std::string> chunks_before;
    std::exception_ptr failure;
    const char* message;
};

class AdapterFailures : public GatewayTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AdapterFailures, BecomeEngineConnectionErrorsNamingTheModel) {
    const FailureCase& c = GetParam();
    script(c.chunks_before, c.failure);
    for (const bool structured : {false, true}) {
        SCOPED_TRACE(structured ? "tool" : "chat");
        try {
            if (structured) {
                tool_reply(cloud_model("anthropic"));
            } else {
                chat_reply(cloud_model("anthropic"));
            }
            FAIL() << "no error";
        } catch (const EngineConnectionError& e) {
            EXPECT_STREQ(e.what(), c.message);
            ASSERT_TRUE(e.model.has_value());
            EXPECT_EQ(e.model->name, "m1");
            EXPECT_TRUE(e.details.is_object() && e.details.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterFailures,
    ::testing::Values(FailureCase{"engine_error",
                                  {},
                                  std::make_exception_ptr(OllamaError("model not found")),
                                  "Model service returned an error: model not found"},
                      FailureCase{"service_error",
                                  {},
                                  std::make_exception_ptr(ServiceError("Anthropic HTTP 529: overloaded")),
                                  "Model service returned an error: Anthropic HTTP 529: overloaded"},
                      FailureCase{"transport_error",
                                  {},
                                  std::make_exception_ptr(TransportError("Connection refused")),
                                  "Could not reach model service: Connection refused"},
                      FailureCase{"stream_breaks_after_chunks",
                                  {"{\"intention\": ", "\"re"},
                                  std::make_exception_ptr(TransportError("Connection reset by peer")),
                                  "Could not reach model service: Connection reset by peer"},
                      FailureCase{"error_after_a_complete_object",
                                  {"{\"intention\": \"rest\"}"},
                                  std::make_exception_ptr(ServiceError("Anthropic stream error: Overloaded")),
                                  "Model service returned an error: Anthropic stream error: Overloaded"}),
    [](const auto& info) { return info.param.name; });

TEST_F(GatewayTest, CancellationIsNotMistakenForAnOutage) {
    script({"partial"}, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    try {
        chat_reply(local_model());
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

// --- routing and requests --------------------------------------------------------------------------------------

struct RouteCase {
    const char* name;
    std::optional<std::string> provider;
    AdapterKind adapter;
    bool tools;  // whether `tool` forces a function call
};

class Routing : public GatewayTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, PicksTheAdapterByProviderAsStored) {
    const RouteCase& c = GetParam();
    const Model model = c.provider ? cloud_model(*c.provider) : local_model();
    script({"{\"intention\": \"rest\"}"});
    chat_reply(model);
    tool_reply(model);

    const std::vector<FakeAdapter::Call>& calls = fake(c.adapter).calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "chat");
    EXPECT_EQ(calls[1].method, "chat_json");
    EXPECT_FALSE(calls[0].request.tools.has_value());
    EXPECT_EQ(calls[1].request.tools.has_value(), c.tools);
    EXPECT_EQ(calls[1].request.tool_choice.has_value(), c.tools);
    if (c.tools) {
        const ToolDeclaration expected = translation(*c.provider, lesson(), model.name);
        EXPECT_EQ(to_line(*calls[1].request.tools), to_line(*expected.tools));
        EXPECT_EQ(to_line(*calls[1].request.tool_choice), to_line(*expected.tool_choice));
    }
    for (const FakeAdapter::Call& call : calls) {
        EXPECT_EQ(call.request.base_url, *model.url);
        EXPECT_EQ(call.request.api_key, model.api_key.value_or(""));
        EXPECT_EQ(call.request.model, model.name);
    }
    for (const AdapterKind other : kKinds) {
        if (other != c.adapter) {
            EXPECT_TRUE(fake(other).calls.empty()) << adapter_name(other);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Routing,
                         ::testing::Values(RouteCase{"local", std::nullopt, AdapterKind::ollama, false},
                                           RouteCase{"anthropic", "anthropic", AdapterKind::anthropic, true},
                                           RouteCase{"openai", "openai", AdapterKind::openai, true},
                                           RouteCase{"gemini", "gemini", AdapterKind::gemini, true},
                                           RouteCase{"xai", "xai", AdapterKind::xai, false},
                                           RouteCase{"compatible_service", "mistral", AdapterKind::openai, false},
                                           RouteCase{"upper_case_name", "Anthropic", AdapterKind::openai, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GatewayTest, ChatSendsThePreparedConversationEndingInTheQuestion) {
    script({"ok"});
    const std::vector<Prompt> prompts{Prompt{.role = "system", .content = "You are Ada.", .cache_point = true},
                                      Prompt{.role = "user", .content = "", .cache_point = false}};
    run_coro(io, chat(cloud_model("anthropic"), prompts, "How are you?"));
    const FakeAdapter::Call& call = fake(AdapterKind::anthropic).calls.at(0);
    EXPECT_EQ(to_line(call.request.messages),
              R"([{"role": "system", "content": "You are Ada.", "cache_control": "ephemeral"}, )"
              R"({"role": "user", "content": "How are you?"}])");
    EXPECT_TRUE(prompts[0].cache_point);
}

TEST_F(GatewayTest, ToolAppendsTheOutputSpecificationAndLogsTheCall) {
    std::vector<logger::LogMessage> logged;
    logger::default_media([&logged](const logger::LogMessage& m) { logged.push_back(m); });
    script({"{\"intention\": \"rest\"}"});
    const std::optional<Json> object = tool_reply(local_model());
    logger::default_media({});

    ASSERT_TRUE(object.has_value());
    const Json& messages = fake(AdapterKind::ollama).calls.at(0).request.messages;
    EXPECT_EQ(messages.back()["content"], "Decide.\n\n" + output(lesson()));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].title, "models.tool");
    EXPECT_EQ(logged[0].level, logger::Level::debug);
    EXPECT_EQ(to_line(logged[0].context.storage()),
              to_line(Json{{"model", "llama3"},
                           {"provider", nullptr},
                           {"messages", Json::array({{{"role", "user"}, {"content", messages.back()["content"]}}})},
                           {"action", "lecturing"},
                           {"done", false}}));
}

TEST(IsLocal, OnlyAModelWithoutProvider) {
    EXPECT_TRUE(is_local(local_model()));
    EXPECT_FALSE(is_local(cloud_model("openai")));
    EXPECT_FALSE(is_local(cloud_model("")));
}

// --- verify_key ------------------------------------------------------------------------------------------------

struct KeyCase {
    const char* name;
    std::optional<std::string> provider;
    std::optional<AdapterKind> adapter;  // the adapter asked, if any
    std::exception_ptr failure;
    const char* error;  // expected ModelError, or null
    bool without_url = false;
};

class VerifyKey : public GatewayTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(VerifyKey, TestsTheKeyAtTheLowerCasedProvider) {
    const KeyCase& c = GetParam();
    script({}, c.failure);
    Model model = c.provider ? cloud_model(*c.provider) : local_model();
    if (c.without_url) {
        model.url.reset();
    }
    try {
        run_coro(io, verify_key(model));
        EXPECT_EQ(c.error, nullptr);
    } catch (const ModelError& e) {
        ASSERT_NE(c.error, nullptr);
        EXPECT_STREQ(e.what(), c.error);
    }
    for (const AdapterKind kind : kKinds) {
        const auto& checks = fake(kind).key_checks;
        if (c.adapter == kind) {
            ASSERT_EQ(checks.size(), 1u);
            EXPECT_EQ(checks[0], (std::pair<std::string, std::string>{"http://127.0.0.1:9", "sk-test-key"}));
        } else {
            EXPECT_TRUE(checks.empty()) << adapter_name(kind);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyKey,
    ::testing::Values(KeyCase{"local_model_makes_no_request", std::nullopt, std::nullopt, nullptr, nullptr},
                      KeyCase{"openai", "openai", AdapterKind::openai, nullptr, nullptr},
                      KeyCase{"upper_case_anthropic", "Anthropic", AdapterKind::anthropic, nullptr, nullptr},
                      KeyCase{"xai", "XAI", AdapterKind::xai, nullptr, nullptr},
                      KeyCase{"gemini", "gemini", AdapterKind::gemini, nullptr, nullptr},
                      KeyCase{"compatible_service_at_its_url", "LMStudio", AdapterKind::openai, nullptr, nullptr},
                      KeyCase{"unknown_provider_without_url", "Mistral", std::nullopt, nullptr,
                              "Unknown provider: 'mistral' (give the URL of its OpenAI-compatible service)", true},
                      KeyCase{"rejected_key", "anthropic", AdapterKind::anthropic,
                              std::make_exception_ptr(ServiceError("Anthropic HTTP 401: invalid x-api-key")),
                              "Model service returned an error: Anthropic HTTP 401: invalid x-api-key"},
                      KeyCase{"unreachable", "openai", AdapterKind::openai,
                              std::make_exception_ptr(TransportError("Could not resolve host")),
                              "Model service returned an error: Could not resolve host"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta::models
