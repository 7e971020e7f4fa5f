#include "support/ollama_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace orvanta::testing {

namespace {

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

Answer with_date(Answer answer) {
    // The engine dates every response; a fixed date keeps the bytes on the wire the same from run to run.
    answer.header("Date", "Wed, 01 May 2024 10:00:00 GMT");
    return answer;
}

// A reply sent as one response: a whole answer, or a stream collapsed into one JSON object for "stream": false. Its
// delay, cut and stall steps run before it is sent; nothing after an error step runs.
Answer whole_answer(const Plan& plan) {
    const OllamaReply& reply = plan.reply;
    std::string content;
    std::optional<Step> done;
    std::optional<std::string> error;
    Answer pauses;
    for (const Step& step : reply.steps) {
        if (error) {
            break;
        }
        if (step.times == 0) {
            continue;  // a step repeated no times does nothing
        }
        switch (step.kind) {
            case Step::Kind::content:
                for (std::size_t round = 0; round < step.times; ++round) {
                    content += step.text;
                }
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
                pauses.delay(step.wait).repeat(step.times);
                break;
            case Step::Kind::cut:
                pauses.cut();
                break;
            case Step::Kind::stall:
                pauses.stall();
                break;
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
            json object = json::parse(step_line(last, plan));
            if (plan.endpoint == Endpoint::chat) {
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
    Answer answer = with_date(Answer::text(status, std::move(body), std::move(type)));
    answer.steps = std::move(pauses.steps);
    return answer;
}

// A streamed reply: lines gathered into chunks of up to kFlushBytes, each sent when full or before a delay, cut or
// stall. A line repeated many times becomes one chunk step repeated, so long streams stay small in memory.
Answer stream_answer(const Plan& plan) {
    const OllamaReply& reply = plan.reply;
    Answer answer = with_date(Answer::stream(reply.status, reply.content_type));
    std::string pending;
    const auto flush = [&] {
        if (!pending.empty()) {
            answer.chunk(std::exchange(pending, {}));
        }
    };
    for (const Step& step : reply.steps) {
        const std::string line = step_line(step, plan);
        if (!line.empty()) {
            std::size_t left = step.times;
            while (left > 0 && !pending.empty()) {
                pending += line;
                --left;
                if (pending.size() >= kFlushBytes) {
                    flush();
                }
            }
            // From an empty buffer every full chunk holds the same number of lines.
            const std::size_t per_chunk = (kFlushBytes + line.size() - 1) / line.size();
            if (const std::size_t full = left / per_chunk; full > 0) {
                std::string chunk;
                for (std::size_t n = 0; n < per_chunk; ++n) {
                    chunk += line;
                }
                answer.chunk(std::move(chunk)).repeat(full);
                left -= full * per_chunk;
            }
            for (; left > 0; --left) {
                pending += line;
            }
            continue;
        }
        if (step.times == 0) {
            continue;  // flushing here would split the pending chunk where the reply does not
        }
        if (step.kind == Step::Kind::delay) {
            flush();
            answer.delay(step.wait).repeat(step.times);
        } else if (step.kind == Step::Kind::cut) {
            flush();
            answer.cut();
            return answer;
        } else if (step.kind == Step::Kind::stall) {
            flush();
            answer.stall();
            return answer;
        }
    }
    flush();
    return answer;
}

Answer answer_for(const Plan& plan, bool head_only) {
    if (plan.reply.is_whole || plan.single_object || head_only) {
        return whole_answer(plan);
    }
    return stream_answer(plan);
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
    explicit Impl(unsigned short port) : http(port) {}

    // Guards what the handler reads and changes on the double's thread while the test changes it on its own.
    mutable std::mutex mutex;
    std::vector<std::string> models;
    std::vector<OllamaRule> rules;
    std::function<void(const RecordedRequest&)> observer;
    Clock::time_point last_activity = Clock::now();
    // Declared last so that it stops first: its thread runs the handler, which uses everything above.
    HttpDouble http;

    // Runs on the double's thread once the request is recorded.
    Answer handle(const RecordedRequest& request) {
        std::function<void(const RecordedRequest&)> observe;
        {
            std::lock_guard lock(mutex);
            last_activity = request.received_at;
            observe = observer;
        }
        if (observe) {
            observe(request);
        }
        Plan plan;
        {
            std::lock_guard lock(mutex);
            plan = plan_for(request);
        }
        return answer_for(plan, request.method == "HEAD");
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
            // "stream": false asks for one JSON answer instead of progress lines, errors as an HTTP status.
            const bool streamed = !(body.is_object() && body.contains("stream") && body.at("stream") == false);
            if (!from.empty() && !holds(from)) {
                const std::string error = "model \"" + from + "\" not found";
                return streamed ? OllamaReply().error(error) : OllamaReply::whole(404, dump(json{{"error", error}}));
            }
            add_model(name);
            if (!streamed) {
                return OllamaReply::whole(200, dump(json{{"status", "success"}}));
            }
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
};

OllamaDouble::OllamaDouble(OllamaScript script, unsigned short port) : impl_(std::make_unique<Impl>(port)) {
    for (const std::string& model : script.models) {
        impl_->add_model(model);
    }
    impl_->rules = std::move(script.rules);
    impl_->http.route("*", "*", [impl = impl_.get()](const RecordedRequest& request) { return impl->handle(request); });
}

OllamaDouble::~OllamaDouble() = default;

unsigned short OllamaDouble::port() const { return impl_->http.port(); }

std::string OllamaDouble::url(std::string_view target) const { return impl_->http.url(target); }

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

std::vector<RecordedRequest> OllamaDouble::requests() const { return impl_->http.requests(); }

std::vector<RecordedRequest> OllamaDouble::requests(std::string_view path) const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& request : impl_->http.requests()) {
        if (request.path == path) {
            found.push_back(std::move(request));
        }
    }
    return found;
}

bool OllamaDouble::wait_for_requests(std::size_t count, Clock::duration limit) const {
    return impl_->http.wait_for_requests(count, limit);
}

std::optional<OllamaDouble::Clock::time_point> OllamaDouble::wait_for_close(std::size_t index,
                                                                            Clock::duration limit) const {
    return impl_->http.wait_for_close(index, limit);
}

std::optional<OllamaDouble::Clock::time_point> OllamaDouble::closed_at(std::size_t index) const {
    return impl_->http.closed_at(index);
}

OllamaDouble::Clock::time_point OllamaDouble::last_activity() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_activity;
}

}  // namespace orvanta::testing
