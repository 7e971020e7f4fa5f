#include "support/ollama_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

namespace orvanta::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using Step = OllamaReply::Step;

constexpr std::size_t kFlushBytes = 64 * 1024;
constexpr const char* kCreatedAt = "2024-05-01T10:00:00.000000Z";
constexpr const char* kDigest = "sha256:6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa";
constexpr std::int64_t kModelSize = 4661211808;

// The engine lists a name given without a tag under the tag "latest".
std::string with_tag(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return last.find(':') == std::string_view::npos ? std::string(name) + ":latest" : std::string(name);
}

bool same_model(std::string_view a, std::string_view b) { return with_tag(a) == with_tag(b); }

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whether any text value in `value` (or `raw` when the body is not JSON) contains `needle`.
bool contains_text(const json& value, const std::string& raw, const std::string& needle) {
    if (value.is_discarded()) {
        return raw.find(needle) != std::string::npos;
    }
    std::vector<const json*> pending{&value};
    while (!pending.empty()) {
        const json* node = pending.back();
        pending.pop_back();
        if (node->is_string() && node->get_ref<const std::string&>().find(needle) != std::string::npos) {
            return true;
        }
        if (node->is_structured()) {
            for (const json& child : *node) {
                pending.push_back(&child);
            }
        }
    }
    return false;
}

std::string string_member(const json& body, const char* key) {
    if (!body.is_object()) {
        return "";
    }
    const auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

enum class Endpoint { chat, generate, other };

// Everything one answer needs, decided under the lock and then sent without it.
struct Plan {
    OllamaReply reply;
    Endpoint endpoint = Endpoint::other;
    std::string model;
    bool single_object = false;  // the request said "stream": false
};

std::string step_line(const Step& step, const Plan& plan) {
    json chunk;
    switch (step.kind) {
        case Step::Kind::content:
            if (plan.endpoint == Endpoint::chat) {
                chunk = {{"model", plan.model},
                         {"created_at", kCreatedAt},
                         {"message", {{"role", "assistant"}, {"content", step.text}}},
                         {"done", false}};
            } else if (plan.endpoint == Endpoint::generate) {
                chunk = {{"model", plan.model}, {"created_at", kCreatedAt}, {"response", step.text}, {"done", false}};
            } else {
                chunk = {{"status", step.text}};
            }
            break;
        case Step::Kind::done:
            if (plan.endpoint == Endpoint::other) {
                chunk = {{"status", "success"}};
                break;
            }
            chunk = {{"model", plan.model}, {"created_at", kCreatedAt}};
            if (plan.endpoint == Endpoint::chat) {
                chunk["message"] = {{"role", "assistant"}, {"content", ""}};
            } else {
                chunk["response"] = "";
            }
            chunk["done_reason"] = step.text;
            chunk["done"] = true;
            chunk["total_duration"] = 5043500667LL;
            chunk["load_duration"] = 5025959LL;
            chunk["prompt_eval_count"] = step.prompt_eval_count;
            chunk["prompt_eval_duration"] = 325953000LL;
            chunk["eval_count"] = step.eval_count;
            chunk["eval_duration"] = 4709213000LL;
            break;
        case Step::Kind::error:
            chunk = {{"error", step.text}};
            break;
        case Step::Kind::line:
            return step.text + "\n";
        default:
            return "";
    }
    return dump(chunk) + "\n";
}

std::string head_text(int status, const std::string& content_type, std::optional<std::size_t> length) {
    bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(status), 11};
    response.set(bhttp::field::content_type, content_type);
    response.set(bhttp::field::date, "Wed, 01 May 2024 10:00:00 GMT");
    if (length) {
        response.content_length(*length);
    } else {
        response.chunked(true);
    }
    std::ostringstream text;
    text << response.base();
    return text.str();
}

enum class Ending { kept, closed_by_us, client_gone };

asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> write_all(tcp::socket* socket, std::string data) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

