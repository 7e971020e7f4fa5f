#include "agents/manager.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>

#include "agents/discord.hpp"
#include "agents/telegram.hpp"
#include "agents/web_gateway.hpp"
#include "persona/records.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"
#include "runtime/task.hpp"

namespace orvanta::agents {

namespace {

// One Agent's heartbeat; its failure is its own.
asio::awaitable<void> tick(std::shared_ptr<Agent> agent) {
    std::exception_ptr failure;
    try {
        co_await agent->heartbeat_tick();
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        logger::warning("Heartbeat failed", {{"persona", agent->persona()}, {"error", failure_text(failure)}});
    }
}

}  // namespace

Manager::Manager(asio::any_io_executor executor, std::optional<std::chrono::steady_clock::duration> heartbeat)
    : executor_(executor), heartbeat_interval_(heartbeat) {}

Manager::~Manager() { *alive_ = false; }

std::vector<std::shared_ptr<Agent>> Manager::agents() const {
    std::vector<std::shared_ptr<Agent>> all;
    for (const auto& [id, agent] : registry_) {
        all.push_back(agent);
    }
    return all;
}

Serving Manager::serving() {
    // Separate tasks, so the handler that asked (part of the Agent being replaced) ends first.
    std::weak_ptr<bool> alive = alive_;
    Manager* self = this;
    return Serving{
        .restart =
            [self, alive, executor = executor_](std::string id) {
                if (alive.lock()) {
                    spawn_tracked(
                        executor,
                        [](Manager* m, std::weak_ptr<bool> a, std::string i) -> asio::awaitable<void> {
                            if (a.lock()) {
                                co_await m->restart(std::move(i));
                            }
                        }(self, alive, std::move(id)),
                        "restart persona");
                }
            },
        .remove =
            [self, alive, executor = executor_](std::string id) {
                if (alive.lock()) {
                    spawn_tracked(
                        executor,
                        [](Manager* m, std::weak_ptr<bool> a, std::string i) -> asio::awaitable<void> {
                            if (a.lock()) {
                                co_await m->remove(std::move(i));
                            }
                        }(self, alive, std::move(id)),
                        "remove persona");
                }
            },
    };
}

asio::awaitable<void> Manager::start(std::function<void()> registered) {
    web_ = std::make_shared<WebGateway>();
    connections_ = Connections{};
    connections_["telegram"] = std::make_shared<TelegramConnection>(executor_, settings().telegram_base_url);
    connections_["discord"] = std::make_shared<DiscordConnection>(
        executor_,
        DiscordOptions{.base_url = settings().discord_base_url, .gateway_url = settings().discord_gateway_url});
    connections_["web"] = web_;
    if (heartbeat_interval_) {
        heartbeat_ = Task::start(executor_, beat(this), "heartbeat");
    }
    const Outcome<persona::GetListData> listed = co_await persona::get_list();
    const std::vector<std::shared_ptr<Persona>> none;
    std::vector<std::shared_ptr<Agent>> enlisted;
    for (const std::shared_ptr<Persona>& record : listed.data ? listed.data->personas : none) {
        if (record->status != "active") {
            logger::info("Skipping inactive persona", {{"persona", record}, {"status", record->status}});
            continue;
        }
        try {
            enlisted.push_back(enlist(record));
        } catch (const std::exception& error) {
            logger::warning("Failed to add persona at boot", {{"persona", record}, {"error", error.what()}});
        }
    }
    if (registered) {
        registered();
    }
    if (enlisted.empty()) {
        co_return;
    }
    // The requests that waited for the start (a dashboard tab reloading with the daemon) get a moment to themselves;
    // then the clocks begin a few at a time, each batch once the loop has looked at its sockets again. A first pass
    // of every persona at once would stand between the dashboard and its answers for as long as they all take.
    constexpr auto kQuietStart = std::chrono::milliseconds(50);
    constexpr std::size_t kClocksPerTurn = 16;
    asio::steady_timer pause(executor_, kQuietStart);
    co_await pause.async_wait(asio::use_awaitable);
    for (std::size_t begun = 0; begun < enlisted.size(); ++begun) {
        if (begun > 0 && begun % kClocksPerTurn == 0) {
            pause.expires_after(std::chrono::steady_clock::duration::zero());  // due at the loop's next look
            co_await pause.async_wait(asio::use_awaitable);
        }
        enlisted[begun]->begin();  // nothing for one stopped or replaced meanwhile
    }
}

asio::awaitable<void> Manager::beat(Manager* self) {
    try {
        while (true) {
            asio::steady_timer timer(self->executor_, *self->heartbeat_interval_);
            co_await timer.async_wait(asio::use_awaitable);
            const std::vector<std::shared_ptr<Agent>> agents = self->agents();
            std::vector<std::shared_ptr<Task>> ticks;
            for (const std::shared_ptr<Agent>& agent : agents) {
                ticks.push_back(Task::start(self->executor_, tick(agent), "heartbeat tick"));
            }
            for (const std::shared_ptr<Task>& running : ticks) {
                co_await running->wait();
            }
            // What a burst of work freed goes back to the system while the daemon idles.
            ::malloc_trim(0);
        }
    } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) {
            co_return;
        }
        logger::error("Heartbeat loop crashed \u2014 daemon must shut down", {{"error", error.what()}});
    } catch (const std::exception& error) {
        logger::error("Heartbeat loop crashed \u2014 daemon must shut down", {{"error", error.what()}});
    }
    if (self->on_fatal) {
        self->on_fatal();
    }
}

