#include "models/ollama.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"

namespace orvanta::models::ollama {
namespace {

constexpr std::string_view kChatPath = "/api/chat";
constexpr std::size_t kLoggedLineBytes = 1000;
constexpr std::size_t kQuotedLineBytes = 200;  // of a malformed line, in the fault's message

// The setting as a bound: none when it is 0 or less.
std::size_t answer_limit() {
    const int limit = settings().model_answer_limit;
    return limit > 0 ? static_cast<std::size_t>(limit) : std::numeric_limits<std::size_t>::max();
}

// Base URL and path joined; trailing slashes of the base are dropped so that "http://host:11434/" works too.
std::string join(std::string_view base_url, std::string_view path) {
    while (base_url.ends_with('/')) {
        base_url.remove_suffix(1);
    }
    return std::string(base_url) + std::string(path);
}

std::optional<Json> parse(std::string_view text) { return parse_foreign_json(text); }

// `bytes` as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_text(std::string bytes) {
    const std::string quoted = Json(std::move(bytes)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

// Length of UTF-8 text in characters.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A member as text: strings as they are, other values in their JSON form, none (null) as the empty text.
std::string member_text(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return "";
    }
    return found->is_string() ? found->get<std::string>() : to_line(*found);
}

// Whether a chunk's "error" member is there and not empty (null, false, 0, "", {} and [] are empty).
bool carries_error(const Json& chunk) {
    const auto found = chunk.find("error");
    if (found == chunk.end()) {
        return false;
    }
    const Json& error = *found;
    if (error.is_null()) {
        return false;
    }
    if (error.is_boolean()) {
        return error.get<bool>();
    }
    if (error.is_number()) {
        return error != 0;
    }
    return !error.empty() && !(error.is_string() && error.get_ref<const std::string&>().empty());
}

// A token count of a chunk; 0 when missing or not a number.
std::int64_t count_of(const Json& chunk, std::string_view key) {
    const auto found = chunk.find(key);
    if (found == chunk.end()) {
        return 0;
    }
    if (found->is_number_unsigned()) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(found->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        return value >= 0 && value < 9.2e18 ? static_cast<std::int64_t>(value) : 0;
    }
    return 0;
}

bool is_done(const Json& chunk) {
    const auto found = chunk.find("done");
    return found != chunk.end() && found->is_boolean() && found->get<bool>();
}

// The chunk's `message.content`, or the empty text.
std::string message_content(const Json& chunk) {
    const auto message = chunk.find("message");
    if (message == chunk.end() || !message->is_object()) {
        return "";
    }
    const auto content = message->find("content");
    return content != message->end() && content->is_string() ? content->get<std::string>() : "";
}

http::Request request_to(std::string method, std::string url) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    if (const int seconds = settings().model_read_timeout; seconds > 0) {
        request.read_timeout = std::chrono::seconds(seconds);
    }
    return request;
}

// A plain exchange read whole. A status of 400 or more fails with OllamaError.
asio::awaitable<std::string> exchange(http::Request request) {
    http::Reply reply;
    try {
        reply = co_await http::fetch(std::move(request));
    } catch (const http::Error& e) {
        throw TransportError(fmt::format("Could not reach Ollama: {}", e.what()));
    }
    if (reply.status >= 400) {
        throw OllamaError(fmt::format("Ollama API error {}: {}", reply.status, utf8_text(std::move(reply.body))));
    }
    co_return std::move(reply.body);
}

Json parse_body(std::string body, bool empty_is_object) {
    if (empty_is_object && trim(body).empty()) {
        return Json::object();
    }
    std::optional<Json> value = parse(body);
    if (!value) {
        throw OllamaError(fmt::format("Ollama API returned a body that is not JSON: {}", utf8_text(std::move(body))));
    }
    return std::move(*value);
}

asio::awaitable<Json> send_json(std::string method, std::string base_url, std::string path, Json data) {
    http::Request request = request_to(std::move(method), join(base_url, path));
    request.set_json(data);
    std::string body = co_await exchange(std::move(request));
    co_return parse_body(std::move(body), true);
}

// What is known about a conversation stream when it ends.
struct ChatEnd {
    std::size_t chunks = 0;
    std::size_t chars = 0;
    std::string done_reason;
    bool usage_seen = false;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::optional<std::string> failure;  // the outcome of a failed stream: "transport_error" or "stream_error"
    std::optional<std::string> error;    // its message
};

void report(const std::string& model, const ChatEnd& end) {
    const std::string outcome = end.failure ? *end.failure : end.chunks > 0 ? "ok" : "empty";
    Details details{{"provider", "ollama"}, {"model", model}, {"outcome", outcome}};
    details.set("chunks", end.chunks);
    details.set("chars", end.chars);
    if (!end.done_reason.empty()) {
        details.set("stop_reason", end.done_reason);
    }
    if (end.usage_seen) {
        details.set("input_tokens", end.input_tokens);
        details.set("output_tokens", end.output_tokens);
    }
    if (end.error) {
        details.set("error", *end.error);
    }
    bus::share("Model Response", std::move(details));
    if (end.chunks > 0) {
        bus::share("Local Model Usage", {{"provider", "ollama"},
                                         {"model", model},
                                         {"input_tokens", end.input_tokens},
                                         {"output_tokens", end.output_tokens},
                                         {"cache_read_tokens", 0},
                                         {"cache_write_tokens", 0}});
    }
}

asio::awaitable<void> converse(std::string base_url, std::string model, Json messages, bool json_mode,
                               ChunkSink on_chunk) {
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = std::move(messages);
    if (json_mode) {
        body["format"] = "json";
    }
    // Written once, for the engine and for whoever shows the signal; the value itself goes to the signal, so a long
    // conversation is neither copied nor written again for it.
    auto text = std::make_shared<const std::string>(to_line(body));
    Details shown{{"url", join(base_url, kChatPath)}, {"headers", Json{{"Content-Type", "application/json"}}}};
    shown.set("body", Value(std::move(body), text));  // set, not listed: a list's entries would be copied
    bus::propose("Sending Ollama Request", std::move(shown));
    ChatEnd end;
    const std::size_t limit = answer_limit();
    std::size_t answered_bytes = 0;
    std::exception_ptr failure;
    try {
        Stream replies = co_await stream_text(base_url, std::string(kChatPath), *text);
        while (std::optional<Json> chunk = co_await replies.next()) {
            if (is_done(*chunk)) {
                end.done_reason = member_text(*chunk, "done_reason");
                end.usage_seen = true;
                end.input_tokens = count_of(*chunk, "prompt_eval_count");
                end.output_tokens = count_of(*chunk, "eval_count");
            }
            std::string content = message_content(*chunk);
            if (content.empty()) {
                continue;
            }
            answered_bytes += content.size();
            if (answered_bytes > limit) {
                throw OllamaError(fmt::format("the answer grew past {} bytes", limit));
            }
            ++end.chunks;
            end.chars += characters(content);
            SignalPtr signal = make_signal(Kind::Message, "Ollama stream chunk received", {{"chunk", content}});
            co_await bus::send(std::move(signal));
            on_chunk(std::move(content));
        }
    } catch (const OllamaError& e) {
        end.failure = "stream_error";
        end.error = e.what();
        failure = std::current_exception();
    } catch (const TransportError& e) {
        end.failure = "transport_error";
        end.error = e.what();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();  // a cancellation or a failing handler: reported, then passed on
    }
    report(model, end);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (end.chunks > 0 || end.done_reason.empty() || end.done_reason == "stop") {
        co_return;
    }
    if (end.done_reason == "length") {
        throw OllamaError("ollama response truncated at num_predict before any usable content");
    }
    throw OllamaError(
        fmt::format("ollama response ended with done_reason='{}' before any usable content", end.done_reason));
}

class OllamaAdapter final : public ProviderAdapter {
public:
    asio::awaitable<void> chat(ChatRequest request, ChunkSink on_chunk) override {
        return ollama::chat(std::move(request.base_url), std::move(request.model), std::move(request.messages),
                            std::move(on_chunk));
    }
    asio::awaitable<void> chat_json(ChatRequest request, ChunkSink on_chunk) override {
        return ollama::chat_json(std::move(request.base_url), std::move(request.model), std::move(request.messages),
                                 std::move(on_chunk));
    }
    // The engine has no keys; its models are checked by the local inference engine's `check`.
    asio::awaitable<void> verify_key(std::string base_url, std::string api_key) override { co_return; }
};

}  // namespace

