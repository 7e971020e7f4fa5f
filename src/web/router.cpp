#include "web/router.hpp"

#include <boost/stacktrace/stacktrace.hpp>
#include <exception>
#include <stdexcept>

#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "web/multipart.hpp"

namespace orvanta::web {

namespace {

std::vector<std::string> split_segments(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t at = path.empty() || path[0] != '/' ? 0 : 1;
    for (;;) {
        const std::size_t slash = path.find('/', at);
        segments.push_back(path.substr(at, slash == std::string::npos ? slash : slash - at));
        if (slash == std::string::npos) {
            return segments;
        }
        at = slash + 1;
    }
}

Request head_of(const Request& request) {
    Request head;
    head.method = request.method;
    head.target = request.target;
    head.path = request.path;
    head.params = request.params;
    head.query = request.query;
    head.headers = request.headers;
    return head;
}

std::string method_for_matching(const std::string& method) { return method == "HEAD" ? "GET" : method; }

}  // namespace

Router& Router::add(std::string method, std::string pattern, Handler handler) {
    routes_.push_back(Route{std::move(method), compile(pattern), std::move(handler)});
    return *this;
}

Router& Router::fallback(std::string pattern, Handler handler) {
    routes_.push_back(Route{"", compile(pattern), std::move(handler), true});
    return *this;
}

Router& Router::websocket(std::string pattern, SocketHandler handler) {
    sockets_.push_back(SocketRoute{compile(pattern), std::move(handler)});
    return *this;
}

Router& Router::after(AfterHook hook) {
    hooks_.push_back(std::move(hook));
    return *this;
}

std::vector<Router::Segment> Router::compile(const std::string& pattern) {
    if (pattern.empty() || pattern[0] != '/') {
        throw std::invalid_argument("route pattern must start with '/': " + pattern);
    }
    std::vector<Segment> segments;
    for (std::string& text : split_segments(pattern)) {
        Segment segment{std::move(text)};
        if (segment.text.size() >= 2 && segment.text.front() == '{' && segment.text.back() == '}') {
            segment.text = segment.text.substr(1, segment.text.size() - 2);
            segment.kind = Segment::Kind::param;
            if (segment.text.size() > 3 && segment.text.ends_with("...")) {
                segment.text.resize(segment.text.size() - 3);
                segment.kind = Segment::Kind::rest;
            }
        }
        if (!segments.empty() && segments.back().kind == Segment::Kind::rest) {
            throw std::invalid_argument("a rest parameter must come last: " + pattern);
        }
        segments.push_back(std::move(segment));
    }
    return segments;
}

bool Router::match(const std::vector<Segment>& segments, const std::string& raw_path,
                   std::map<std::string, std::string>& params) {
    if (raw_path.empty() || raw_path[0] != '/') {
        return false;
    }
    const std::vector<std::string> parts = split_segments(raw_path);
    std::map<std::string, std::string> found;
    std::size_t i = 0;
    for (; i < segments.size(); ++i) {
        const Segment& segment = segments[i];
        if (segment.kind == Segment::Kind::rest) {
            std::string rest;
            for (std::size_t j = i; j < parts.size(); ++j) {
                rest += (j == i ? "" : "/") + parts[j];
            }
            found[segment.text] = percent_decode(rest);
            params = std::move(found);
            return true;
        }
        if (i >= parts.size()) {
            return false;
        }
        if (segment.kind == Segment::Kind::literal) {
            if (parts[i] != segment.text) {
                return false;
            }
        } else {
            if (parts[i].empty()) {
                return false;
            }
            found[segment.text] = percent_decode(parts[i]);
        }
    }
    if (i != parts.size()) {
        return false;
    }
    params = std::move(found);
    return true;
}

const Router::Route* Router::find(const Request& request, std::map<std::string, std::string>& params,
                                  std::vector<std::string>& allowed) const {
    const std::string raw_path = request.target.substr(0, request.target.find('?'));
    const std::string method = method_for_matching(request.method);
    for (const Route& route : routes_) {
        std::map<std::string, std::string> found;
        if (!match(route.segments, raw_path, found)) {
            continue;
        }
        if (route.fallback) {
            // A path known under other methods is answered 405 here, not by a later route.
            if (!allowed.empty()) {
                return nullptr;
            }
            params = std::move(found);
            return &route;
        }
        if (route.method == method) {
            params = std::move(found);
            return &route;
        }
        allowed.push_back(route.method);
    }
    return nullptr;
}

bool Router::serves(const Request& request) const {
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed;
    return find(request, params, allowed) != nullptr;
}

asio::awaitable<Response> Router::handle(Request request) const {
    std::vector<std::string> allowed;
    const Route* chosen = find(request, request.params, allowed);

    Response response;
    if (chosen == nullptr && !allowed.empty()) {
        response = Response::error(405, "Method Not Allowed");
        std::string allow;
        for (const std::string& name : allowed) {
            if (allow.find(name) == std::string::npos) {
                allow += (allow.empty() ? "" : ", ") + name;
            }
        }
        response.set_header("Allow", allow);
    } else if (chosen == nullptr) {
        response = Response::error(404, "Not Found");
    } else {
        bool readable = true;
        if (const auto type = request.header("Content-Type");
            !request.parts_read && type && multipart_boundary(*type)) {
            try {
                request.parts = parse_multipart(*type, request.body);
            } catch (const MultipartError&) {
                readable = false;
            }
        }
        if (readable) {
            Request seen = head_of(request);  // the hooks see all but the body, which the handler takes
            response = co_await guarded(chosen->handler, std::move(request));
            request = std::move(seen);
        } else {
            response = unreadable_multipart();
        }
    }
    for (const AfterHook& hook : hooks_) {
        response = hook(request, std::move(response));
    }
    co_return response;
}

std::optional<SocketHandler> Router::match_websocket(Request& request) const {
    const std::string raw_path = request.target.substr(0, request.target.find('?'));
    for (const SocketRoute& route : sockets_) {
        std::map<std::string, std::string> params;
        if (match(route.segments, raw_path, params)) {
            request.params = std::move(params);
            return route.handler;
        }
    }
    return std::nullopt;
}

int status_for(Failure kind) {
    switch (kind) {
        case Failure::invalid:
            return 400;
        case Failure::not_found:
            return 404;
        case Failure::conflict:
            return 409;
        case Failure::unavailable:
            return 503;
    }
    return 400;
}

asio::awaitable<Response> guarded(Handler handler, Request request) {
    // What is logged and answered is known only after the handler ran; keep what the handler may consume.
    const std::string url = request.url();
    const std::string method = request.method;
    std::exception_ptr failure;
    std::optional<Response> refusal;
    try {
        co_return co_await handler(std::move(request));
    } catch (const Refused& refused) {
        refusal = Response::error(status_for(refused.kind), refused.what());
    } catch (...) {
        failure = std::current_exception();
    }
    if (refusal) {
        co_return std::move(*refusal);
    }
    rethrow_if_cancellation(failure);
    const std::string kind = failure_kind(failure);
    const std::string text = failure_text(failure);
    // The unwinding is over by now: this is where the failure was caught, which still names the route's frames.
    const std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    logger::error("Unhandled exception",
                  {{"path", url}, {"method", method}, {"error", text}, {"type", kind}, {"trace", trace}});
    // The error's text may hold paths, ids or other inner detail: it stays in the log, the client learns only that
    // the request failed.
    co_return Response::error(500, "Internal Server Error");
}

}  // namespace orvanta::web