void close_now(tcp::socket* socket) {
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
}

// One chunk of a chunked body.
std::string chunk_frame(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// A reply sent as one response: a whole answer, or a stream collapsed into one JSON object for "stream": false.
asio::awaitable<Ending> send_whole(tcp::socket* socket, const Plan* plan, bool head_only) {
    const OllamaReply& reply = plan->reply;
    std::string content;
    std::optional<Step> done;
    std::optional<std::string> error;
    for (const Step& step : reply.steps) {
        for (std::size_t round = 0; round < step.times && !error; ++round) {
            switch (step.kind) {
                case Step::Kind::content:
                    content += step.text;
                    break;
                case Step::Kind::done:
                    done = step;
                    break;
                case Step::Kind::error:
                    error = step.text;
                    break;
                case Step::Kind::line:
                    break;
                case Step::Kind::delay:
                    co_await sleep_for(step.wait);
                    break;
                case Step::Kind::cut:
                    close_now(socket);
                    co_return Ending::closed_by_us;
                case Step::Kind::stall:
                    co_await wait_forever();
                    co_return Ending::closed_by_us;
            }
        }
    }
    int status = reply.status;
    std::string type = reply.content_type;
    std::string body = reply.body;
    if (!reply.is_whole) {
        type = "application/json; charset=utf-8";
        if (error) {
            status = 500;
            body = dump(json{{"error", *error}});
        } else {
            Step last = done.value_or(Step{.kind = Step::Kind::done, .text = "stop"});
            json object = json::parse(step_line(last, *plan));
            if (plan->endpoint == Endpoint::chat) {
                object["message"]["content"] = content;
            } else {
                object["response"] = content;
            }
            if (!done) {
                object["done"] = false;
                object.erase("done_reason");
            }
            body = dump(object);
        }
    }
    const bool sent = co_await write_all(socket, head_text(status, type, body.size()) + (head_only ? "" : body));
    co_return sent ? Ending::kept : Ending::client_gone;
}

// A streamed reply: lines gathered into chunks of up to kFlushBytes, sent at once up to the next delay.
asio::awaitable<Ending> send_stream(tcp::socket* socket, const Plan* plan) {
    const OllamaReply& reply = plan->reply;
    if (!co_await write_all(socket, head_text(reply.status, reply.content_type, std::nullopt))) {
        co_return Ending::client_gone;
    }
    std::string pending;
    for (const Step& step : reply.steps) {
        const std::string line = step_line(step, *plan);
        for (std::size_t round = 0; round < step.times; ++round) {
            if (!line.empty()) {
                pending += line;
                if (pending.size() < kFlushBytes) {
                    continue;
                }
            }
            if (!pending.empty() && !co_await write_all(socket, chunk_frame(std::exchange(pending, {})))) {
                co_return Ending::client_gone;
            }
            if (step.kind == Step::Kind::delay) {
                co_await sleep_for(step.wait);
            } else if (step.kind == Step::Kind::cut) {
                close_now(socket);
                co_return Ending::closed_by_us;
            } else if (step.kind == Step::Kind::stall) {
                co_await wait_forever();
                co_return Ending::closed_by_us;
            }
        }
    }
    if (!pending.empty()) {
        pending = chunk_frame(pending);
    }
    const bool ended = co_await write_all(socket, pending + "0\r\n\r\n");
    co_return ended ? Ending::kept : Ending::client_gone;
}

asio::awaitable<Ending> send_plan(tcp::socket* socket, const Plan* plan, bool head_only) {
    if (plan->reply.is_whole || plan->single_object || head_only) {
        co_return co_await send_whole(socket, plan, head_only);
    }
    co_return co_await send_stream(socket, plan);
}

// Reads while an answer is being sent, to notice the client closing. True when the client closed or reset the
// connection.
asio::awaitable<bool> watch(tcp::socket* socket, beast::flat_buffer* buffer) {
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(buffer->prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return ec != asio::error::operation_aborted;
        }
        buffer->commit(n);
    }
}

