#include "agents/discord.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <exception>
#include <optional>
#include <random>
#include <vector>

#include "home/paths.hpp"
#include "platform/commit_queue.hpp"
#include "platform/http_client.hpp"
#include "platform/websocket_client.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/task.hpp"
#include "runtime/text.hpp"

namespace orvanta::agents {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kUserAgent = "DiscordBot (orvanta, 0.1)";
constexpr auto kUploadTimeout = std::chrono::seconds(60);
// A call answered 429 waits what Discord asks, up to this, and is tried again, at most this many times.
constexpr auto kLongestRetryAfter = std::chrono::seconds(30);
constexpr int kRateLimitRetries = 3;
// Without a heartbeat interval in hello, Discord's usual one.
constexpr milliseconds kDefaultHeartbeat = std::chrono::seconds(45);
constexpr milliseconds kShortestHeartbeat = milliseconds(10);
constexpr milliseconds kLongestHeartbeat = std::chrono::minutes(10);
// The most messages one request for a channel's history answers.
constexpr int kHistoryPage = 100;
// Chats whose newest message id is remembered in memory beyond the paired ones; a bot written to by many strangers
// forgets theirs past this.
constexpr std::size_t kRememberedChats = 256;

std::string trimmed_base(std::string_view base_url) {
    while (base_url.ends_with('/')) {
        base_url.remove_suffix(1);
    }
    return std::string(base_url);
}

// A gateway address with the version and encoding this client speaks, unless it names its own.
std::string with_query(std::string url) {
    if (url.find('?') != std::string::npos) {
        return url;
    }
    if (!url.ends_with('/')) {
        url += '/';
    }
    return url + "?v=10&encoding=json";
}

// Channel ids are snowflakes: digits only. Anything else would change the REST route it is put into.
const std::string& checked_channel(const std::string& target) {
    if (target.empty() || target.size() > 32 ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw DiscordError("Not a Discord channel id");
    }
    return target;
}

// Discord's reason for a refused call: its "message", else the HTTP status.
std::string refusal(int status, std::string_view body) {
    if (const std::optional<Json> answer = parse_foreign_json(body); answer && answer->is_object()) {
        if (std::string message = text_of(*answer, "message"); !message.empty()) {
            return fmt::format("{} ({})", message, status);
        }
    }
    return fmt::format("HTTP {}", status);
}

// How long a 429 answer asks to wait: its "retry_after" in seconds (a fraction allowed), else the Retry-After
// header. None when it asks nothing usable or more than a bounded wait.
std::optional<milliseconds> retry_after(const http::Reply& reply) {
    double seconds = -1;
    if (const std::optional<Json> answer = parse_foreign_json(reply.body); answer && answer->is_object()) {
        const Json wait = answer->value("retry_after", Json());
        if (wait.is_number()) {
            seconds = wait.get<double>();
        }
    }
    if (seconds < 0) {
        if (const std::optional<std::string> header = reply.header("Retry-After")) {
            seconds = std::strtod(header->c_str(), nullptr);
        }
    }
    if (!(seconds >= 0) || seconds > static_cast<double>(kLongestRetryAfter.count())) {
        return std::nullopt;
    }
    return milliseconds(static_cast<long long>(seconds * 1000.0) + 1);
}

http::Headers headers_for(const std::string& token) {
    return {{"Authorization", "Bot " + token}, {"User-Agent", kUserAgent}};
}

asio::awaitable<void> sleep_for(milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

// Sends `request`, waiting out 429 answers as Discord asks. Fails with DiscordError naming `route`, never the URL.
asio::awaitable<http::Reply> exchange(http::Request request, const std::string& route) {
    for (int attempt = 0;; ++attempt) {
        http::Reply reply;
        try {
            reply = co_await http::fetch(request);
        } catch (const http::Error& e) {
            throw DiscordError(fmt::format("Discord {} failed: {}", route, e.what()));
        }
        if (reply.status == 429 && attempt < kRateLimitRetries) {
            if (const std::optional<milliseconds> wait = retry_after(reply)) {
                co_await sleep_for(*wait);
                continue;
            }
        }
        co_return reply;
    }
}

// One JSON call of the REST API and its parsed answer (an empty object for an empty body).
asio::awaitable<Json> call(const std::string& base_url, const std::string& token, std::string method, std::string path,
                           std::optional<Json> payload, std::chrono::seconds timeout) {
    http::Request request;
    request.method = method;
    request.url = trimmed_base(base_url) + path;
    request.headers = headers_for(token);
    request.origin_only_headers = {"Authorization"};
    if (payload) {
        request.set_json(*payload);
    }
    request.read_timeout = timeout;
    const std::string route = method + " " + path;
    const http::Reply reply = co_await exchange(std::move(request), route);
    if (reply.status >= 400) {
        throw DiscordError(fmt::format("Discord {} failed: {}", route, refusal(reply.status, reply.body)),
                           reply.status);
    }
    if (reply.body.empty()) {
        co_return Json::object();
    }
    std::optional<Json> answer = parse_foreign_json(reply.body);
    if (!answer) {
        throw DiscordError(fmt::format("Discord {} answered something that is not JSON", route), reply.status);
    }
    co_return std::move(*answer);
}

Json frame(int op, Json data) { return Json{{"op", op}, {"d", std::move(data)}}; }

// Close codes after which Discord will not take this bot again as it is: a bad token, intents it may not have, a
// version it does not speak.
bool fatal_close(int code) { return code == 4004 || (code >= 4010 && code <= 4014); }
// Close codes after which the session cannot be resumed (an invalid sequence number, a session that timed out).
bool session_lost(int code) { return code == 4007 || code == 4009; }

// Read positions, kept per bot: {bot id: {channel id: id of the last message taken in}}. One file holds those of
// every bot of a persona.
using Positions = std::map<std::string, std::string>;

Json stored_positions(const fs::path& file) {
    const std::optional<std::string> text = paths::read_file(file);
    std::optional<Json> all = text ? parse_foreign_json(*text) : std::nullopt;
    return all && all->is_object() ? std::move(*all) : Json::object();
}

Positions bot_positions(const Json& all, const std::string& bot_id) {
    Positions positions;
    for (const auto& [channel, id] : member(all, bot_id).items()) {
        if (discord::snowflake(channel) && id.is_string() && discord::snowflake(id.get_ref<const std::string&>())) {
            positions[channel] = id.get<std::string>();
        }
    }
    return positions;
}

milliseconds jittered(milliseconds interval) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    return milliseconds(static_cast<long long>(static_cast<double>(interval.count()) * fraction(random)));
}

}  // namespace