asio::awaitable<void> Manager::stop() {
    if (heartbeat_) {
        heartbeat_->cancel();
        co_await heartbeat_->wait();
        heartbeat_.reset();
    }
    const std::map<std::string, std::shared_ptr<Agent>> registry = std::move(registry_);
    registry_.clear();
    for (const auto& [id, agent] : registry) {
        co_await agent->stop();
    }
    for (const char* type : {"telegram", "discord", "web"}) {
        const auto found = connections_.find(type);
        if (found != connections_.end()) {
            co_await found->second->stop();
        }
    }
}

std::shared_ptr<Agent> Manager::find(const std::string& persona_id) const {
    const auto found = registry_.find(persona_id);
    return found == registry_.end() ? nullptr : found->second;
}

std::shared_ptr<Agent> Manager::add(std::shared_ptr<Persona> persona) {
    std::shared_ptr<Agent> agent = enlist(std::move(persona));
    agent->begin();
    return agent;
}

std::shared_ptr<Agent> Manager::enlist(std::shared_ptr<Persona> persona) {
    auto agent = std::make_shared<Agent>(persona, connections_, serving());
    const auto previous = registry_.find(persona->id);
    if (previous != registry_.end() && previous->second != agent) {
        // The Agent it replaces stops in the background; its handlers are unsubscribed at once.
        spawn_tracked(executor_, previous->second->stop(), "stop replaced agent");
    }
    registry_[persona->id] = agent;
    agent->serve();
    return agent;
}

asio::awaitable<void> Manager::remove(std::string persona_id) {
    const auto found = registry_.find(persona_id);
    if (found == registry_.end()) {
        co_return;
    }
    const std::shared_ptr<Agent> agent = found->second;
    registry_.erase(found);
    co_await agent->stop();
}

asio::awaitable<std::shared_ptr<Agent>> Manager::restart(std::string persona_id) {
    if (!find(persona_id)) {
        co_return nullptr;
    }
    const Outcome<persona::FindData> found = co_await persona::find(persona_id);
    if (!found.success || !found.data) {
        logger::warning("Restart aborted \u2014 persona not found on disk", {{"persona_id", persona_id}});
        co_return nullptr;
    }
    co_await remove(persona_id);
    const std::shared_ptr<Persona> record = found.data->persona;
    if (record->status != "active") {
        logger::info("Restart skipped \u2014 persona not active", {{"persona", record}});
        co_return nullptr;
    }
    co_return add(record);
}

asio::awaitable<Channel> Manager::validate_channel(std::string type, Json credentials) {
    if (type == "telegram") {
        // A token Telegram does not know is refused before the channel is saved.
        const std::string token = credentials.is_object() ? credentials.value("token", "") : "";
        co_await get_me(settings().telegram_base_url, token);
        co_return Channel{.type = type, .name = "", .credentials = std::move(credentials)};
    }
    if (type == "discord") {
        const std::string token = credentials.is_object() ? credentials.value("token", "") : "";
        co_await discord::get_me(settings().discord_base_url, token);
        co_return Channel{.type = type, .name = "", .credentials = std::move(credentials)};
    }
    if (type != "web") {
        throw std::invalid_argument(fmt::format("Unsupported channel type: {}", type));
    }
    co_return Channel{.type = type, .name = "", .credentials = std::move(credentials)};
}

}  // namespace orvanta::agents
