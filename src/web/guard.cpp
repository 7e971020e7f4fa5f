#include "web/guard.hpp"
#include "runtime/text.hpp"

#include <algorithm>
#include <cctype>

namespace orvanta::web {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), lower(item)) != list.end();
}

}  // namespace

OriginGuard::OriginGuard(std::string host, unsigned short port) {
    std::vector<std::string> names{"127.0.0.1", "localhost", "[::1]"};
    host = lower(host);
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";  // an IPv6 address as it appears in a Host header
    }
    if (!host.empty() && host != "0.0.0.0" && host != "[::]" && !contains(names, host)) {
        names.push_back(host);
    }
    const std::string suffix = ":" + std::to_string(port);
    for (const std::string& name : names) {
        hosts_.push_back(name + suffix);
        origins_.push_back("http://" + name + suffix);
        if (port == 80) {  // clients leave the default port out
            hosts_.push_back(name);
            origins_.push_back("http://" + name);
        }
    }
}

bool OriginGuard::own_host(std::string_view host) const { return contains(hosts_, host); }

bool OriginGuard::own_origin(std::string_view origin) const { return contains(origins_, origin); }

std::optional<Response> OriginGuard::check(const Request& request) const {
    if (!own_host(request.header("Host").value_or(""))) {
        return Response::error(403, "Forbidden host");
    }
    const bool safe = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
    if (const auto origin = request.header("Origin"); !safe && origin && !own_origin(*origin)) {
        return Response::error(403, "Forbidden origin");
    }
    return std::nullopt;
}

std::optional<Response> OriginGuard::check_handshake(const Request& request) const {
    if (!own_host(request.header("Host").value_or(""))) {
        return Response::error(403, "Forbidden host");
    }
    if (const auto origin = request.header("Origin"); origin && !own_origin(*origin)) {
        return Response::error(403, "Forbidden origin");
    }
    return std::nullopt;
}

}  // namespace orvanta::web
