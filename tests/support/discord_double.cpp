#include "support/discord_double.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kBotId = "900000000000000001";
constexpr const char* kPersonId = "700000000000000007";

// One gateway socket; lives on the double's thread.
struct Socket : std::enable_shared_from_this<Socket> {
    explicit Socket(tcp::socket s, int n) : ws(beast::tcp_stream(std::move(s))), number(n) {}

    void send(std::string text) {
        outbox.push_back(std::move(text));
        if (!writing) {
            writing = true;
            asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
        }
    }
    static asio::awaitable<void> drain(std::shared_ptr<Socket> self) {
        while (!self->outbox.empty() && self->open) {
            const std::string text = std::move(self->outbox.front());
            self->outbox.pop_front();
            self->ws.text(true);
            auto [code, size] = co_await self->ws.async_write(asio::buffer(text), use_tuple);
            if (code) {
                self->open = false;
            }
        }
        self->writing = false;
    }
    void drop() {
        open = false;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    bws::stream<beast::tcp_stream> ws;
    int number;
    std::deque<std::string> outbox;
    bool writing = false;
    bool open = true;
    bool identified = false;
    std::string token;  // the bot, once it identified or resumed
};

// The value of `name` in the query of `target`, or none.
std::optional<std::string> query_value(const std::string& target, const std::string& name) {
    const std::size_t query = target.find('?');
    if (query == std::string::npos) {
        return std::nullopt;
    }
    std::size_t at = query + 1;
    while (at <= target.size()) {
        const std::size_t end = std::min(target.find('&', at), target.size());
        const std::string pair = target.substr(at, end - at);
        if (pair.starts_with(name + "=")) {
            return pair.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

// "/api/v10/channels/{id}/messages" -> the id; empty for any other path.
std::string messages_channel(const std::string& path) {
    const std::string prefix = "/api/v10/channels/";
    const std::string suffix = "/messages";
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
        return "";
    }
    return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

// A snowflake as a number, written as text or not; 0 for anything else.
unsigned long long id_number(const Json& id) {
    if (id.is_number_unsigned()) {
        return id.get<unsigned long long>();
    }
    try {
        return id.is_string() ? std::stoull(id.get<std::string>()) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

struct DiscordDouble::Impl {
    Impl(std::vector<std::string> t, std::chrono::milliseconds beat)
        : tokens(std::move(t)), heartbeat(beat), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        http.route("*", "*", [this](const RecordedRequest& request) { return answer(request); });
        asio::co_spawn(io, accept(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~Impl() {
        asio::post(io, [this] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            for (auto& [token, socket] : by_token) {
                socket->drop();
            }
            if (live) {
                live->drop();
            }
            io.stop();
        });
        thread.join();
    }

    std::string gateway_url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

    // ---- REST ----
    Answer answer(const RecordedRequest& request) {
        const std::string history_of = request.method == "GET" ? messages_channel(request.path) : "";
        if (!history_of.empty()) {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex);
                hook = std::exchange(history_hook, nullptr);
            }
            if (hook) {
                hook();
            }
        }
        std::lock_guard lock(mutex);
        if (request.path.starts_with("/attachments/")) {
            const auto found = files.find(request.path.substr(13));
            return found == files.end() ? Answer::text(404, "Not Found")
                                        : Answer::text(200, found->second, "application/octet-stream");
        }
        const std::string authorization = request.header("Authorization").value_or("");
        if (!authorization.starts_with("Bot ") ||
            std::find(tokens.begin(), tokens.end(), authorization.substr(4)) == tokens.end()) {
            return Answer::json(401, R"({"message": "401: Unauthorized", "code": 0})");
        }
        if (limited && request.path.ends_with(limited->second)) {
            const double wait = limited->first;
            limited.reset();
            return Answer::json(
                429, Json{{"message", "You are being rate limited."}, {"retry_after", wait}, {"global", false}}.dump());
        }
        if (request.path == "/api/v10/users/@me") {
            return Answer::json(200, Json{{"id", kBotId}, {"username", "ada"}, {"bot", true}}.dump());
        }
        if (request.path == "/api/v10/gateway/bot") {
            return Answer::json(200, Json{{"url", gateway_url()}, {"shards", 1}}.dump());
        }
        if (request.method == "POST" && request.path.ends_with("/typing")) {
            return Answer::text(204, "");
        }
        if (!history_of.empty()) {
            return Answer::json(200, history_page(history_of, request.target).dump());
        }
        if (request.method == "POST" && request.path.ends_with("/messages")) {
            const std::string id = std::to_string(++next_id);
            const std::string channel = messages_channel(request.path);
            const Json sent = Json::parse(request.body, nullptr, false);
            if (!channel.empty() && sent.is_object()) {
                histories[channel].push_back(Json{{"id", id},
                                                  {"channel_id", channel},
                                                  {"content", sent.value("content", "")},
                                                  {"author", {{"id", kBotId}, {"username", "ada"}, {"bot", true}}},
                                                  {"attachments", Json::array()}});
            }
            return Answer::json(200, Json{{"id", id}}.dump());
        }
        return Answer::json(404, R"({"message": "404: Not Found", "code": 0})");
    }

    // The messages of `channel` after the query's "after", as Discord pages them: the oldest "limit" of them, listed
    // newest first. Under the mutex.
    Json history_page(const std::string& channel, const std::string& target) {
        const unsigned long long after = id_number(Json(query_value(target, "after").value_or("0")));
        const unsigned long long limit =
            std::clamp(id_number(Json(query_value(target, "limit").value_or("50"))), 1ULL, 100ULL);
        Json page = Json::array();
        for (const Json& message : histories[channel]) {
            if (id_number(message.value("id", Json())) > after && page.size() < limit) {
                page.push_back(message);
            }
        }
        std::reverse(page.begin(), page.end());
        return page;
    }

    // ---- Gateway ----
    asio::awaitable<void> accept() {
        while (true) {
            auto [code, socket] = co_await acceptor.async_accept(use_tuple);
            if (code) {
                co_return;
            }
            int number = 0;
            {
                std::lock_guard lock(mutex);
                number = ++accepted;
            }
            asio::co_spawn(io, serve(std::make_shared<Socket>(std::move(socket), number)), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Socket> socket) {
        auto [upgraded] = co_await socket->ws.async_accept(use_tuple);
        if (upgraded) {
            co_return;
        }
        live = socket;
        {
            std::lock_guard lock(mutex);
            socket->send(Json{{"op", 10}, {"d", hello}}.dump());
        }
        while (socket->open) {
            beast::flat_buffer buffer;
            auto [code, size] = co_await socket->ws.async_read(buffer, use_tuple);
            if (code) {
                break;
            }
            Json frame = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            if (!frame.is_object()) {
                continue;
            }
            frame["connection"] = socket->number;
            const int op = frame.value("op", -1);
            std::lock_guard lock(mutex);
            frames.push_back(frame);
            if ((op == 2 || op == 6) && frame["d"].is_object() && frame["d"]["token"].is_string()) {
                keep_one_connection(socket, frame["d"]["token"]);
            }
            if (op == 1 && !acks_withheld) {
                socket->send(R"({"op": 11, "d": null})");
            } else if (op == 2) {
                session = "session-" + std::to_string(++sessions);
                events.clear();
                send_event(*socket, "READY",
                           Json{{"v", 10},
                                {"session_id", session},
                                {"resume_gateway_url", gateway_url()},
                                {"user", {{"id", kBotId}, {"username", "ada"}, {"bot", true}}}});
                socket->identified = true;
            } else if (op == 6) {
                const Json& data = frame["d"];
                if (!data.is_object() || data.value("session_id", "") != session || session.empty()) {
                    socket->send(R"({"op": 9, "d": false})");
                    continue;
                }
                const long long after = data.value("seq", 0LL);
                for (const Json& event : events) {
                    if (event["s"].get<long long>() > after) {
                        socket->send(event.dump());
                    }
                }
                send_event(*socket, "RESUMED", Json::object());
                socket->identified = true;
            }
        }
        socket->open = false;
        if (live == socket) {
            live.reset();
        }
    }

    // One connection per bot at a time, as Discord keeps it: an earlier one of the same bot is dropped.
    void keep_one_connection(const std::shared_ptr<Socket>& socket, const std::string& token) {
        socket->token = token;
        std::shared_ptr<Socket>& current = by_token[token];
        if (current && current != socket && current->open) {
            current->drop();
        }
        current = socket;
    }

    // Numbers the event in the session, keeps it for a resume and sends it when a session is up. Under the mutex.
    void send_event(Socket& socket, const std::string& type, Json data) {
        Json event{{"op", 0}, {"t", type}, {"s", ++sequence}, {"d", std::move(data)}};
        events.push_back(event);
        socket.send(event.dump());
    }

    // Runs `action` on the live socket on the double's thread; nothing when none is up.
    void with_live(std::function<void(Socket&)> action) {
        asio::post(io, [this, action = std::move(action)] {
            if (live && live->open) {
                action(*live);
            }
        });
    }

    std::mutex mutex;
    std::vector<std::string> tokens;
    std::chrono::milliseconds heartbeat;
    HttpDouble http;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::shared_ptr<Socket> live;                             // the latest connection; double's thread only
    std::map<std::string, std::shared_ptr<Socket>> by_token;  // each bot's connection; double's thread only
    std::map<std::string, std::string> files;
    std::map<std::string, std::vector<Json>> histories;  // by channel, oldest first
    std::function<void()> history_hook;
    std::optional<std::pair<double, std::string>> limited;  // the wait, and the path suffix it applies to
    Json hello;
    long long next_id = 1000;
    long long sequence = 0;
    int sessions = 0;
    int accepted = 0;
    std::string session;
    std::vector<Json> events;  // of the current session
    std::vector<Json> frames;
    bool acks_withheld = false;
};

DiscordDouble::DiscordDouble(std::vector<std::string> tokens, std::chrono::milliseconds heartbeat)
    : impl_(std::make_unique<Impl>(std::move(tokens), heartbeat)) {
    hello_with(Json{{"heartbeat_interval", heartbeat.count()}});
}
DiscordDouble::~DiscordDouble() = default;

std::string DiscordDouble::url() const { return impl_->http.url("/api/v10"); }
std::string DiscordDouble::gateway_url() const { return impl_->gateway_url(); }
HttpDouble& DiscordDouble::server() { return impl_->http; }

void DiscordDouble::dispatch(std::string type, Json data) {
    asio::post(impl_->io, [impl = impl_.get(), type = std::move(type), data = std::move(data)]() mutable {
        std::lock_guard lock(impl->mutex);
        if (impl->live && impl->live->open && impl->live->identified) {
            impl->send_event(*impl->live, type, std::move(data));
        } else {
            // No session is up: the event waits for a resume, as Discord keeps it.
            impl->events.push_back(Json{{"op", 0}, {"t", type}, {"s", ++impl->sequence}, {"d", std::move(data)}});
        }
    });
}

std::string DiscordDouble::message(std::string channel, std::string content, Json extra) {
    std::string id;
    {
        std::lock_guard lock(impl_->mutex);
        id = std::to_string(++impl_->next_id);
    }
    Json data{{"id", id},
              {"channel_id", channel},
              {"content", std::move(content)},
              {"author", {{"id", kPersonId}, {"username", "sam"}}},
              {"attachments", Json::array()}};
    data.update(extra);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->histories[channel].push_back(data);
    }
    dispatch("MESSAGE_CREATE", std::move(data));
    return id;
}

std::vector<Json> DiscordDouble::history(const std::string& channel) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->histories.find(channel);
    return found == impl_->histories.end() ? std::vector<Json>() : found->second;
}

void DiscordDouble::on_next_history(std::function<void()> action) {
    std::lock_guard lock(impl_->mutex);
    impl_->history_hook = std::move(action);
}

std::string DiscordDouble::hold_file(std::string name, std::string bytes) {
    std::lock_guard lock(impl_->mutex);
    const std::string url = impl_->http.url("/attachments/" + name);
    impl_->files[std::move(name)] = std::move(bytes);
    return url;
}

void DiscordDouble::raw(std::string text) {
    impl_->with_live([text = std::move(text)](Socket& socket) { socket.send(text); });
}

void DiscordDouble::drop() {
    impl_->with_live([](Socket& socket) { socket.drop(); });
}

void DiscordDouble::reconnect() { raw(R"({"op": 7, "d": null})"); }

void DiscordDouble::invalidate(bool resumable) {
    raw(resumable ? R"({"op": 9, "d": true})" : R"({"op": 9, "d": false})");
}

void DiscordDouble::close_with(int code) {
    asio::post(impl_->io, [impl = impl_.get(), code] {
        if (!impl->live) {
            return;
        }
        auto socket = impl->live;
        asio::co_spawn(
            impl->io,
            [socket, code]() -> asio::awaitable<void> {
                co_await socket->ws.async_close(bws::close_reason(static_cast<std::uint16_t>(code)), use_tuple);
            },
            asio::detached);
    });
}

void DiscordDouble::withhold_acks(bool withhold) {
    std::lock_guard lock(impl_->mutex);
    impl_->acks_withheld = withhold;
}

void DiscordDouble::rate_limit_next(double retry_after, std::string suffix) {
    std::lock_guard lock(impl_->mutex);
    impl_->limited = std::pair{retry_after, std::move(suffix)};
}

void DiscordDouble::forget_session() {
    std::lock_guard lock(impl_->mutex);
    impl_->session.clear();
    impl_->events.clear();
}

void DiscordDouble::hello_with(Json data) {
    std::lock_guard lock(impl_->mutex);
    impl_->hello = std::move(data);
}

std::vector<Json> DiscordDouble::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<Json> DiscordDouble::received(int op) const {
    std::vector<Json> found;
    for (Json& frame : received()) {
        if (frame.value("op", -1) == op) {
            found.push_back(std::move(frame));
        }
    }
    return found;
}

int DiscordDouble::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

bool DiscordDouble::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<RecordedRequest> DiscordDouble::calls(const std::string& method, const std::string& suffix) const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : impl_->http.requests()) {
        if (request.method == method && request.path.ends_with(suffix)) {
            found.push_back(request);
        }
    }
    return found;
}

}  // namespace orvanta::testing