json reply_json(const OllamaReply& reply) {
    if (reply.is_whole && reply.steps.empty()) {
        return {{"status", reply.status}, {"body", reply.body}, {"content_type", reply.content_type}};
    }
    json steps = json::array();
    for (const Step& step : reply.steps) {
        json item;
        switch (step.kind) {
            case Step::Kind::content:
                item["content"] = step.text;
                break;
            case Step::Kind::done:
                item = {{"done", step.text},
                        {"prompt_eval_count", step.prompt_eval_count},
                        {"eval_count", step.eval_count}};
                break;
            case Step::Kind::error:
                item["error"] = step.text;
                break;
            case Step::Kind::line:
                item["line"] = step.text;
                break;
            case Step::Kind::delay:
                item["delay_ms"] = step.wait.count();
                break;
            case Step::Kind::cut:
                item["cut"] = true;
                break;
            case Step::Kind::stall:
                item["stall"] = true;
                break;
        }
        if (step.times != 1) {
            item["repeat"] = step.times;
        }
        steps.push_back(std::move(item));
    }
    json out{{"steps", std::move(steps)}};
    if (reply.is_whole) {
        out["status"] = reply.status;
        out["body"] = reply.body;
        out["content_type"] = reply.content_type;
    }
    return out;
}

OllamaReply reply_from(const json& value) {
    if (!value.is_object()) {
        throw std::runtime_error("a reply must be an object");
    }
    OllamaReply reply;
    if (value.contains("body")) {
        reply = OllamaReply::whole(value.value("status", 200), value.at("body").get<std::string>(),
                                   value.value("content_type", std::string("application/json")));
    } else {
        reply.status = value.value("status", 200);
    }
    for (const json& item : value.value("steps", json::array())) {
        if (item.contains("content")) {
            reply.content(item.at("content").get<std::string>());
        } else if (item.contains("done")) {
            reply.done(item.at("done").get<std::string>(), item.value("prompt_eval_count", 12),
                       item.value("eval_count", 34));
        } else if (item.contains("error")) {
            reply.error(item.at("error").get<std::string>());
        } else if (item.contains("line")) {
            reply.line(item.at("line").get<std::string>());
        } else if (item.contains("delay_ms")) {
            reply.delay(std::chrono::milliseconds(item.at("delay_ms").get<std::int64_t>()));
        } else if (item.contains("cut")) {
            reply.cut();
        } else if (item.contains("stall")) {
            reply.stall();
        } else {
            throw std::runtime_error("unknown reply step " + dump(item));
        }
        if (item.contains("repeat")) {
            reply.repeat(item.at("repeat").get<std::size_t>());
        }
    }
    return reply;
}

}  // namespace

OllamaReply OllamaReply::text(std::string text, std::size_t pieces) {
    OllamaReply reply;
    pieces = std::max<std::size_t>(pieces, 1);
    // Cut only before the first byte of a UTF-8 sequence, so every chunk is whole text.
    const auto boundary = [&](std::size_t at) {
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
            ++at;
        }
        return at;
    };
    std::size_t start = 0;
    for (std::size_t piece = 1; piece <= pieces && start < text.size(); ++piece) {
        const std::size_t end = piece == pieces ? text.size() : boundary(text.size() * piece / pieces);
        if (end > start) {
            reply.content(text.substr(start, end - start));
        }
        start = std::max(start, end);
    }
    reply.done();
    return reply;
}

