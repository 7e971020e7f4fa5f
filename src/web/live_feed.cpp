#include "web/live_feed.hpp"

#include <algorithm>
#include <exception>

#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "web/websocket.hpp"

namespace orvanta::web {

namespace {

// Reads until the peer goes; what arrives is ignored. A failure other than a disconnect is logged as `title`.
asio::awaitable<void> drain(std::shared_ptr<WebSocket> socket, std::string title) {
    std::exception_ptr failure;
    try {
        while (co_await socket->receive()) {
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        logger::warning(title, {{"error", failure_text(failure)}, {"type", failure_kind(failure)}});
    }
}

asio::awaitable<void> serve_system(std::shared_ptr<ConnectionManager> manager, Request request,
                                   std::shared_ptr<WebSocket> socket) {
    manager->connect(ConnectionManager::kSystemKey, socket);
    std::exception_ptr failure;
    try {
        co_await drain(socket, "System WebSocket error");
    } catch (...) {
        failure = std::current_exception();
    }
    manager->disconnect(ConnectionManager::kSystemKey, socket);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> serve_persona(std::shared_ptr<ConnectionManager> manager, ChatSubscription subscribe_chat,
                                    Request request, std::shared_ptr<WebSocket> socket) {
    const std::string persona_id = request.param("persona_id");
    manager->connect(persona_id, socket);
    std::function<void()> unsubscribe;
    std::exception_ptr failure;
    try {
        if (subscribe_chat) {
            unsubscribe = subscribe_chat(persona_id, text_sender(socket));
        }
        co_await drain(socket, "WebSocket session error");
    } catch (...) {
        failure = std::current_exception();
    }
    if (unsubscribe) {
        unsubscribe();
    }
    manager->disconnect(persona_id, socket);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

std::string signal_frame(const Signal& signal) {
    // Written directly: the details of a model request hold the whole conversation, and building a masked copy of it
    // only to write it out took a quarter of the daemon's time per message in a long conversation.
    std::string frame = "{\"type\": ";
    append_quoted(frame, kind_name(signal.kind));
    frame += ", \"title\": ";
    append_quoted(frame, signal.title);
    frame += ", \"time\": " + std::to_string(signal.time) + ", \"details\": ";
    signal.details.append_safe_line(frame);
    frame += '}';
    return frame;
}

void ConnectionManager::connect(const std::string& key, std::shared_ptr<WebSocket> socket) {
    connections_[key].push_back(std::move(socket));
}

void ConnectionManager::disconnect(const std::string& key, const std::shared_ptr<WebSocket>& socket) {
    const auto found = connections_.find(key);
    if (found == connections_.end()) {
        return;
    }
    auto& list = found->second;
    if (const auto at = std::find(list.begin(), list.end(), socket); at != list.end()) {
        list.erase(at);
    }
    if (list.empty()) {
        connections_.erase(found);
    }
}

asio::awaitable<void> ConnectionManager::broadcast_all(std::string text) {
    // One copy for every socket's queue: with many tabs open a burst of signals would otherwise be held once per tab.
    const auto frame = std::make_shared<const std::string>(std::move(text));
    // Snapshots: sockets may come and go while a send waits.
    std::vector<std::string> keys;
    for (const auto& [key, list] : connections_) {
        keys.push_back(key);
    }
    for (const std::string& key : keys) {
        const auto found = connections_.find(key);
        if (found == connections_.end()) {
            continue;
        }
        const std::vector<std::shared_ptr<WebSocket>> sockets = found->second;
        for (const auto& socket : sockets) {
            std::exception_ptr failure;
            try {
                co_await socket->send_shared(frame);
            } catch (...) {
                failure = std::current_exception();
            }
            rethrow_if_cancellation(failure);
            if (failure) {
                logger::warning("WebSocket broadcast failed",
                                {{"error", failure_text(failure)}, {"type", failure_kind(failure)}});
                disconnect(key, socket);
            }
        }
    }
}

asio::awaitable<void> ConnectionManager::on_signal(SignalPtr signal) {
    if (connections_.empty()) {
        co_return;  // nobody watches: no serialising
    }
    co_await broadcast_all(signal_frame(*signal));
}

orvanta::Handler ConnectionManager::handler() {
    return make_async_handler({Kind::Signal}, [this](SignalPtr signal) { return on_signal(std::move(signal)); });
}

std::size_t ConnectionManager::size() const {
    std::size_t total = 0;
    for (const auto& [key, list] : connections_) {
        total += list.size();
    }
    return total;
}

SocketHandler system_endpoint(std::shared_ptr<ConnectionManager> manager) {
    return [manager](Request request, std::shared_ptr<WebSocket> socket) {
        return serve_system(manager, std::move(request), std::move(socket));
    };
}

SocketHandler persona_endpoint(std::shared_ptr<ConnectionManager> manager, ChatSubscription subscribe_chat) {
    return [manager, subscribe_chat](Request request, std::shared_ptr<WebSocket> socket) {
        return serve_persona(manager, subscribe_chat, std::move(request), std::move(socket));
    };
}

}  // namespace orvanta::web