struct DiscordConnection::Gateway {
    std::string token;
    std::string bot_id;
    int intents = discord::kDirectMessages | discord::kMessageContent;
    bool closed = false;
    std::string persona_name;
    fs::path media;
    Receiver receive;
    std::function<bool(const std::string&)> paired;
    fs::path positions_file;  // empty: nothing is kept
    Positions taken;          // paired chat -> the last message the persona took in
    Positions newest;         // chat -> the newest message handed over or waiting, so none goes twice
    // Chat not paired (yet) -> the last message handed over, where its position starts should it become paired.
    Positions offered;
    // The resumable session; empty until READY.
    std::string session_id;
    std::string resume_url;
    std::optional<long long> sequence;
    std::shared_ptr<ws::Client> socket;  // the live connection, so closing can break it at once
    std::shared_ptr<Task> running;
    // Messages waiting for the persona, handed over in order by one delivery task while the session keeps reading.
    std::deque<discord::Message> inbox;
    bool delivering = false;
    std::shared_ptr<Task> delivery;
    // A new session first fetches what the paired chats wrote while none was up; live messages are held meanwhile.
    bool catching_up = false;
    bool catch_up_again = false;  // a further session began during the fetch: fetch once more when it ends
    std::deque<discord::Message> held;
    std::shared_ptr<Task> catching;

    // Ends the session at once: no further step, the live connection broken, its tasks cancelled. Answers the tasks
    // that were running, for a caller that waits for them.
    std::vector<std::shared_ptr<Task>> close() {
        closed = true;
        if (socket) {
            socket->abort();
        }
        std::vector<std::shared_ptr<Task>> tasks;
        for (const std::shared_ptr<Task>& task : {running, delivery, catching}) {
            if (task) {
                task->cancel();
                tasks.push_back(task);
            }
        }
        return tasks;
    }
};

// The heartbeat's view of the connection it keeps alive.
struct DiscordConnection::Beat {
    std::shared_ptr<ws::Client> socket;
    milliseconds interval{0};
    bool acknowledged = true;
    bool silent = false;  // set when an acknowledgement was missing: the connection is a zombie and was broken
};