OllamaReply OllamaReply::whole(int status, std::string body, std::string content_type) {
    OllamaReply reply;
    reply.is_whole = true;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

OllamaReply& OllamaReply::content(std::string text) {
    steps.push_back(Step{.kind = Step::Kind::content, .text = std::move(text)});
    return *this;
}

OllamaReply& OllamaReply::done(std::string reason, int prompt_eval_count, int eval_count) {
    steps.push_back(Step{.kind = Step::Kind::done,
                         .text = std::move(reason),
                         .prompt_eval_count = prompt_eval_count,
                         .eval_count = eval_count});
    return *this;
}

OllamaReply& OllamaReply::error(std::string message) {
    steps.push_back(Step{.kind = Step::Kind::error, .text = std::move(message)});
    return *this;
}

OllamaReply& OllamaReply::line(std::string raw) {
    steps.push_back(Step{.kind = Step::Kind::line, .text = std::move(raw)});
    return *this;
}

OllamaReply& OllamaReply::delay(std::chrono::milliseconds wait) {
    steps.push_back(Step{.kind = Step::Kind::delay, .wait = wait});
    return *this;
}

OllamaReply& OllamaReply::repeat(std::size_t times) {
    if (!steps.empty()) {
        steps.back().times = times;
    }
    return *this;
}

OllamaReply& OllamaReply::cut() {
    steps.push_back(Step{.kind = Step::Kind::cut});
    return *this;
}

OllamaReply& OllamaReply::stall() {
    steps.push_back(Step{.kind = Step::Kind::stall});
    return *this;
}

std::string OllamaScript::to_json() const {
    json rules_json = json::array();
    for (const OllamaRule& rule : rules) {
        json item{{"path", rule.path}};
        if (!rule.contains.empty()) {
            item["contains"] = rule.contains;
        }
        if (rule.model) {
            item["model"] = *rule.model;
        }
        if (rule.json) {
            item["json"] = *rule.json;
        }
        if (rule.times) {
            item["times"] = *rule.times;
        }
        item["reply"] = reply_json(rule.reply);
        rules_json.push_back(std::move(item));
    }
    return dump(json{{"models", models}, {"rules", std::move(rules_json)}});
}

OllamaScript OllamaScript::from_json(std::string_view text) {
    try {
        const json value = json::parse(text);
        OllamaScript script;
        if (value.contains("models")) {
            script.models = value.at("models").get<std::vector<std::string>>();
        }
        for (const json& item : value.value("rules", json::array())) {
            OllamaRule rule;
            rule.path = item.value("path", std::string("/api/chat"));
            rule.contains = item.value("contains", std::string());
            if (item.contains("model")) {
                rule.model = item.at("model").get<std::string>();
            }
            if (item.contains("json")) {
                rule.json = item.at("json").get<bool>();
            }
            if (item.contains("times")) {
                rule.times = item.at("times").get<std::size_t>();
            }
            rule.reply = reply_from(item.value("reply", json::object()));
            script.rules.push_back(std::move(rule));
        }
        return script;
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("the Ollama script does not parse: ") + e.what());
    }
}

RefusingPort::RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

std::string RefusingPort::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

struct OllamaDouble::Impl {
    // Declared first so that it goes last: the sockets below belong to it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    unsigned short port = 0;
    std::size_t connections = 0;  // touched on the double's thread only

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> models;
    std::vector<OllamaRule> rules;
    std::vector<RecordedRequest> requests;
    std::map<std::size_t, Clock::time_point> closed;  // by connection
    std::function<void(const RecordedRequest&)> observer;
    Clock::time_point last_activity = Clock::now();

