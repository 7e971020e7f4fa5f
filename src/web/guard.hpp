#pragma once
// What keeps other web sites out of the loopback dashboard. A page elsewhere can make the browser send requests to
// 127.0.0.1, and a rebound DNS name can make them look same-origin to the browser; so the server answers only
// requests addressed to its own name (Host), and refuses state-changing requests and WebSocket handshakes that a
// page of another origin sent (Origin).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/message.hpp"

namespace orvanta::web {

class OriginGuard {
public:
    // The server listening on `host` (the configured address) and `port`. Its own names are 127.0.0.1, localhost
    // and [::1] with that port, and `host` itself unless it is a wildcard address.
    OriginGuard(std::string host, unsigned short port);

    // Whether a Host header value names this server.
    bool own_host(std::string_view host) const;
    // Whether an Origin header value is this server's own origin.
    bool own_origin(std::string_view origin) const;

    // 403 for a request addressed to another host, or a state-changing one (any method but GET, HEAD and OPTIONS)
    // whose Origin is another; none when the request may go on.
    std::optional<Response> check(const Request& request) const;
    // The same for a WebSocket handshake, where any foreign Origin is refused.
    std::optional<Response> check_handshake(const Request& request) const;

private:
    std::vector<std::string> hosts_;    // "name:port", lower case
    std::vector<std::string> origins_;  // "http://name:port", lower case
};

}  // namespace orvanta::web