// How a connection was left, and what comes next.
struct DiscordConnection::Leave {
    enum class Next { resume, identify, retry, end } next = Next::retry;
    std::string error;   // why, for a retry or an end; empty for an orderly reconnect
    bool ready = false;  // the connection reached READY or RESUMED
};

namespace discord {

asio::awaitable<Json> get_me(std::string base_url, std::string token, std::chrono::seconds timeout) {
    co_return co_await call(base_url, token, "GET", "/users/@me", std::nullopt, timeout);
}

}  // namespace discord

DiscordConnection::DiscordConnection(asio::any_io_executor executor, DiscordOptions options)
    : executor_(std::move(executor)), options_(std::move(options)), commits_(std::make_unique<CommitQueue>()) {
    if (!options_.gateway_url.empty()) {
        gateway_url_ = with_query(options_.gateway_url);
    }
}

DiscordConnection::~DiscordConnection() {
    for (auto& [token, gateway] : gateways_) {
        gateway->close();
    }
}

asio::awaitable<void> DiscordConnection::open_gateway(Channel, GatewayOptions options) {
    const Json me = co_await discord::get_me(options_.base_url, options.token, options_.timeout);
    if (const auto open = gateways_.find(options.token); open != gateways_.end() && !open->second->closed) {
        throw DiscordError("Gateway already open for this token");
    }
    auto gateway = std::make_shared<Gateway>();
    gateway->token = options.token;
    gateway->bot_id = text_of(me, "id");
    gateway->persona_name = std::move(options.persona_name);
    gateway->media = std::move(options.media);
    gateway->receive = std::move(options.receive);
    gateway->paired = std::move(options.paired);
    if (!options.read_positions.empty() && discord::snowflake(gateway->bot_id)) {
        gateway->positions_file = std::move(options.read_positions);
        if (!positions_.contains(gateway->positions_file)) {
            Json stored = Json::object();
            try {
                stored = stored_positions(gateway->positions_file);
            } catch (const std::exception& e) {
                // The bot works on; only what is written while it is away may be missed.
                logger::warning("Discord read positions not read", {{"error", e.what()}});
            }
            positions_[gateway->positions_file] = std::move(stored);
        }
        gateway->taken = bot_positions(positions_[gateway->positions_file], gateway->bot_id);
        gateway->newest = gateway->taken;
    }
    gateways_[gateway->token] = gateway;
    gateway->running = Task::start(executor_, run(gateway), "discord gateway");
}

asio::awaitable<void> DiscordConnection::close_gateway(std::string token) {
    const auto found = gateways_.find(token);
    if (found == gateways_.end()) {
        co_return;
    }
    const std::shared_ptr<Gateway> gateway = found->second;
    gateways_.erase(found);
    for (const std::shared_ptr<Task>& task : gateway->close()) {
        co_await task->wait();
    }
}

asio::awaitable<void> DiscordConnection::stop() {
    stopped_ = true;
    while (!gateways_.empty()) {
        co_await close_gateway(gateways_.begin()->first);
    }
}

asio::awaitable<void> DiscordConnection::pause(milliseconds wait) { co_await sleep_for(wait); }

// ---- The gateway session --------------------------------------------------------------------------------------------

asio::awaitable<void> DiscordConnection::run(std::shared_ptr<Gateway> gateway) {
    milliseconds wait = options_.first_pause;
    bool failing = false;
    while (!gateway->closed && !stopped_) {
        const Leave left = co_await session(gateway);
        if (gateway->closed || stopped_) {
            co_return;
        }
        if (left.ready) {
            wait = options_.first_pause;
            if (failing) {
                logger::info("Discord gateway recovered", {{"token", mask_sensitive(gateway->token)}});
                failing = false;
            }
        }
        if (!left.error.empty()) {
            if (!failing || left.next == Leave::Next::end) {
                // Once per outage: the session keeps trying meanwhile.
                const Details details{{"token", mask_sensitive(gateway->token)}, {"error", left.error}};
                logger::warning("Discord gateway error", details);
                bus::broadcast("Discord gateway error", details);
            }
            failing = true;
        }
        if (left.next == Leave::Next::end) {
            co_return;  // the persona's next start opens the gateway again
        }
        if (left.next == Leave::Next::identify) {
            gateway->session_id.clear();
            gateway->resume_url.clear();
            gateway->sequence.reset();
            co_await pause(options_.invalid_session_pause);
            continue;
        }
        if (left.next == Leave::Next::resume && left.ready) {
            continue;  // Discord asked for a new connection: go at once
        }
        co_await pause(wait);
        wait = std::min(wait * 2, options_.longest_pause);
    }
}

