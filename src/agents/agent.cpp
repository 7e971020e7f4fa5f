#include "agents/agent.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "home/paths.hpp"
#include "home/uploads.hpp"
#include "mind/clock.hpp"
#include "mind/cognition.hpp"
#include "mind/memory.hpp"
#include "persona/day_cycle.hpp"
#include "persona/environment.hpp"
#include "persona/health.hpp"
#include "persona/intake.hpp"
#include "persona/routines.hpp"
#include "persona/views.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"
#include "runtime/task.hpp"
#include "runtime/text.hpp"
#include "runtime/worker.hpp"

namespace orvanta::agents {

namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalidCode = "Pairing code is invalid or has expired.";

std::string token_of(const Channel& channel) {
    if (channel.credentials.is_object()) {
        const auto token = channel.credentials.find("token");
        if (token != channel.credentials.end() && token->is_string()) {
            return token->get<std::string>();
        }
    }
    return "";
}

// Six upper-case hexadecimal characters from the kernel's random source.
std::string pairing_code() {
    unsigned char bytes[3];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    return fmt::format("{:02X}{:02X}{:02X}", bytes[0], bytes[1], bytes[2]);
}

// Runs a send and drops its failure: one channel failing never stops the rest. Cancellation still ends the caller.
template <typename Send>
asio::awaitable<void> ignoring_failure(Send send) {
    std::exception_ptr failure;
    try {
        co_await send();
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
}

}  // namespace

Agent::Agent(std::shared_ptr<Persona> persona, Connections connections, Serving serving)
    : persona_(std::move(persona)), connections_(std::move(connections)), serving_(std::move(serving)) {
    memory_ = std::make_shared<Memory>(persona_);
    asio::io_context* loop = bus::main_loop();
    if (loop == nullptr) {
        loop = current_loop();
    }
    if (loop == nullptr) {
        throw std::logic_error("an Agent needs the main loop");
    }
    executor_ = loop->get_executor();
    living_ = make_living(persona_, Worker::create(executor_), memory_, cognition::functions());
}

Agent::~Agent() = default;

// ---- Life cycle -----------------------------------------------------------------------------------------------------

void Agent::serve() {
    std::vector<Channel>* configured = persona_->channels ? &*persona_->channels : nullptr;
    if (configured != nullptr) {
        for (const Channel& channel : *configured) {
            if (!connections_.contains(channel.type)) {
                logger::error("Cannot start agent \u2014 no connection for channel type",
                              {{"persona", persona_}, {"channel_type", channel.type}});
                return;
            }
        }
    }
    living_->outlet = make_outlet();
    try {
        // Her first day begins when she is first served; a missed night is counted from here.
        if (!routines::last_woke(persona_->id)) {
            routines::mark_woke(persona_->id, now());
        }
    } catch (const std::exception& error) {
        logger::warning("Could not record waking", {{"persona", persona_}, {"error", error.what()}});
    }
    living_->phase(Phase::DAY);
    if (configured != nullptr) {
        for (Channel& channel : *configured) {
            // Aliasing: the entry is the persona's own record, kept alive with her.
            connect(std::shared_ptr<Channel>(persona_, &channel));
        }
    }
    connect(std::make_shared<Channel>(Channel{.type = "web", .name = persona_->id}));

    served_ = true;
    logger::info("Serving persona", {{"persona", persona_}});
}

void Agent::begin() {
    if (!served_ || stopped_) {
        return;
    }
    std::shared_ptr<Living> living = living_;
    living_->pulse->worker()->run([living] { return clock::run(living); });
}

asio::awaitable<void> Agent::stop() {
    std::shared_ptr<Agent> keep = shared_from_this();
    logger::info("Tearing down agent", {{"persona", persona_}});
    stopped_ = true;
    if (const std::shared_ptr<Task> night = night_.task) {
        // A night left running would wake her on a fresh worker after she stopped being served.
        night->cancel();
        co_await night->wait();
    }
    living_->outlet = std::make_shared<SilentOutlet>();
    outbox_.clear();
    if (const std::shared_ptr<Task> expressing = expressing_) {
        expressing->cancel();
        co_await expressing->wait();
    }
    const std::vector<std::shared_ptr<Task>> connects = std::move(connects_);
    connects_.clear();
    for (const auto& task : connects) {
        task->cancel();
    }
    for (const auto& task : connects) {
        co_await task->wait();
    }
    const std::vector<GatewayEntry> gateways = std::move(gateways_);
    gateways_.clear();
    for (const GatewayEntry& gateway : gateways) {
        co_await ignoring_failure([&] { return gateway.connection->close_gateway(gateway.token); });
    }
    co_await living_->pulse->worker()->stop();
    living_->pulse->dispose();
}

asio::awaitable<void> Agent::connected() {
    std::shared_ptr<Agent> keep = shared_from_this();
    const std::vector<std::shared_ptr<Task>> connects = connects_;
    for (const auto& task : connects) {
        co_await task->wait();
    }
}

// ---- Day and night --------------------------------------------------------------------------------------------------

asio::awaitable<void> Agent::heartbeat_tick(TimePoint at) {
    std::shared_ptr<Agent> keep = shared_from_this();
    if (stopped_) {
        co_return;
    }
    const TimePoint since = last_beat_ ? *last_beat_ : routines::last_woke(persona_->id).value_or(at);
    routines::SleepFunction sleep = [self = keep] { return self->sleep(); };
    co_await health::heartbeat(living_->ego, living_, std::move(sleep), routines::Beat{.now = at, .since = since});
    // Only a heartbeat that got through its routines moves the window on, so a night that could not be started is
    // started by the next one.
    last_beat_ = at;
}

asio::awaitable<Outcome<>> Agent::sleep() {
    std::shared_ptr<Agent> keep = shared_from_this();
    if (stopped_) {
        co_return Outcome<>{.success = false, .message = std::string(day_cycle::kSleepFailed)};
    }
    if (!night_.task || night_.task->done()) {
        auto outcome = std::make_shared<std::optional<Outcome<>>>();
        night_ = NightTask{.task = Task::start(executor_, spend_night(keep, outcome), "sleep"), .outcome = outcome};
    }
    const NightTask night = night_;
    co_await night.task->wait();
    if (!*night.outcome) {
        co_return Outcome<>{.success = false, .message = std::string(day_cycle::kSleepFailed)};
    }
    co_return **night.outcome;
}

asio::awaitable<void> Agent::spend_night(std::shared_ptr<Agent> self, std::shared_ptr<std::optional<Outcome<>>> out) {
    *out = co_await day_cycle::sleep(self->living_->ego, self->living_);
}

// ---- Channels -------------------------------------------------------------------------------------------------------

void Agent::connect(std::shared_ptr<Channel> channel) {
    for (const GatewayEntry& gateway : gateways_) {
        if (gateway.channel == channel || (gateway.channel->type == channel->type && !channel->name.empty() &&
                                           gateway.channel->name == channel->name)) {
            return;
        }
    }
    connects_.push_back(Task::start(executor_, open(std::move(channel)), "connect channel"));
}

asio::awaitable<void> Agent::open(std::shared_ptr<Channel> channel) {
    std::shared_ptr<Agent> keep = shared_from_this();
    const std::shared_ptr<Connection> connection = connections_.at(channel->type);
    const std::string token = token_of(*channel);
    // The gateway hands what it receives straight to this Agent, while she is served.
    Receiver receive = [self = weak_from_this(), type = channel->type](Inbound inbound) -> asio::awaitable<void> {
        if (const std::shared_ptr<Agent> agent = self.lock()) {
            co_await agent->receive(type, std::move(inbound));
        }
    };
    // Only chats paired with her are tracked by a gateway that catches up on what it missed.
    std::function<bool(const std::string&)> paired = [self = weak_from_this(), type = channel->type,
                                                      token](const std::string& chat) {
        const std::shared_ptr<Agent> agent = self.lock();
        return agent && agent->paired_gateway(type, token, chat) != nullptr;
    };
    std::exception_ptr failure;
    try {
        co_await connection->open_gateway(
            *channel, GatewayOptions{.token = token,
                                     .persona_name = persona_->name,
                                     .media = paths::media(persona_->id),
                                     .receive = std::move(receive),
                                     .read_positions = paths::read_positions(persona_->id, channel->type),
                                     .paired = std::move(paired)});
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        // The persona is served without this channel until her next restart.
        logger::warning("Channel not opened",
                        {{"persona", persona_}, {"channel_type", channel->type}, {"error", failure_text(failure)}});
        co_return;
    }
    if (stopped_) {
        co_await ignoring_failure([&] { return connection->close_gateway(token); });
        co_return;
    }
    gateways_.push_back(GatewayEntry{.channel = std::move(channel), .connection = connection, .token = token});
}

const GatewayEntry* Agent::paired_gateway(const std::string& type, const std::string& token,
                                          const std::string& target) const {
    for (const GatewayEntry& gateway : gateways_) {
        const Channel& channel = *gateway.channel;
        if (channel.type == type && channel.verified_at && !channel.verified_at->empty() && channel.name == target &&
            (token.empty() || gateway.token == token)) {
            return &gateway;
        }
    }
    return nullptr;
}

asio::awaitable<void> Agent::claim_pairing(std::string type, std::string token, std::string target) {
    std::shared_ptr<Agent> keep = shared_from_this();
    const auto claimed = std::find_if(gateways_.begin(), gateways_.end(), [&](const GatewayEntry& gateway) {
        return gateway.channel->type == type && !gateway.channel->verified_at &&
               (token.empty() || gateway.token == token);
    });
    if (claimed == gateways_.end()) {
        co_return;
    }
    // One live code per chat: a chat that keeps writing before pairing is not sent, nor given, a code each time.
    const TimePoint at = now();
    std::erase_if(pairing_codes_, [&](const auto& entry) { return at - entry.second.created_at > kPairingLifetime; });
    if (std::any_of(pairing_codes_.begin(), pairing_codes_.end(), [&](const auto& entry) {
            const Channel& pending = entry.second.channel;
            return pending.type == type && pending.name == target && token_of(pending) == token;
        })) {
        co_return;
    }
    const GatewayEntry gateway = *claimed;
    gateway.channel->name = target;
    const std::string code = pairing_code();
    // The code holds from before it is sent: the person may enter it before the send's answer is back here, and a
    // second message from the chat meanwhile finds it live and gets no other code.
    pairing_codes_[code] =
        PairingClaim{.channel = Channel{.type = type, .name = target, .credentials = gateway.channel->credentials},
                     .created_at = at};
    try {
        co_await gateway.connection->send(
            gateway.token, target,
            fmt::format("Your pairing code is: {}\n\nEnter this code in the Orvanta web UI to verify this channel.\n"
                        "This code expires in 10 minutes.",
                        code));
    } catch (const boost::system::system_error& error) {
        pairing_codes_.erase(code);  // never reached the chat
        if (error.code() == asio::error::operation_aborted) {
            throw;
        }
    } catch (const std::exception&) {
        pairing_codes_.erase(code);
    }
}

asio::awaitable<std::optional<GatewayEntry>> Agent::paired_or_claim(std::string type, std::string token,
                                                                    std::string target) {
    std::shared_ptr<Agent> keep = shared_from_this();
    if (const GatewayEntry* paired = paired_gateway(type, token, target)) {
        co_return *paired;
    }
    co_await claim_pairing(std::move(type), std::move(token), std::move(target));
    co_return std::nullopt;
}

asio::awaitable<Outcome<environment::PairData>> Agent::pair(std::string code) {
    std::shared_ptr<Agent> keep = shared_from_this();
    for (char& c : code) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const auto found = pairing_codes_.find(code);
    if (found == pairing_codes_.end()) {
        co_return Outcome<environment::PairData>{.success = false, .message = kInvalidCode};
    }
    const PairingClaim claim = found->second;
    pairing_codes_.erase(found);
    if (now() - claim.created_at > kPairingLifetime) {
        co_return Outcome<environment::PairData>{.success = false, .message = kInvalidCode};
    }
    Outcome<environment::PairData> outcome = co_await environment::pair(persona_, claim.channel);
    if (outcome.success) {
        if (const GatewayEntry* gateway =
                paired_gateway(claim.channel.type, token_of(claim.channel), claim.channel.name)) {
            gateway->connection->chat_paired(gateway->token, claim.channel.name);
        }
    }
    co_return outcome;
}

asio::awaitable<void> Agent::reply(GatewayEntry gateway, std::string text) {
    co_await ignoring_failure([&] { return gateway.connection->send(gateway.token, gateway.channel->name, text); });
}

asio::awaitable<void> Agent::say_hello(GatewayEntry gateway) {
    std::shared_ptr<Agent> keep = shared_from_this();
    last_channel_ = gateway.channel;
    std::string text = "Hi there, no messages yet.";
    const Outcome<views::ConversationData> read = views::conversation(persona_);
    if (read.success && read.data && !read.data->messages.empty()) {
        const Json& last = read.data->messages.back();
        const bool person = last.value("role", "") == "person";
        const Json content = last.value("content", Json(""));
        text = fmt::format("Hi there, here is {} last message: {}", person ? "your" : persona_->name + "'s",
                           content.is_string() ? content.get<std::string>() : to_line(content));
    }
    co_await reply(std::move(gateway), std::move(text));
}

// ---- Inbound --------------------------------------------------------------------------------------------------------

fs::path Agent::save_received(const fs::path& file, const std::string& type) {
    if (file.empty()) {
        return {};
    }
    std::string extension = file.extension().string();
    if (extension.empty()) {
        extension = ".jpg";
    }
    fs::path saved = paths::copy_media_file(persona_->id, type + "-" + file_stamp(now()), extension, file);
    // The copy is hers now: an upload held for her, or what a chat gateway downloaded into her media, is not needed
    // any more.
    uploads::release(file);
    if (file.parent_path() == paths::media(persona_->id)) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    return saved;
}

asio::awaitable<void> Agent::route_text(GatewayEntry gateway, std::string text) {
    std::shared_ptr<Agent> keep = shared_from_this();
    const Outcome<> outcome = co_await intake::read(living_->ego, living_, std::move(text), *gateway.channel);
    if (!outcome.success && !outcome.message.empty()) {
        co_await reply(gateway, outcome.message);
    }
}

asio::awaitable<void> Agent::route_file(GatewayEntry gateway, fs::path file, std::string caption, std::string name,
                                        bool answer_unknown) {
    std::shared_ptr<Agent> keep = shared_from_this();
    const std::string extension = intake::extension_of(file);
    Outcome<> outcome;
    switch (sense_of(extension)) {
        case Sense::audio:
            outcome = co_await intake::hear(living_->ego, living_, file, caption, *gateway.channel, name);
            break;
        case Sense::image:
            outcome = co_await intake::see(living_->ego, living_, file, caption, *gateway.channel, name);
            break;
        case Sense::document:
            outcome = co_await intake::research(living_->ego, living_, file, caption, *gateway.channel, name);
            break;
        case Sense::none:
            if (answer_unknown) {
                co_await reply(gateway,
                               fmt::format("I can't perceive {} yet.", extension.empty() ? "this file" : extension));
            }
            co_return;
    }
    if (!outcome.success && !outcome.message.empty()) {
        co_await reply(gateway, outcome.message);
    }
}

asio::awaitable<void> Agent::route_message(GatewayEntry gateway, Inbound inbound, std::string type) {
    std::shared_ptr<Agent> keep = shared_from_this();
    last_channel_ = gateway.channel;
    if (inbound.attachment.empty()) {
        co_await route_text(gateway, std::move(inbound.text));
        co_return;
    }
    const fs::path saved = save_received(inbound.attachment, type);
    if (!saved.empty()) {
        co_await route_file(gateway, saved, std::move(inbound.text), std::move(inbound.name), true);
    }
}

asio::awaitable<void> Agent::receive(std::string channel_type, Inbound inbound) {
    std::shared_ptr<Agent> keep = shared_from_this();
    if (stopped_) {
        co_return;
    }
    if (channel_type == "telegram") {
        co_await on_telegram(std::move(inbound));
    } else if (channel_type == "discord") {
        co_await on_discord(std::move(inbound));
    } else if (channel_type == "web") {
        co_await on_web(std::move(inbound));
    }
}

asio::awaitable<void> Agent::on_telegram(Inbound inbound) {
    const std::optional<GatewayEntry> paired = co_await paired_or_claim("telegram", inbound.token, inbound.chat);
    if (!paired) {
        co_return;
    }
    const GatewayEntry gateway = *paired;
    if (!inbound.command.empty()) {
        if (inbound.command == "stop") {
            co_await living_->pulse->worker()->stop();
        } else if (inbound.command == "restart") {
            if (serving_.restart) {
                serving_.restart(persona_->id);
            }
        } else if (inbound.command == "hello") {
            co_await say_hello(gateway);
        }
        co_return;
    }
    co_await route_message(gateway, std::move(inbound), "telegram");
}

asio::awaitable<void> Agent::on_discord(Inbound inbound) {
    const std::optional<GatewayEntry> paired = co_await paired_or_claim("discord", inbound.token, inbound.chat);
    if (!paired) {
        co_return;
    }
    const GatewayEntry gateway = *paired;
    const std::string command = lower(std::string(trim(inbound.text)));
    if (command == "/hello") {
        co_await say_hello(gateway);
        co_return;
    }
    if (command == "/stop") {
        co_await living_->pulse->worker()->stop();
        co_return;
    }
    if (command == "/restart") {
        if (serving_.restart) {
            serving_.restart(persona_->id);
        }
        co_return;
    }
    co_await route_message(gateway, std::move(inbound), "discord");
}

asio::awaitable<void> Agent::on_web(Inbound inbound) {
    const auto web = std::find_if(gateways_.begin(), gateways_.end(),
                                  [](const GatewayEntry& gateway) { return gateway.channel->type == "web"; });
    if (web == gateways_.end()) {
        co_return;
    }
    const GatewayEntry gateway = *web;
    if (lower(std::string(trim(inbound.text))) == "/hello") {
        co_await say_hello(gateway);
        co_return;
    }
    last_channel_ = gateway.channel;
    if (inbound.attachment.empty()) {
        co_await route_text(gateway, std::move(inbound.text));
        co_return;
    }
    const fs::path saved = save_received(inbound.attachment, "web");
    if (!saved.empty()) {
        co_await route_file(gateway, saved, std::move(inbound.text), std::move(inbound.name), false);
    }
}

}  // namespace orvanta::agents