    void record(const RecordedRequest& request) {
        std::function<void(const RecordedRequest&)> observe;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            last_activity = request.received_at;
            observe = observer;
        }
        changed.notify_all();
        if (observe) {
            observe(request);
        }
    }

    void client_closed(std::size_t connection) {
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            closed.emplace(connection, now);
        }
        changed.notify_all();
    }

    bool holds(const std::string& name) const {
        return std::any_of(models.begin(), models.end(),
                           [&](const std::string& held) { return same_model(held, name); });
    }

    void add_model(const std::string& name) {
        if (!holds(name)) {
            models.push_back(with_tag(name));
        }
    }

    // The answer to `request`; called with the lock held.
    Plan plan_for(const RecordedRequest& request) {
        const json body =
            request.body.empty() ? json(json::value_t::discarded) : json::parse(request.body, nullptr, false);
        Plan plan;
        plan.endpoint = request.path == "/api/chat"       ? Endpoint::chat
                        : request.path == "/api/generate" ? Endpoint::generate
                                                          : Endpoint::other;
        plan.model = string_member(body, "model");
        const std::string name = plan.model.empty() ? string_member(body, "name") : plan.model;
        const bool asks_json = body.is_object() && body.contains("format") && body.at("format") == "json";
        plan.single_object = plan.endpoint != Endpoint::other && body.is_object() && body.contains("stream") &&
                             body.at("stream") == false;

        if (plan.endpoint != Endpoint::other && !holds(name)) {
            plan.reply = OllamaReply::whole(
                404, dump(json{{"error", "model \"" + name + "\" not found, try pulling it first"}}));
            return plan;
        }
        for (OllamaRule& rule : rules) {
            if (rule.path != request.path || (rule.times && *rule.times == 0)) {
                continue;
            }
            if ((rule.model && !same_model(*rule.model, name)) || (rule.json && *rule.json != asks_json) ||
                (!rule.contains.empty() && !contains_text(body, request.body, rule.contains))) {
                continue;
            }
            if (rule.times) {
                --*rule.times;
            }
            plan.reply = rule.reply;
            return plan;
        }
        plan.reply = builtin(request, body, plan, name, asks_json);
        return plan;
    }

    OllamaReply builtin(const RecordedRequest& request, const json& body, const Plan& plan, const std::string& name,
                        bool asks_json) {
        if (request.path == "/") {
            return OllamaReply::whole(200, "Ollama is running", "text/plain; charset=utf-8");
        }
        if (request.path == "/api/tags") {
            json list = json::array();
            for (const std::string& model : models) {
                list.push_back({{"name", model},
                                {"model", model},
                                {"modified_at", "2024-05-01T10:00:00.000000+00:00"},
                                {"size", kModelSize},
                                {"digest", std::string(kDigest).substr(7)},
                                {"details",
                                 {{"format", "gguf"},
                                  {"family", "llama"},
                                  {"parameter_size", "8.0B"},
                                  {"quantization_level", "Q4_0"}}}});
            }
            return OllamaReply::whole(200, dump(json{{"models", std::move(list)}}), "application/json; charset=utf-8");
        }
        if (plan.endpoint == Endpoint::chat) {
            return OllamaReply::text(asks_json ? "{}" : "OK", 1);
        }
        if (plan.endpoint == Endpoint::generate) {
            return OllamaReply::text("Hello! How can I help you today?", 3);
        }
        if (request.path == "/api/pull") {
            add_model(name);
            OllamaReply reply;
            reply.content("pulling manifest");
            for (const std::int64_t completed : {std::int64_t{0}, kModelSize / 2, kModelSize}) {
                reply.line(dump(json{{"status", "pulling 6a0746a1ec1a"},
                                     {"digest", kDigest},
                                     {"total", kModelSize},
                                     {"completed", completed}}));
            }
            reply.content("verifying sha256 digest").content("writing manifest").content("success");
            return reply;
        }
        if (request.path == "/api/create") {
            const std::string from = string_member(body, "from");
            if (!from.empty() && !holds(from)) {
                return OllamaReply().error("model \"" + from + "\" not found");
            }
            add_model(name);
            return OllamaReply()
                .content(std::string("using existing layer ") + kDigest)
                .content("writing manifest")
                .content("success");
        }
        if (request.path == "/api/delete" && request.method == "DELETE") {
            const auto held = std::find_if(models.begin(), models.end(),
                                           [&](const std::string& model) { return same_model(model, name); });
            if (held == models.end()) {
                return OllamaReply::whole(404, dump(json{{"error", "model '" + name + "' not found"}}));
            }
            models.erase(held);
            return OllamaReply::whole(200, "");
        }
        return OllamaReply::whole(404, "404 page not found", "text/plain");
    }

    static asio::awaitable<void> session(Impl* self, tcp::socket socket, std::size_t connection);
    static asio::awaitable<void> accept_loop(Impl* self);

    std::optional<Clock::time_point> closed_at_locked(std::size_t index) const {
        if (index >= requests.size()) {
            return std::nullopt;
        }
        const auto found = closed.find(requests[index].connection);
        return found == closed.end() ? std::nullopt : std::optional(found->second);
    }
};