asio::awaitable<DiscordConnection::Leave> DiscordConnection::session(std::shared_ptr<Gateway> gateway) {
    std::exception_ptr failure;
    Leave left;
    auto beat = std::make_shared<Beat>();
    std::shared_ptr<Task> heartbeat_task;
    try {
        const bool resuming = !gateway->session_id.empty() && !gateway->resume_url.empty();
        std::string url;
        if (resuming) {
            url = with_query(gateway->resume_url);
        } else {
            url = co_await gateway_address(gateway->token);
        }
        ws::Options socket_options;
        socket_options.connect_timeout = options_.timeout;
        socket_options.user_agent = kUserAgent;
        beat->socket = co_await ws::Client::connect(url, socket_options);
        gateway->socket = beat->socket;
        if (gateway->closed || stopped_) {
            beat->socket->abort();
            co_return left;
        }
        // Hello comes first and names the heartbeat interval.
        const std::optional<std::string> hello_text = co_await beat->socket->read(options_.timeout);
        const std::optional<Json> hello = hello_text ? parse_foreign_json(*hello_text) : std::nullopt;
        if (!hello || !hello->is_object() || hello->value("op", -1) != 10) {
            throw DiscordError("Discord's gateway did not say hello");
        }
        const Json interval = member(*hello, "d").value("heartbeat_interval", Json());
        beat->interval = interval.is_number() && interval.get<double>() > 0
                             ? milliseconds(static_cast<long long>(interval.get<double>()))
                             : kDefaultHeartbeat;
        beat->interval = std::clamp(beat->interval, kShortestHeartbeat, kLongestHeartbeat);
        heartbeat_task = Task::start(executor_, heartbeat(gateway, beat), "discord heartbeat");
        Json greeting;
        if (resuming) {
            greeting = frame(6, Json{{"token", gateway->token},
                                     {"session_id", gateway->session_id},
                                     {"seq", gateway->sequence ? Json(*gateway->sequence) : Json()}});
        } else {
            greeting = frame(2, Json{{"token", gateway->token},
                                     {"intents", gateway->intents},
                                     {"properties", {{"os", "linux"}, {"browser", "orvanta"}, {"device", "orvanta"}}}});
        }
        co_await beat->socket->write(to_line(greeting));
        left = co_await converse(gateway, beat);
    } catch (...) {
        failure = std::current_exception();
    }
    if (heartbeat_task) {
        heartbeat_task->cancel();
        co_await heartbeat_task->wait();
    }
    if (beat->socket) {
        // A code other than 1000 and 1001 keeps the session resumable.
        co_await beat->socket->close(left.next == Leave::Next::end ? 1000 : 4000);
    }
    gateway->socket.reset();
    rethrow_if_cancellation(failure);
    if (failure) {
        left.next = Leave::Next::retry;
        left.error = beat->silent ? "Discord stopped acknowledging heartbeats" : failure_text(failure);
    }
    co_return left;
}

