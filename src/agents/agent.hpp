#pragma once
// A served persona: her voices, memory and Living, her running clock, and one gateway per channel she is reached on.
// What a gateway receives comes straight to her Agent, which routes it to intake, runs pairing and answers the chat
// commands; her expression (write, say, draw, send, notify) comes from her mind through the Agent's outlet and goes
// out to the channels. The Agent routes; the rules live in the business operations it calls.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/connection.hpp"
#include "mind/expression.hpp"
#include "mind/living.hpp"
#include "runtime/bus.hpp"
#include "runtime/records.hpp"
#include "runtime/time.hpp"

namespace orvanta {
class Task;
namespace environment {
struct PairData;
}
}  // namespace orvanta

namespace orvanta::agents {

// One opened gateway. A configured channel is the very record in the persona's channel list, so pairing it shows here
// at once.
struct GatewayEntry {
    std::shared_ptr<Channel> channel;
    std::shared_ptr<Connection> connection;
    std::string token;
};

// A chat that claimed pairing: the channel it would become, and when its code was issued.
struct PairingClaim {
    Channel channel;
    TimePoint created_at;
};

// What an Agent asks of the manager that serves it; both start separate tasks, so the asking handler ends first.
struct Serving {
    std::function<void(std::string persona_id)> restart;
    std::function<void(std::string persona_id)> remove;
};

class Agent : public std::enable_shared_from_this<Agent> {
public:
    // Builds the voices, loads the memory and subscribes the pulse. Throws when the memory file does not parse.
    Agent(std::shared_ptr<Persona> persona, Connections connections, Serving serving = {});
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Plugs her outlet in, starts the connects of the configured channels and the web channel, and her clock.
    void start() {
        serve();
        begin();
    }
    // start() without the clock: she takes messages in, and the first pass of `begin` takes them up.
    void serve();
    // Starts her clock, the first pass and every one after; nothing when serving failed or she was stopped.
    void begin();
    // Unplugs the outlet, cancels the connects and what she was expressing, closes the gateways and stops the worker.
    // Never started again.
    asio::awaitable<void> stop();

    // What a gateway of `channel_type` received. Finishes once the persona took it in or it was answered.
    asio::awaitable<void> receive(std::string channel_type, Inbound inbound);

    // Completes the pairing of the chat that was sent `code` (any case).
    asio::awaitable<Outcome<environment::PairData>> pair(std::string code);
    // One heartbeat of the persona at `at`: her health check, then the routines due since her previous heartbeat
    // (for the first one, since she last woke). Failures propagate to the caller.
    asio::awaitable<void> heartbeat_tick(TimePoint at = now());
    // Her night (see day_cycle::sleep). A sleep asked for while one runs waits for that one and shares its outcome;
    // a night cut short by the Agent stopping answers "Sleep failed unexpectedly.".
    asio::awaitable<Outcome<>> sleep();

    const std::shared_ptr<Persona>& persona() const { return persona_; }
    const std::shared_ptr<Living>& living() const { return living_; }
    const std::shared_ptr<Ego>& ego() const { return living_->ego; }
    const std::vector<GatewayEntry>& gateways() const { return gateways_; }
    const std::map<std::string, PairingClaim>& pairing_codes() const { return pairing_codes_; }
    const std::shared_ptr<Channel>& last_channel() const { return last_channel_; }
    // Waits until every connect started so far has ended (for callers that need the gateways open).
    asio::awaitable<void> connected();

    // How long a pairing code stays valid.
    static constexpr std::chrono::minutes kPairingLifetime{10};

private:
    // ---- Channels ----
    void connect(std::shared_ptr<Channel> channel);
    asio::awaitable<void> open(std::shared_ptr<Channel> channel);
    const GatewayEntry* paired_gateway(const std::string& type, const std::string& token,
                                       const std::string& target) const;
    asio::awaitable<void> claim_pairing(std::string type, std::string token, std::string target);
    // The paired gateway serving the chat; without one, the chat's claim to pairing is run and none comes back.
    asio::awaitable<std::optional<GatewayEntry>> paired_or_claim(std::string type, std::string token,
                                                                 std::string target);
    asio::awaitable<void> say_hello(GatewayEntry gateway);
    // Sends `text` through the gateway to its channel's chat, ignoring failures.
    asio::awaitable<void> reply(GatewayEntry gateway, std::string text);

