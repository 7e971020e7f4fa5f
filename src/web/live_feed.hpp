#pragma once
// The dashboard's live streams: the registry of open WebSockets, the feed that sends every bus signal to all of
// them, and the two WebSocket endpoints, /ws/system (signals only) and /ws/{persona_id} (signals and the persona's
// chat frames). The browser sends nothing meaningful on either; what it sends is read and ignored.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/bus.hpp"
#include "web/router.hpp"

namespace orvanta::web {

// The one-line JSON frame of a signal: type (the kind's name), title, time (nanoseconds) and the details in their
// safe form.
std::string signal_frame(const Signal& signal);

class ConnectionManager {
public:
    // The key of /ws/system connections; persona ids are UUIDs, and "/ws/system" never reaches the persona endpoint.
    static constexpr const char* kSystemKey = "system";

    void connect(const std::string& key, std::shared_ptr<WebSocket> socket);
    // Removes the socket when present; a key left without sockets is dropped.
    void disconnect(const std::string& key, const std::shared_ptr<WebSocket>& socket);
    // Sends `text` to every registered socket in turn; one that fails is logged and removed.
    asio::awaitable<void> broadcast_all(std::string text);
    // The bus handler: frames the signal and broadcasts it, doing nothing when no socket is registered.
    asio::awaitable<void> on_signal(SignalPtr signal);
    // `on_signal` as a bus handler for every kind; subscribe it once.
    orvanta::Handler handler();

    std::size_t size() const;

private:
    std::map<std::string, std::vector<std::shared_ptr<WebSocket>>> connections_;
};

// Subscribes a chat sender for a persona's socket to her web gateway's hub. Answers the action that unsubscribes it,
// or an empty function when the persona is not served or has no web gateway (the socket then gets signals only).
using ChatSubscription = std::function<std::function<void()>(const std::string& persona_id,
                                                             std::function<asio::awaitable<void>(std::string)> sender)>;

SocketHandler system_endpoint(std::shared_ptr<ConnectionManager> manager);
SocketHandler persona_endpoint(std::shared_ptr<ConnectionManager> manager, ChatSubscription subscribe_chat);

}  // namespace orvanta::web
