#include "models/gateway.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "models/actions.hpp"
#include "models/adapter.hpp"
#include "models/conversation.hpp"
#include "runtime/errors.hpp"
#include "runtime/json_scan.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::models {
namespace {

constexpr const char* kEmptyCompletion = "model returned an empty completion";
constexpr const char* kNoJsonObject = "No JSON object found in model response";
constexpr const char* kMalformedJson = "Model response contains malformed JSON";

Json provider_json(const Model& model) { return model.provider ? Json(*model.provider) : Json(nullptr); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

ChatRequest request_for(const Model& model, Json messages) {
    return ChatRequest{.base_url = model.url.value_or(""),
                       .api_key = model.api_key.value_or(""),
                       .model = model.name,
                       .messages = std::move(messages),
                       .tools = std::nullopt,
                       .tool_choice = std::nullopt};
}

// Streams the reply through the adapter of `kind` and turns the adapters'
// errors into the gateway's.
asio::awaitable<void> converse(Model model, AdapterKind kind, Purpose purpose, ChatRequest request, ChunkSink sink) {
    const std::shared_ptr<ProviderAdapter> adapter = adapter_for(kind);
    try {
        if (purpose == Purpose::chat) {
            co_await adapter->chat(std::move(request), std::move(sink));
        } else {
            co_await adapter->chat_json(std::move(request), std::move(sink));
        }
    } catch (const OllamaError& e) {
        throw EngineConnectionError(fmt::format("Model service returned an error: {}", e.what()), model);
    } catch (const TransportError& e) {
        throw EngineConnectionError(fmt::format("Could not reach model service: {}", e.what()), model);
    } catch (const ServiceError& e) {
        throw EngineConnectionError(fmt::format("Model service returned an error: {}", e.what()), model);
    }
}

// Collects a streamed JSON reply until it is complete; later chunks are dropped.
// Without a predicate the reply is complete once, leading white space aside,
// it begins with a whole JSON object. Such an object ends at the first brace
// outside strings that closes the opening one, so the text is scanned once and
// parsed once, there; if it does not parse there, no later text can complete it.
class JsonReply {
public:
    explicit JsonReply(Done done) : done_(std::move(done)) {}

    void add(const std::string& chunk) {
        if (state_ == State::complete) {
            return;
        }
        text_ += chunk;
        if (done_) {
            if (done_(text_)) {
                state_ = State::complete;
            }
            return;
        }
        scan();
    }

    const std::string& text() const { return text_; }

private:
    enum class State { leading, object, complete, never };

    void scan() {
        for (; scanned_ < text_.size() && (state_ == State::leading || state_ == State::object); ++scanned_) {
            const char c = text_[scanned_];
            if (state_ == State::leading) {
                if (c == '{') {
                    state_ = State::object;
                    start_ = scanned_;
                    depth_ = 1;
                } else if (!is_space(c)) {
                    state_ = State::never;
                }
                continue;
            }
            const JsonScanner::Byte kind = scanner_.next(c);
            if (kind == JsonScanner::Byte::open && c == '{') {
                ++depth_;
            } else if (kind == JsonScanner::Byte::close && c == '}' && --depth_ == 0) {
                const std::string_view candidate = std::string_view(text_).substr(start_, scanned_ + 1 - start_);
                state_ = Json::accept(candidate) ? State::complete : State::never;
            }
        }
    }

    Done done_;
    std::string text_;
    State state_ = State::leading;
    std::size_t scanned_ = 0;
    std::size_t start_ = 0;
    std::size_t depth_ = 0;
    JsonScanner scanner_;
};

// Decodes in place every text value that holds a JSON object or array, and
// walks what it decodes, so nested levels of stringified JSON unwrap. Iterative,
// so no depth of nesting in a reply can exhaust the stack.
void unwrap_strings(Json& root) {
    std::vector<Json*> pending{&root};
    while (!pending.empty()) {
        Json* node = pending.back();
        pending.pop_back();
        if (node->is_string()) {
            const std::string_view text = trim(node->get_ref<const std::string&>());
            if (!text.starts_with('{') && !text.starts_with('[')) {
                continue;
            }
            std::optional<Json> decoded = parse_foreign_json(text);
            if (!decoded || !decoded->is_structured()) {
                continue;
            }
            *node = std::move(*decoded);
            pending.push_back(node);
        } else if (node->is_structured()) {
            for (Json& child : *node) {
                pending.push_back(&child);
            }
        }
    }
}

}  // namespace

asio::awaitable<std::string> chat(Model model, std::vector<Prompt> prompts, std::string question, bool allow_empty) {
    Json messages = build_conversation(std::move(prompts), std::move(question));
    if (logger::debugging()) {  // a copy of the whole conversation
        logger::debug("models.chat",
                      {{"model", model.name}, {"provider", provider_json(model)}, {"messages", messages}});
    }
    const AdapterKind kind = adapter_kind(model);
    ChatRequest request = request_for(model, prepare_conversation(std::move(messages), kind, Purpose::chat));
    std::string reply;
    ChunkSink sink = [&reply](std::string chunk) { reply += chunk; };
    co_await converse(model, kind, Purpose::chat, std::move(request), std::move(sink));
    std::string text = strip_tag(reply, "think");
    if (text.empty() && !allow_empty) {
        throw ModelError(kEmptyCompletion, "");
    }
    co_return text;
}

asio::awaitable<std::optional<Json>> tool(Model model, std::vector<Prompt> prompts, std::string question, Action action,
                                          Done done) {
    Json messages = build_conversation(std::move(prompts), question + "\n\n" + output(action));
    if (logger::debugging()) {
        logger::debug("models.tool", {{"model", model.name},
                                      {"provider", provider_json(model)},
                                      {"messages", messages},
                                      {"action", action.name},
                                      {"done", static_cast<bool>(done)}});
    }
    ToolDeclaration declaration = translation(model.provider.value_or(""), action, model.name);
    const AdapterKind kind = adapter_kind(model);
    ChatRequest request = request_for(model, prepare_conversation(std::move(messages), kind, Purpose::tool));
    // The local engine and xAI get their JSON mode and rely on the output specification alone.
    if (kind == AdapterKind::anthropic || kind == AdapterKind::gemini || kind == AdapterKind::openai) {
        request.tools = std::move(declaration.tools);
        request.tool_choice = std::move(declaration.tool_choice);
    }
    JsonReply reply(std::move(done));
    ChunkSink sink = [&reply](std::string chunk) { reply.add(chunk); };
    co_await converse(model, kind, Purpose::tool, std::move(request), std::move(sink));
    Json object = extract_json(strip_tag(reply.text(), "think"));
    if (object.empty()) {
        co_return std::nullopt;
    }
    co_return object;
}

Json extract_json(std::string_view text) {
    logger::debug("models.extract_json", {{"raw", std::string(text)}});
    const std::optional<std::string> block = extract_braces(text);
    if (!block) {
        throw ModelError(kNoJsonObject, std::string(text));
    }
    std::optional<Json> value = parse_foreign_json(*block);
    if (!value || !value->is_object()) {
        throw ModelError(kMalformedJson, std::string(text));
    }
    unwrap_strings(*value);
    return std::move(*value);
}

bool is_local(const Model& model) {
    logger::info("models.is_local", {{"model", model.name}, {"provider", provider_json(model)}});
    return !model.provider.has_value();
}

asio::awaitable<void> verify_key(Model model) {
    if (!model.provider) {
        co_return;  // the local engine's models are checked by the engine itself
    }
    const std::string provider = lower(*model.provider);
    std::optional<AdapterKind> kind = provider_kind(provider);
    // Any other name is an OpenAI-compatible service (a local llama.cpp server, LM Studio, a gateway), which
    // conversations reach at the model's own URL; its key is tested there too.
    if (!kind && !model.url.value_or("").empty()) {
        kind = AdapterKind::openai;
    }
    if (!kind) {
        throw ModelError(
            fmt::format("Unknown provider: '{}' (give the URL of its OpenAI-compatible service)", provider));
    }
    const std::shared_ptr<ProviderAdapter> adapter = adapter_for(*kind);
    std::string url = model.url.value_or("");
    std::string key = model.api_key.value_or("");
    try {
        co_await adapter->verify_key(std::move(url), std::move(key));
    } catch (const ServiceError& e) {
        throw ModelError(fmt::format("Model service returned an error: {}", e.what()));
    }
}

}  // namespace orvanta::models