asio::awaitable<DiscordConnection::Leave> DiscordConnection::converse(std::shared_ptr<Gateway> gateway,
                                                                      std::shared_ptr<Beat> beat) {
    Leave left;
    // The heartbeat breaks a connection whose acknowledgements stop; this is the backstop for a silent one.
    const milliseconds silence = beat->interval * 3;
    while (true) {
        const std::optional<std::string> text = co_await beat->socket->read(silence);
        if (gateway->closed || stopped_) {
            co_return left;
        }
        if (!text) {
            const int code = beat->socket->close_code();
            if (code == 1000 || code == 1001) {
                left.next = Leave::Next::resume;
            } else if (fatal_close(code)) {
                left.next = Leave::Next::end;
                left.error = fmt::format("Discord closed the gateway for good (code {})", code);
            } else {
                left.next = session_lost(code) ? Leave::Next::identify : Leave::Next::retry;
                left.error = fmt::format("Discord closed the gateway (code {})", code);
            }
            co_return left;
        }
        const std::optional<discord::Frame> received = discord::read_frame(*text);
        if (!received) {
            logger::warning("Discord sent a gateway frame that is not JSON", {{"bytes", text->size()}});
            continue;
        }
        switch (received->op) {
            case 0: {
                if (received->sequence) {
                    gateway->sequence = received->sequence;
                }
                if (received->event == "READY") {
                    gateway->session_id = text_of(received->data, "session_id");
                    gateway->resume_url = text_of(received->data, "resume_gateway_url");
                    left.ready = true;
                    start_catching_up(gateway);  // a new session: nothing missed is replayed
                } else if (received->event == "RESUMED") {
                    left.ready = true;
                } else if (received->event == "MESSAGE_CREATE") {
                    if (std::optional<discord::Message> message =
                            discord::read_message(received->data, gateway->bot_id, gateway->persona_name)) {
                        take(gateway, std::move(*message));
                    }
                }
                break;
            }
            case 1: {  // Discord wants a beat now
                const Json beat_frame = frame(1, gateway->sequence ? Json(*gateway->sequence) : Json());
                co_await beat->socket->write(to_line(beat_frame));
                break;
            }
            case 7:
                left.next = Leave::Next::resume;
                co_return left;
            case 9:
                left.next = received->data.is_boolean() && received->data.get<bool>() ? Leave::Next::resume
                                                                                      : Leave::Next::identify;
                co_return left;
            case 11:
                beat->acknowledged = true;
                break;
            default:
                break;
        }
    }
}

