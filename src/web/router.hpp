#pragma once
// The route table of the web server: one line per route, first match wins.
//
//     router.add("GET", "/api/personas", list_personas)
//           .add("GET", "/api/persona/{persona_id}/media/{filename}", media)
//           .add("GET", "/{path...}", index_page);
//
// A pattern is literal segments and named ones: "{name}" takes one path segment, "{name...}" (last only) takes the
// rest of the path, slashes included, possibly nothing. Segments are matched before percent-decoding, so an encoded
// slash never splits a parameter. HEAD is answered by the GET routes. A path that some route knows under other
// methods answers 405; a path no route knows, 404.
//
// Every handler runs behind one wrapper that turns what escapes it into the answer: a Refused failure becomes its
// kind's status with {"detail": message} (400 invalid, 404 not found, 409 conflict, 503 unavailable); anything else
// is logged as "Unhandled exception" (with the failure's kind, text and trace) and answered 500 with a generic
// {"detail": "Internal Server Error"}. Cancellation passes through.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/failure.hpp"
#include "web/message.hpp"

namespace orvanta::web {

namespace asio = boost::asio;

class WebSocket;

using Handler = std::function<asio::awaitable<Response>(Request)>;
// Serves one accepted WebSocket until it returns; the connection then closes.
using SocketHandler = std::function<asio::awaitable<void>(Request, std::shared_ptr<WebSocket>)>;
// Reshapes every HTTP answer after its handler ran (cache headers, for one).
using AfterHook = std::function<Response(const Request&, Response)>;

class Router {
public:
    Router& add(std::string method, std::string pattern, Handler handler);
    // Takes every method for paths matching `pattern` that no route added before takes: a path known under other
    // methods still answers 405. Routes added after it see only what it leaves.
    Router& fallback(std::string pattern, Handler handler);
    Router& websocket(std::string pattern, SocketHandler handler);
    Router& after(AfterHook hook);

    // The answer to `request`, whose params and parts it fills in before calling the route's handler.
    asio::awaitable<Response> handle(Request request) const;
    // Whether some route takes `request`'s method and path; when none does, `handle` answers 404 or 405 without
    // looking at the body, so the server need not read it.
    bool serves(const Request& request) const;

    // The WebSocket route for a handshake to `request`'s path, with the request's params filled in; none when no
    // route matches.
    std::optional<SocketHandler> match_websocket(Request& request) const;

private:
    struct Segment {
        std::string text;  // a literal, or the parameter's name
        enum class Kind { literal, param, rest } kind = Kind::literal;
    };
    struct Route {
        std::string method;
        std::vector<Segment> segments;
        Handler handler;
        bool fallback = false;  // any method; see `fallback`
    };
    struct SocketRoute {
        std::vector<Segment> segments;
        SocketHandler handler;
    };

    // The route for `request`, filling in its params; the methods of the routes that match only the path are
    // added to `allowed`.
    const Route* find(const Request& request, std::map<std::string, std::string>& params,
                      std::vector<std::string>& allowed) const;
    static std::vector<Segment> compile(const std::string& pattern);
    static bool match(const std::vector<Segment>& segments, const std::string& raw_path,
                      std::map<std::string, std::string>& params);

    std::vector<Route> routes_;
    std::vector<SocketRoute> sockets_;
    std::vector<AfterHook> hooks_;
};

// The status answering a refusal of `kind`.
int status_for(Failure kind);

// Runs `handler` on `request` and turns a failure that escapes it into its answer (above).
asio::awaitable<Response> guarded(Handler handler, Request request);

}  // namespace orvanta::web
