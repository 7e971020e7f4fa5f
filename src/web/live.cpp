#include "web/live.hpp"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <exception>
#include <typeinfo>

#include "agents/manager.hpp"
#include "agents/web_gateway.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "web/router.hpp"
#include "web/websocket.hpp"

namespace orvanta::web {

namespace {

asio::awaitable<void> nothing() { co_return; }

// The name of an error's kind, for the warning logs.
std::string kind_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return typeid(error).name();
    } catch (...) {
        return "unknown";
    }
}

// Receives until the peer goes away; what it sends is ignored.
asio::awaitable<void> drain(std::shared_ptr<WebSocket> socket, std::string warning) {
    std::exception_ptr failure;
    try {
        while (co_await socket->receive()) {
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) {
            std::rethrow_exception(failure);
        }
        logger::warning(warning, {{"error", failure_text(failure)}, {"type", kind_of(failure)}});
    }
}

asio::awaitable<void> system_socket(std::shared_ptr<ConnectionManager> live, std::shared_ptr<WebSocket> socket) {
    live->connect(ConnectionManager::kSystem, socket);
    std::exception_ptr failure;
    try {
        co_await drain(socket, "System WebSocket error");
    } catch (...) {
        failure = std::current_exception();
    }
    live->disconnect(ConnectionManager::kSystem, socket);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> persona_socket(std::shared_ptr<ConnectionManager> live, agents::Manager* manager,
                                     std::string persona_id, std::shared_ptr<WebSocket> socket) {
    live->connect(persona_id, socket);
    agents::Subscriber sender;
    const std::shared_ptr<agents::Agent> agent = manager->find(persona_id);
    const bool has_web = agent && std::any_of(agent->gateways().begin(), agent->gateways().end(),
                                              [](const agents::GatewayEntry& g) { return g.channel->type == "web"; });
    if (has_web && manager->web()) {
        sender = agents::make_async_subscriber(text_sender(socket));
        manager->web()->subscribe(persona_id, sender);
    }
    std::exception_ptr failure;
    try {
        co_await drain(socket, "WebSocket session error");
    } catch (...) {
        failure = std::current_exception();
    }
    if (sender && manager->web()) {
        manager->web()->unsubscribe(persona_id, sender);
    }
    live->disconnect(persona_id, socket);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

std::string signal_frame(const Signal& signal) {
    return to_line(Json{{"type", kind_name(signal.kind)},
                        {"title", signal.title},
                        {"time", signal.time},
                        {"details", signal.details.safe()}});
}

void ConnectionManager::connect(const std::string& key, std::shared_ptr<WebSocket> socket) {
    connections_[key].push_back(std::move(socket));
}

void ConnectionManager::disconnect(const std::string& key, const std::shared_ptr<WebSocket>& socket) {
    const auto found = connections_.find(key);
    if (found == connections_.end()) {
        return;
    }
    std::erase(found->second, socket);
    if (found->second.empty()) {
        connections_.erase(found);
    }
}

std::size_t ConnectionManager::count() const {
    std::size_t total = 0;
    for (const auto& [key, sockets] : connections_) {
        total += sockets.size();
    }
    return total;
}

asio::awaitable<void> ConnectionManager::broadcast_all(std::string text) {
    // Snapshots: a connection may go away while earlier sends wait.
    const auto snapshot = connections_;
    for (const auto& [key, sockets] : snapshot) {
        for (const std::shared_ptr<WebSocket>& socket : sockets) {
            std::exception_ptr failure;
            try {
                co_await socket->send_text(text);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                if (is_cancellation(failure)) {
                    std::rethrow_exception(failure);
                }
                logger::warning("WebSocket broadcast failed",
                                {{"error", failure_text(failure)}, {"type", kind_of(failure)}});
                disconnect(key, socket);
            }
        }
    }
}

orvanta::Handler ConnectionManager::handler() {
    return make_async_handler({Kind::Signal}, [this](SignalPtr signal) -> asio::awaitable<void> {
        if (connections_.empty()) {
            return nothing();  // nobody listens: no frame is built
        }
        return broadcast_all(signal_frame(*signal));
    });
}

void add_socket_routes(Router& router, std::shared_ptr<ConnectionManager> live, agents::Manager& manager) {
    agents::Manager* served = &manager;
    router.websocket("/ws/system", [live](Request, std::shared_ptr<WebSocket> socket) {
        return system_socket(live, std::move(socket));
    });
    router.websocket("/ws/{persona_id}", [live, served](Request request, std::shared_ptr<WebSocket> socket) {
        return persona_socket(live, served, request.param("persona_id"), std::move(socket));
    });
}

}  // namespace orvanta::web