    // ---- Inbound ----
    asio::awaitable<void> on_telegram(Inbound inbound);
    asio::awaitable<void> on_discord(Inbound inbound);
    asio::awaitable<void> on_web(Inbound inbound);
    // Intake of a saved file by its extension, with the name its sender gave it (for display); a refusal's message
    // goes back through the gateway. `unknown` is said when no sense takes the extension (nothing when empty).
    asio::awaitable<void> route_file(GatewayEntry gateway, std::filesystem::path file, std::string caption,
                                     std::string name, bool answer_unknown);
    asio::awaitable<void> route_text(GatewayEntry gateway, std::string text);
    // A message from a paired chat: its file (saved as `type` media) with its words, or else its words.
    asio::awaitable<void> route_message(GatewayEntry gateway, Inbound inbound, std::string type);
    // A received file copied into the media directory as "{type}-{YYYYMMDD-HHMMSS}{ext}"; empty for an empty path.
    std::filesystem::path save_received(const std::filesystem::path& file, const std::string& type);

    // ---- Day and night ----
    struct NightTask {
        std::shared_ptr<Task> task;
        std::shared_ptr<std::optional<Outcome<>>> outcome;
    };
    static asio::awaitable<void> spend_night(std::shared_ptr<Agent> self,
                                             std::shared_ptr<std::optional<Outcome<>>> out);
    // Takes her out of service, once what she is still expressing has gone out.
    asio::awaitable<void> retire();

    // ---- Expression ----
    class Outlet;
    // Her outlet, bound to this Agent.
    std::shared_ptr<orvanta::Outlet> make_outlet();
    // Queues one piece of her expression; the queue is worked through in order by one task at a time.
    void enqueue(std::function<asio::awaitable<void>()> job);
    asio::awaitable<void> drain();
    asio::awaitable<void> express(Expression expression);
    asio::awaitable<void> show_typing();
    asio::awaitable<void> write(Write act);
    asio::awaitable<void> say(Say act);
    asio::awaitable<void> draw(Draw act);
    asio::awaitable<void> send(Send act);
    asio::awaitable<void> notify(Notify act);
    // The gateways an expression goes to: those of the last channel, else all.
    std::vector<GatewayEntry> targets() const;
    // The conversation entry's channel: the last channel's type and name, or none.
    std::optional<Channel> spoken_on() const;
    void remember_act(const std::string& tool, Json arguments, std::string status, std::string result,
                      MessageFields fields = {});
    // Records a failed act for the persona to read and wakes her.
    void fail_act(const std::string& tool, Json arguments, std::string result);
    void log_line(std::string content, std::optional<Media> media = std::nullopt, Json extra = Json::object(),
                  bool with_channel = true);

    std::shared_ptr<Persona> persona_;
    asio::any_io_executor executor_;  // the main loop's
    Connections connections_;
    Serving serving_;
    std::vector<GatewayEntry> gateways_;
    std::map<std::string, PairingClaim> pairing_codes_;
    std::shared_ptr<Channel> last_channel_;
    std::vector<std::shared_ptr<Task>> connects_;
    std::deque<std::function<asio::awaitable<void>()>> outbox_;
    std::shared_ptr<Task> expressing_;  // the task working through the outbox, while there is one
    bool served_ = false;
    bool stopped_ = false;
    NightTask night_;
    std::optional<TimePoint> last_beat_;

    std::shared_ptr<Memory> memory_;
    std::shared_ptr<Living> living_;
};

}  // namespace orvanta::agents
