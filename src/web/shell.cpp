#include "web/shell.hpp"

#include <stdexcept>
#include <system_error>

#include "home/paths.hpp"
#include "platform/crypto.hpp"
#include "web/files.hpp"

namespace orvanta::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheControl = "no-cache, must-revalidate";

// The build id as the body of a single-quoted JavaScript string inside a script element.
std::string script_string(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '<':
                out += "\\x3c";  // never "</script>"
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

bool starts_with_prefix(std::string_view path, std::string_view prefix) { return path.starts_with(prefix); }

asio::awaitable<Response> serve_tree(fs::path root, Request request) {
    co_return static_file(root, request.param("path"));
}

// Any path under /api/ that no route takes: a JSON answer, so that a client calling a route this server lacks never
// receives the dashboard page and takes it for data.
asio::awaitable<Response> unknown_api(Request) { co_return Response::error(404, "Not Found"); }

asio::awaitable<Response> serve_index(fs::path ui_dir, std::string build_id, Request request) {
    const fs::path page = ui_dir / "index.html";
    const std::optional<std::string> text = paths::read_file(page);
    if (!text) {
        throw std::runtime_error("The dashboard page " + page.string() + " is missing");
    }
    Response page_response = Response::html(200, render_index(*text, build_id));
    page_response.set_header("Content-Security-Policy", content_security_policy(index_script(build_id)));
    co_return page_response;
}

std::string unhex(std::string_view hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

Response static_file(const fs::path& root, std::string_view name) {
    std::optional<fs::path> file = confine(root, name);
    std::error_code error;
    if (file && fs::is_directory(*file, error)) {
        file = file_inside(*file, "index.html");
    } else if (file && !fs::is_regular_file(*file, error)) {
        file.reset();
    }
    if (!file) {
        return Response::error(404, "Not Found");
    }
    std::optional<std::string> content;
    try {
        content = paths::read_file(*file);
    } catch (const fs::filesystem_error&) {
        content.reset();  // unreadable counts as missing; the name says nothing to the client
    }
    if (!content) {
        return Response::error(404, "Not Found");
    }
    return Response::bytes(200, std::move(*content), content_type_for(*file));
}

bool revalidates(const Request& request) {
    return starts_with_prefix(request.path, "/ui") || starts_with_prefix(request.path, "/assets");
}

Response revalidate(const Request& request, Response response, std::string_view build_id) {
    if (!revalidates(request)) {
        return response;
    }
    if (request.header("If-None-Match") == build_id) {
        Response unchanged;
        unchanged.status = 304;
        unchanged.set_header("ETag", std::string(build_id));
        unchanged.set_header("Cache-Control", std::string(kCacheControl));
        return unchanged;
    }
    response.set_header("ETag", std::string(build_id));
    response.set_header("Cache-Control", std::string(kCacheControl));
    return response;
}

std::string render_index(std::string page, std::string_view build_id) {
    static constexpr std::string_view kHeadEnd = "</head>";
    const std::size_t at = page.find(kHeadEnd);
    if (at == std::string::npos) {
        return page;
    }
    page.insert(at, "<script>" + index_script(build_id) + "</script>");
    return page;
}

std::string index_script(std::string_view build_id) {
    return "window.ORVANTA_BUILD = '" + script_string(build_id) + "';";
}

std::string content_security_policy(std::string_view inline_script) {
    const std::string hash = crypto::base64_encode(unhex(crypto::sha256(inline_script)));
    return "default-src 'self'; script-src 'self' 'sha256-" + hash +
           "'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; "
           "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

std::shared_ptr<Router> make_application(const ShellOptions& options, const std::function<void(Router&)>& add_routes) {
    for (const fs::path& directory : {options.assets_dir, options.ui_dir}) {
        std::error_code error;
        if (!fs::is_directory(directory, error)) {
            throw std::runtime_error("Directory '" + directory.string() + "' does not exist");
        }
    }
    auto router = std::make_shared<Router>();
    const fs::path assets = options.assets_dir;
    const fs::path ui = options.ui_dir;
    const std::function<std::string()> build = options.build_id;
    const Handler assets_tree = [assets](Request request) { return serve_tree(assets, std::move(request)); };
    const Handler ui_tree = [ui](Request request) { return serve_tree(ui, std::move(request)); };
    const Handler index = [ui, build](Request request) { return serve_index(ui, build(), std::move(request)); };

    router->add("GET", "/assets", assets_tree)
        .add("GET", "/assets/{path...}", assets_tree)
        .add("GET", "/ui", ui_tree)
        .add("GET", "/ui/{path...}", ui_tree);
    if (add_routes) {
        add_routes(*router);
    }
    router->fallback("/api/{path...}", unknown_api);
    router->add("GET", "/", index).add("GET", "/{path...}", index);
    router->after([build](const Request& request, Response response) {
        return revalidates(request) ? revalidate(request, std::move(response), build()) : response;
    });
    return router;
}

}  // namespace orvanta::web