asio::awaitable<void> DiscordConnection::heartbeat(std::shared_ptr<Gateway> gateway, std::shared_ptr<Beat> beat) {
    // The first beat falls at a random point of the first interval, so many bots starting together do not beat in
    // step.
    co_await pause(jittered(beat->interval));
    while (!gateway->closed && !stopped_) {
        if (!beat->acknowledged) {
            beat->silent = true;
            beat->socket->abort();
            co_return;
        }
        beat->acknowledged = false;
        const Json beat_frame = frame(1, gateway->sequence ? Json(*gateway->sequence) : Json());
        std::exception_ptr failure;
        try {
            co_await beat->socket->write(to_line(beat_frame));
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancellation(failure);
        if (failure) {
            co_return;  // the session's read sees the broken connection
        }
        co_await pause(beat->interval);
    }
}

asio::awaitable<std::string> DiscordConnection::gateway_address(const std::string& token) {
    if (gateway_url_.empty()) {
        const Json answer =
            co_await call(options_.base_url, token, "GET", "/gateway/bot", std::nullopt, options_.timeout);
        const std::string url = text_of(answer, "url");
        if (!url.starts_with("wss://") && !url.starts_with("ws://")) {
            throw DiscordError("Discord named no gateway address");
        }
        gateway_url_ = with_query(url);
    }
    co_return gateway_url_;
}

// ---- Inbound --------------------------------------------------------------------------------------------------------

void DiscordConnection::take(const std::shared_ptr<Gateway>& gateway, discord::Message message) {
    if (gateway->catching_up) {
        gateway->held.push_back(std::move(message));  // after what the history holds from before it
        return;
    }
    queue(gateway, std::move(message));
}

void DiscordConnection::queue(const std::shared_ptr<Gateway>& gateway, discord::Message message) {
    std::string& newest = gateway->newest[message.channel];
    if (!newest.empty() && !discord::later(message.id, newest)) {
        return;  // handed over already: replayed after a resume, or both fetched and received live
    }
    newest = message.id;
    if (gateway->newest.size() > kRememberedChats) {
        std::erase_if(gateway->newest, [&](const auto& entry) {
            return entry.first != message.channel && !gateway->taken.contains(entry.first);
        });
    }
    gateway->inbox.push_back(std::move(message));
    if (!gateway->delivering) {
        gateway->delivering = true;
        gateway->delivery = Task::start(executor_, deliver(gateway), "discord delivery");
    }
}

bool DiscordConnection::is_paired(const Gateway& gateway, const std::string& channel) {
    return gateway.paired && gateway.paired(channel);
}

void DiscordConnection::remember(Gateway& gateway, const std::string& channel, const std::string& id, bool paired) {
    if (gateway.positions_file.empty()) {
        return;
    }
    if (!paired) {
        std::string& offered = gateway.offered[channel];
        if (offered.empty() || discord::later(id, offered)) {
            offered = id;
        }
        if (gateway.offered.size() > kRememberedChats) {
            std::erase_if(gateway.offered, [&](const auto& entry) { return entry.first != channel; });
        }
        return;
    }
    store_position(gateway, channel, id);
}

void DiscordConnection::chat_paired(const std::string& token, const std::string& chat) {
    const auto found = gateways_.find(token);
    if (found == gateways_.end() || found->second->positions_file.empty()) {
        return;
    }
    Gateway& gateway = *found->second;
    const auto offered = gateway.offered.find(chat);
    if (offered == gateway.offered.end()) {
        return;
    }
    const std::string id = offered->second;
    gateway.offered.erase(offered);
    store_position(gateway, chat, id);
}

void DiscordConnection::store_position(Gateway& gateway, const std::string& channel, const std::string& id) {
    std::string& last = gateway.taken[channel];
    if (!last.empty() && !discord::later(id, last)) {
        return;
    }
    last = id;
    Json& all = positions_[gateway.positions_file];
    all[gateway.bot_id] = gateway.taken;
    try {
        commits_->write(
            gateway.positions_file, [&](const ContentSink& sink) { sink(to_line(all) + "\n"); }, 0600);
    } catch (const std::exception& e) {
        logger::warning("Discord read position not saved", {{"error", e.what()}});
    }
}

void DiscordConnection::start_catching_up(const std::shared_ptr<Gateway>& gateway) {
    if (gateway->taken.empty()) {
        return;  // no chat paired and read yet: there is nothing to come back to
    }
    if (gateway->catching_up) {
        gateway->catch_up_again = true;
        return;
    }
    gateway->catching_up = true;
    gateway->catching = Task::start(executor_, catch_up(gateway), "discord catch-up");
}

asio::awaitable<void> DiscordConnection::catch_up(std::shared_ptr<Gateway> gateway) {
    do {
        gateway->catch_up_again = false;
        const Positions chats = gateway->taken;
        for (const auto& [channel, id] : chats) {
            if (gateway->closed || stopped_) {
                co_return;
            }
            if (!is_paired(*gateway, channel)) {
                continue;
            }
            std::exception_ptr failure;
            try {
                co_await fetch_missed(gateway, channel);
            } catch (...) {
                failure = std::current_exception();
            }
            rethrow_if_cancellation(failure);
            if (failure) {
                // What the fetch did not bring is missed; the live session goes on.
                logger::warning("Discord messages written while away not fetched", {{"error", failure_text(failure)}});
            }
        }
    } while (gateway->catch_up_again && !gateway->closed && !stopped_);
    gateway->catching_up = false;
    while (!gateway->held.empty()) {
        queue(gateway, std::move(gateway->held.front()));
        gateway->held.pop_front();
    }
}

asio::awaitable<void> DiscordConnection::fetch_missed(std::shared_ptr<Gateway> gateway, std::string channel) {
    std::string after = gateway->newest[channel];
    if (after.empty()) {
        co_return;  // without a position the route would answer the newest messages, read or not
    }
    while (true) {
        const std::string path = fmt::format("/channels/{}/messages?after={}&limit={}", channel, after, kHistoryPage);
        std::optional<discord::HistoryPage> page = discord::read_history(
            co_await call(options_.base_url, gateway->token, "GET", path, std::nullopt, options_.timeout));
        if (!page) {
            throw DiscordError(
                fmt::format("Discord GET /channels/{}/messages answered something that is not a list", channel));
        }
        if (page->messages.size() < page->entries) {
            logger::warning("Discord history entries without a message id skipped",
                            {{"entries", page->entries - page->messages.size()}});
        }
        for (const Json& data : page->messages) {
            // The same reading as a live message: only people's words, and in a guild only those meant for her.
            if (std::optional<discord::Message> message =
                    discord::read_message(data, gateway->bot_id, gateway->persona_name)) {
                queue(gateway, std::move(*message));
            }
        }
        if (page->entries < static_cast<std::size_t>(kHistoryPage) || page->newest.empty() ||
            !discord::later(page->newest, after)) {
            co_return;
        }
        after = std::move(page->newest);
    }
}

asio::awaitable<void> DiscordConnection::deliver(std::shared_ptr<Gateway> gateway) {
    while (!gateway->inbox.empty() && !gateway->closed && !stopped_) {
        discord::Message message = std::move(gateway->inbox.front());
        gateway->inbox.pop_front();
        Inbound inbound{.token = gateway->token,
                        .chat = message.channel,
                        .text = std::move(message.text),
                        .command = "",
                        .attachment = {}};
        if (message.attachment) {
            inbound.name = message.attachment->name;
            inbound.attachment = co_await download(*gateway, std::move(*message.attachment));
        }
        // Asked before the hand-over as well: a persona whose serving ends during it no longer names her chats when
        // it returns, and the message she took in would then come back after the restart.
        const bool paired_before = is_paired(*gateway, message.channel);
        std::exception_ptr failure;
        // A sticker, an embed, or a file that could not be fetched has nothing to take in.
        if (gateway->receive && (!inbound.text.empty() || !inbound.attachment.empty())) {
            try {
                co_await gateway->receive(std::move(inbound));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Handed over is read, even when closing cut the hand-over short: by then the persona may hold the message,
        // and one she took in must not come back after a restart.
        remember(*gateway, message.channel, message.id, paired_before || is_paired(*gateway, message.channel));
        rethrow_if_cancellation(failure);
        if (failure) {
            // One message the persona could not take never stops the bot.
            logger::warning("Discord message not taken in", {{"error", failure_text(failure)}});
        }
    }
    gateway->delivering = false;
}

asio::awaitable<fs::path> DiscordConnection::download(const Gateway& gateway, discord::Attachment attachment) {
    std::error_code code;
    const fs::path folder = gateway.media.empty() ? fs::temp_directory_path(code) : gateway.media;
    fs::create_directories(folder, code);
    const fs::path file = folder / ("discord-" + attachment.id + "." + attachment.extension);
    http::Request request;
    request.url = attachment.url;  // attachment links carry their own access: no token goes with them
    request.read_timeout = options_.timeout;
    if (co_await download_to(std::move(request), file, kDownloadLimit)) {
        co_return file;
    }
    logger::warning("Discord attachment could not be downloaded", {{"attachment", attachment.id}});
    co_return fs::path();
}

// ---- Sends ----------------------------------------------------------------------------------------------------------

asio::awaitable<void> DiscordConnection::send(std::string token, std::string target, std::string text) {
    const std::string path = "/channels/" + checked_channel(target) + "/messages";
    for (const std::string& piece : message_pieces(text, discord::kMessageLimit)) {
        co_await call(options_.base_url, token, "POST", path, Json{{"content", piece}}, options_.timeout);
    }
}

asio::awaitable<void> DiscordConnection::typing(std::string token, std::string target) {
    const std::string path = "/channels/" + checked_channel(target) + "/typing";
    co_await call(options_.base_url, token, "POST", path, std::nullopt, options_.timeout);
}

asio::awaitable<void> DiscordConnection::send_voice(std::string token, std::string target, fs::path file,
                                                    std::string caption) {
    const std::string type = lower(file.extension().string()) == ".wav" ? "audio/wav" : "audio/mpeg";
    co_await upload(std::move(token), std::move(target), std::move(file), type, std::move(caption));
}

asio::awaitable<void> DiscordConnection::send_image(std::string token, std::string target, fs::path file,
                                                    std::string caption) {
    const std::string type = image_type(file);
    co_await upload(std::move(token), std::move(target), std::move(file), type, std::move(caption));
}

asio::awaitable<void> DiscordConnection::send_document(std::string token, std::string target, fs::path file,
                                                       std::string caption) {
    co_await upload(std::move(token), std::move(target), std::move(file), "application/octet-stream",
                    std::move(caption));
}

asio::awaitable<void> DiscordConnection::upload(std::string token, std::string target, fs::path file,
                                                std::string content_type, std::string caption) {
    const std::string path = "/channels/" + checked_channel(target) + "/messages";
    http::Request request;
    request.method = "POST";
    request.url = trimmed_base(options_.base_url) + path;
    request.headers = headers_for(token);
    request.origin_only_headers = {"Authorization"};
    request.read_timeout = kUploadTimeout;
    http::FormPart payload =
        http::FormPart::field("payload_json", to_line(caption.empty() ? Json::object() : Json{{"content", caption}}));
    payload.content_type = "application/json";
    request.form.push_back(std::move(payload));
    http::FormPart part = http::FormPart::file_at("files[0]", file);
    part.content_type = std::move(content_type);
    request.form.push_back(std::move(part));
    const http::Reply reply = co_await exchange(std::move(request), "POST " + path);
    if (reply.status >= 400) {
        // Discord's refusal is its answer; the Agent goes on either way.
        logger::warning("Discord upload refused", {{"reason", refusal(reply.status, reply.body)}});
    }
}

}  // namespace orvanta::agents
