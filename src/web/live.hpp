#pragma once
// The dashboard's live streams: every bus signal goes out as a frame to every open WebSocket, and a persona's chat
// socket also receives her chat frames through the web gateway.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/bus.hpp"

namespace orvanta::agents {
class Manager;
}

namespace orvanta::web {

namespace asio = boost::asio;

class Router;
class WebSocket;

// The signal frame: {"type": kind, "title", "time": nanoseconds, "details": safe form}, one line.
std::string signal_frame(const Signal& signal);

class ConnectionManager {
public:
    // The key of /ws/system connections; no persona id (a UUID) can take it.
    static constexpr const char* kSystem = "system";

    void connect(const std::string& key, std::shared_ptr<WebSocket> socket);
    void disconnect(const std::string& key, const std::shared_ptr<WebSocket>& socket);
    // Sends `text` to every connection in turn, dropping those whose send fails.
    asio::awaitable<void> broadcast_all(std::string text);
    // The bus handler for every signal; does nothing while no connection is open.
    orvanta::Handler handler();
    std::size_t count() const;

private:
    std::map<std::string, std::vector<std::shared_ptr<WebSocket>>> connections_;
};

// /ws/system and /ws/{persona_id}.
void add_socket_routes(Router& router, std::shared_ptr<ConnectionManager> live, agents::Manager& manager);

}  // namespace orvanta::web