asio::awaitable<void> OllamaDouble::Impl::session(Impl* self, tcp::socket socket, std::size_t connection) {
    using namespace asio::experimental::awaitable_operators;
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        parser.header_limit(1 << 20);
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            self->client_closed(connection);
            co_return;
        }
        const auto message = parser.release();
        RecordedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.path = request.target.substr(0, request.target.find('?'));
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = message.body();
        request.connection = connection;
        request.received_at = Clock::now();
        self->record(request);

        Plan plan;
        {
            std::lock_guard lock(self->mutex);
            plan = self->plan_for(request);
        }
        const auto outcome = co_await (send_plan(&socket, &plan, request.method == "HEAD") || watch(&socket, &buffer));
        if (outcome.index() == 1) {
            if (std::get<1>(outcome)) {
                self->client_closed(connection);
            }
            co_return;
        }
        const Ending ending = std::get<0>(outcome);
        if (ending == Ending::client_gone) {
            self->client_closed(connection);
            co_return;
        }
        if (ending == Ending::closed_by_us) {
            co_return;
        }
        if (!message.keep_alive()) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
            co_return;
        }
    }
}

asio::awaitable<void> OllamaDouble::Impl::accept_loop(Impl* self) {
    for (;;) {
        auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(self->io, session(self, std::move(socket), ++self->connections), asio::detached);
    }
}

OllamaDouble::OllamaDouble(OllamaScript script, unsigned short port) : impl_(std::make_unique<Impl>()) {
    for (const std::string& model : script.models) {
        impl_->add_model(model);
    }
    impl_->rules = std::move(script.rules);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, Impl::accept_loop(impl_.get()), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

OllamaDouble::~OllamaDouble() {
    impl_->io.stop();
    impl_->thread.join();
}

unsigned short OllamaDouble::port() const { return impl_->port; }

std::string OllamaDouble::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

void OllamaDouble::on(OllamaRule rule) {
    std::lock_guard lock(impl_->mutex);
    impl_->rules.push_back(std::move(rule));
}

void OllamaDouble::set_models(std::vector<std::string> names) {
    std::lock_guard lock(impl_->mutex);
    impl_->models.clear();
    for (const std::string& name : names) {
        impl_->add_model(name);
    }
}

std::vector<std::string> OllamaDouble::models() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->models;
}

void OllamaDouble::observe(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

std::vector<RecordedRequest> OllamaDouble::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<RecordedRequest> OllamaDouble::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> found;
    std::copy_if(impl_->requests.begin(), impl_->requests.end(), std::back_inserter(found),
                 [&](const RecordedRequest& request) { return request.path == path; });
    return found;
}

bool OllamaDouble::wait_for_requests(std::size_t count, Clock::duration limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

std::optional<OllamaDouble::Clock::time_point> OllamaDouble::wait_for_close(std::size_t index,
                                                                            Clock::duration limit) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, limit, [&] { return impl_->closed_at_locked(index).has_value(); });
    return impl_->closed_at_locked(index);
}

std::optional<OllamaDouble::Clock::time_point> OllamaDouble::closed_at(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed_at_locked(index);
}

OllamaDouble::Clock::time_point OllamaDouble::last_activity() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_activity;
}

}  // namespace orvanta::testing