asio::awaitable<bool> is_serving() { return is_serving(settings().ollama_base_url); }

asio::awaitable<bool> is_serving(std::string base_url) {
    bool serving = false;
    try {
        http::Reply reply = co_await http::fetch(request_to("GET", join(base_url, "/")));
        serving = reply.status == 200;
    } catch (const http::Error&) {
        serving = false;
    }
    co_return serving;
}

asio::awaitable<Json> get(std::string base_url, std::string path) {
    std::string body = co_await exchange(request_to("GET", join(base_url, path)));
    co_return parse_body(std::move(body), false);
}

asio::awaitable<Json> post(std::string base_url, std::string path, Json data) {
    return send_json("POST", std::move(base_url), std::move(path), std::move(data));
}

asio::awaitable<Json> del(std::string base_url, std::string path, Json data) {
    return send_json("DELETE", std::move(base_url), std::move(path), std::move(data));
}

asio::awaitable<std::optional<Json>> Stream::next() {
    for (;;) {
        std::optional<std::string> line;
        try {
            line = co_await response_.next_line(answer_limit());
        } catch (const http::Error& e) {
            throw TransportError(e.what());
        }
        if (!line) {
            co_return std::nullopt;
        }
        const std::string_view text = trim(*line);
        if (text.empty()) {
            continue;
        }
        std::optional<Json> chunk = parse(text);
        if (!chunk || !chunk->is_object()) {
            // The answer is broken from here on; what came before may be a fragment, so none of it is an answer.
            logger::warning("Ollama stream line is not a JSON object",
                            {{"line", std::string(text.substr(0, kLoggedLineBytes))}, {"bytes", text.size()}});
            throw OllamaError("malformed stream line: " + utf8_text(std::string(text.substr(0, kQuotedLineBytes))));
        }
        if (carries_error(*chunk)) {
            throw OllamaError(member_text(*chunk, "error"));
        }
        co_return std::move(chunk);
    }
}

