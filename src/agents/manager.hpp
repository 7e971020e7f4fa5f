#pragma once
// The daemon's persona-shaped state: one connection per channel type, the registry of served personas (each an
// Agent), and the heartbeat that ticks them every minute.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent.hpp"
#include "agents/connection.hpp"

namespace orvanta {
class Task;
}

namespace orvanta::agents {

class WebGateway;

class Manager {
public:
    // Without a heartbeat interval no heartbeat runs (tests tick the Agents themselves).
    explicit Manager(asio::any_io_executor executor,
                     std::optional<std::chrono::steady_clock::duration> heartbeat = std::chrono::seconds(60));
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Creates the connections, starts the heartbeat and serves every active persona on disk. `registered` is called
    // once every one of them is served, before their clocks begin: from then on a request finds each of them. The
    // clocks begin a moment later, a few per turn of the loop, so that requests are answered in between: with many
    // personas, a first pass each would otherwise stand between the dashboard and its first answer.
    asio::awaitable<void> start(std::function<void()> registered = {});
    // Ends the heartbeat, stops every Agent and the connections.
    asio::awaitable<void> stop();

    std::shared_ptr<Agent> find(const std::string& persona_id) const;
    // Builds, registers (replacing any Agent of the same id) and starts an Agent.
    std::shared_ptr<Agent> add(std::shared_ptr<Persona> persona);
    asio::awaitable<void> remove(std::string persona_id);
    // Re-reads the persona from disk and serves her anew; null when she is not served, gone or not active.
    asio::awaitable<std::shared_ptr<Agent>> restart(std::string persona_id);
    // A channel of `type` with `credentials`, once its bot token is known to work. Throws std::invalid_argument
    // "Unsupported channel type: {type}" for a type no connection serves, and whatever the check throws.
    asio::awaitable<Channel> validate_channel(std::string type, Json credentials);

    // Called when the heartbeat fails; the daemon shuts down.
    std::function<void()> on_fatal;

    const Connections& connections() const { return connections_; }
    const std::shared_ptr<WebGateway>& web() const { return web_; }
    std::vector<std::shared_ptr<Agent>> agents() const;

private:
    static asio::awaitable<void> beat(Manager* self);
    // Builds, registers (replacing any Agent of the same id) and serves an Agent, her clock not yet begun.
    std::shared_ptr<Agent> enlist(std::shared_ptr<Persona> persona);
    Serving serving();

    asio::any_io_executor executor_;
    std::optional<std::chrono::steady_clock::duration> heartbeat_interval_;
    Connections connections_;
    std::shared_ptr<WebGateway> web_;
    std::map<std::string, std::shared_ptr<Agent>> registry_;
    std::shared_ptr<Task> heartbeat_;
    // Alive while the manager is; tasks the Agents start check it before touching the manager.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvanta::agents
