#pragma once
// The application shell: the route table of the whole dashboard server in its order (static trees, the API and
// WebSocket routes, the pages), cache revalidation keyed to the build id, and the index page.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/router.hpp"

namespace orvanta::web {

struct ShellOptions {
    std::filesystem::path assets_dir;  // served under /assets
    std::filesystem::path ui_dir;      // served under /ui; its index.html is every page
    // Asked for by each request that needs it, so that it may still be being worked out while the daemon starts.
    std::function<std::string()> build_id;
};

// The application's routes, first match wins: /assets, /ui, whatever `add_routes` adds (the API and WebSocket
// routes), GET / and GET of any other path (the index page). Throws std::runtime_error naming a static directory that
// does not exist.
std::shared_ptr<Router> make_application(const ShellOptions& options, const std::function<void(Router&)>& add_routes);

// Cache revalidation for /ui and /assets: 304 without a body when If-None-Match is the build id, otherwise the
// response with ETag and Cache-Control added. Other paths pass unchanged.
Response revalidate(const Request& request, Response response, std::string_view build_id);
// Whether `revalidate` applies to the request's path.
bool revalidates(const Request& request);

// `page` with a script setting window.ORVANTA_BUILD to the build id inserted before its first "</head>"; a page
// without one comes back unchanged.
std::string render_index(std::string page, std::string_view build_id);
// The text of that inline script.
std::string index_script(std::string_view build_id);

// The index page's Content-Security-Policy: scripts, styles, media and connections from the dashboard's own origin
// only, no plugins, no framing, and of inline scripts just `inline_script` (allowed by its hash), so an upload or a
// message that somehow became markup cannot run.
std::string content_security_policy(std::string_view inline_script);

// The file `name` of the static tree `root`: a directory answers with its index.html; 404 for anything missing or
// outside the tree.
Response static_file(const std::filesystem::path& root, std::string_view name);

}  // namespace orvanta::web