asio::awaitable<Stream> stream(std::string base_url, std::string path, Json data) {
    return stream_text(std::move(base_url), std::move(path), to_line(data));
}

asio::awaitable<Stream> stream_text(std::string base_url, std::string path, std::string json_text) {
    http::Request request = request_to("POST", join(base_url, path));
    request.set_json_text(std::move(json_text));
    std::optional<http::Response> response;
    std::string body;
    try {
        response.emplace(co_await http::open(std::move(request)));
        if (response->status() >= 400) {
            body = co_await response->read_all();
        }
    } catch (const http::Error& e) {
        throw TransportError(e.what());
    }
    if (response->status() >= 400) {
        throw OllamaError(fmt::format("HTTP {}: {}", response->status(), utf8_text(std::move(body))));
    }
    co_return Stream(std::move(*response));
}

asio::awaitable<void> chat(std::string base_url, std::string model, Json messages, ChunkSink on_chunk) {
    return converse(std::move(base_url), std::move(model), std::move(messages), false, std::move(on_chunk));
}

asio::awaitable<void> chat_json(std::string base_url, std::string model, Json messages, ChunkSink on_chunk) {
    return converse(std::move(base_url), std::move(model), std::move(messages), true, std::move(on_chunk));
}

std::shared_ptr<ProviderAdapter> make_adapter() { return std::make_shared<OllamaAdapter>(); }

}  // namespace orvanta::models::ollama
