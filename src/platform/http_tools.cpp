#include "platform/http_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/blocking.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "runtime/html_to_md.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::http_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kRequestTimeout = 30s;   // request, fetch: each read or write
constexpr auto kTransferTimeout = 60s;  // download, upload: each read or write

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    return out;
}

std::string hex_of(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

void append_escape(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
}

// Query text decoded as a form: "%XX" escapes and "+" for a space; a stray "%" stays as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A parameter or header value as text: text as it is, booleans as "True"/"False", null as nothing, anything else as
// its one-line JSON.
std::string value_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    if (value.is_null()) {
        return "";
    }
    return to_line(value);
}

// The parts of a URL this module needs: where the authority ends and where the query and fragment start.
struct UrlParts {
    std::string_view scheme;
    std::string_view authority;
    std::string_view rest;  // path, query and fragment
};

UrlParts split_url(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) {
        return UrlParts{.scheme = {}, .authority = {}, .rest = url};
    }
    const std::size_t start = colon + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    return UrlParts{
        .scheme = url.substr(0, colon), .authority = url.substr(start, end - start), .rest = url.substr(end)};
}

http::Headers header_list(const Json& headers) {
    http::Headers out;
    if (headers.is_null()) {
        return out;
    }
    if (!headers.is_object()) {
        throw ToolError("headers must be a map of names to values");
    }
    for (const auto& [name, value] : headers.items()) {
        out.emplace_back(name, value_text(value));
    }
    return out;
}

// The persona's headers may carry her credentials: none of them may follow a redirect to another origin. A
// User-Agent says nothing about her.
std::vector<std::string> private_names(const http::Headers& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        if (lower(name) != "user-agent") {
            names.push_back(name);
        }
    }
    return names;
}

std::string too_large(std::string_view url, std::uintmax_t limit) {
    return fmt::format("the response from {} is larger than {}, more than a tool may read; it was not kept", url,
                       files::size_text(limit));
}

std::optional<std::uintmax_t> content_length(const http::Response& response) {
    const std::optional<std::string> value = response.header("Content-Length");
    if (!value) {
        return std::nullopt;
    }
    try {
        return std::stoull(*value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The rest of the body, failing with a clear message once it grows past `limit`.
asio::awaitable<std::string> read_body(http::Response& response, std::uintmax_t limit, std::string url) {
    if (const auto length = content_length(response); length && *length > limit) {
        response.close();
        throw ToolError(too_large(url, limit));
    }
    std::string body;
    while (std::optional<std::string> chunk = co_await response.next_chunk()) {
        if (body.size() + chunk->size() > limit) {
            response.close();
            throw ToolError(too_large(url, limit));
        }
        body += *chunk;
    }
    co_return body;
}

// The charset a Content-Type declares, in lower case; empty when it declares none.
std::string charset_of(std::string_view content_type) {
    const std::string type = lower(content_type);
    const std::size_t at = type.find("charset=");
    if (at == std::string::npos) {
        return "";
    }
    std::string_view value = std::string_view(type).substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// The charset an HTML page declares in a <meta> tag near its start (charset="x", or a Content-Type given as
// http-equiv), looked for where browsers look: in its first 1024 bytes. Empty when it declares none. A page that
// names UTF-16 there is ASCII-compatible to be read at all, so browsers take it as UTF-8, and so does this.
std::string meta_charset(std::string_view html) {
    const std::string head = lower(html.substr(0, 1024));
    for (std::size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 1)) {
        const std::string_view tag = std::string_view(head).substr(at, head.find('>', at) - at);
        const std::size_t key = tag.find("charset=");
        if (key == std::string_view::npos) {
            continue;
        }
        std::string_view name = tag.substr(key + 8);
        name.remove_prefix(std::min(name.find_first_not_of("\"' "), name.size()));
        name = name.substr(0, name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.:"));
        if (!name.empty()) {
            return name.starts_with("utf-16") ? "utf-8" : std::string(name);
        }
    }
    return "";
}

// The body as UTF-8 text, read in the charset the response declares (in its Content-Type, else, for HTML, in the
// page itself); UTF-8 when it declares none or one we cannot read, with undecodable bytes replaced.
std::string body_text(const std::string& bytes, std::string_view content_type) {
    std::string charset = charset_of(content_type);
    if (charset.empty() && lower(content_type).find("html") != std::string::npos) {
        charset = meta_charset(bytes);
    }
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        try {
            return files::decode(bytes, charset);
        } catch (const std::exception&) {
            // An unknown or wrong charset: read it as UTF-8 below.
        }
    }
    return with_replacement_characters(bytes);
}

Json header_map(const http::Headers& headers) {
    Json out = Json::object();
    for (const auto& [name, value] : headers) {
        const std::string key = lower(name);
        if (out.contains(key)) {
            out[key] = out[key].get<std::string>() + ", " + value;
        } else {
            out[key] = value;
        }
    }
    return out;
}

asio::awaitable<Json> answer_of(http::Request request, std::uintmax_t limit) {
    const std::string url = request.url;
    http::Response response = co_await http::open(std::move(request));
    const std::string bytes = co_await read_body(response, limit, url);
    co_return Json{{"status", response.status()},
                   {"headers", header_map(response.headers())},
                   {"body", body_text(bytes, response.header("Content-Type").value_or(""))}};
}

http::Request get_following(std::string url, http::Headers headers, std::chrono::milliseconds read_timeout) {
    http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    request.origin_only_headers = private_names(headers);
    request.headers = std::move(headers);
    request.follow_redirects = true;
    request.connect_timeout = kConnectTimeout;
    request.read_timeout = read_timeout;
    return request;
}

// Opens a GET that follows redirects. The URL itself was checked already, so a protocol libcurl refuses can only
// come from a redirect: that failure is told in the persona's terms.
asio::awaitable<http::Response> open_following(http::Request request, std::string url) {
    try {
        co_return co_await http::open(std::move(request));
    } catch (const http::Error& e) {
        if (e.kind() != http::ErrorKind::invalid_request || !std::string_view(e.what()).starts_with("Protocol")) {
            throw;
        }
    }
    throw ToolError(
        fmt::format("{} redirected to a URL that is not http or https; only http:// and https:// URLs are "
                    "followed",
                    url));
}

void require_absolute(const std::string& path) {
    if (!fs::path(path).is_absolute()) {
        throw ToolError(fmt::format("path must be absolute, got '{}'", path));
    }
}

// Where `download` writes: the destination itself, or a file named from the URL when it names a directory.
fs::path download_target(const std::string& destination, std::string_view url) {
    if (destination.empty()) {
        throw ToolError("destination is required");
    }
    std::error_code code;
    if (destination.back() == '/' || fs::is_directory(destination, code)) {
        return fs::path(destination) / file_name_from_url(url);
    }
    return destination;
}

// The body streamed into `target` through a temporary file beside it, so a failed or refused download leaves
// nothing behind. Returns the number of bytes written.
asio::awaitable<std::uintmax_t> save_body(http::Response& response, fs::path target, std::uintmax_t limit,
                                          std::string url) {
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    files::ensure_dir(parent);
    const fs::path part =
        parent / fmt::format(".{}.{}.part", files::leaf(target), crypto::generate_unique_id(crypto::random_bytes(16)));
    struct Cleanup {
        fs::path path;
        bool keep = false;
        ~Cleanup() {
            if (!keep) {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
        }
    } cleanup{part};

    if (const auto length = content_length(response); length) {
        if (*length > limit) {
            response.close();
            throw ToolError(too_large(url, limit));
        }
        std::error_code code;
        const fs::space_info space = fs::space(parent, code);
        if (!code && *length > space.available) {
            response.close();
            throw ToolError(fmt::format("download failed: {} is {}, but only {} of disk space is free", url,
                                        files::size_text(*length), files::size_text(space.available)));
        }
    }
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw ToolError(fmt::format("cannot write the download to {}", target.string()));
    }
    std::uintmax_t written = 0;
    while (std::optional<std::string> chunk = co_await response.next_chunk()) {
        written += chunk->size();
        if (written > limit) {
            response.close();
            throw ToolError(too_large(url, limit));
        }
        out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
        if (!out) {
            throw ToolError(fmt::format("writing the download to {} failed (is the disk full?)", target.string()));
        }
    }
    out.close();
    if (!out) {
        throw ToolError(fmt::format("writing the download to {} failed (is the disk full?)", target.string()));
    }
    files::move(part, target);
    cleanup.keep = true;
    co_return written;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

std::string web_url(std::string_view url) {
    url = trim(url);
    const UrlParts parts = split_url(url);
    if (parts.scheme.empty()) {
        throw ToolError(
            fmt::format("'{}' is not a web address: only http:// and https:// URLs can be used", std::string(url)));
    }
    const std::string scheme = lower(parts.scheme);
    if (scheme != "http" && scheme != "https") {
        throw ToolError(fmt::format("{}:// URLs are not allowed: only http:// and https:// URLs can be used", scheme));
    }
    if (parts.authority.empty()) {
        throw ToolError(fmt::format("'{}' names no host", std::string(url)));
    }
    std::string out(url.substr(0, url.size() - parts.rest.size()));
    constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
    const std::string_view rest = parts.rest;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        const bool escape = rest[i] == '%' && i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2]);
        if (c <= 0x20 || c >= 0x7F || kUnsafe.find(rest[i]) != std::string_view::npos || (rest[i] == '%' && !escape)) {
            append_escape(out, c);
        } else {
            out += rest[i];
        }
    }
    return out;
}

std::string append_encoded_params(std::string url, const Json& params) {
    if (params.is_null() || params.empty()) {
        return url;
    }
    if (!params.is_object()) {
        throw ToolError("params must be a map of names to values");
    }
    std::string query;
    for (const auto& [name, value] : params.items()) {
        if (!query.empty()) {
            query += '&';
        }
        query += percent_encode(name) + '=' + percent_encode(value_text(value));
    }
    url += url.find('?') != std::string::npos ? '&' : '?';
    return url + query;
}

std::string oauth1_base_string(std::string_view method, std::string_view url, ParamList params) {
    for (auto& [name, value] : params) {
        name = percent_encode(name);
        value = percent_encode(value);
    }
    std::sort(params.begin(), params.end());
    std::string normalised;
    for (const auto& [name, value] : params) {
        if (!normalised.empty()) {
            normalised += '&';
        }
        normalised += name + '=' + value;
    }

    // The base URI: scheme and host in lower case, a default port left out, no query or fragment.
    const UrlParts parts = split_url(url);
    const std::string scheme = lower(parts.scheme);
    std::string authority = lower(parts.authority);
    if ((scheme == "http" && authority.ends_with(":80")) || (scheme == "https" && authority.ends_with(":443"))) {
        authority.erase(authority.rfind(':'));
    }
    const std::string_view path = parts.rest.substr(0, parts.rest.find_first_of("?#"));
    const std::string base = parts.scheme.empty()
                                 ? std::string(path)
                                 : fmt::format("{}://{}{}", scheme, authority, path.empty() ? "/" : path);
    return fmt::format("{}&{}&{}", upper(method), percent_encode(base), percent_encode(normalised));
}

std::string oauth1_sign(std::string_view method, std::string_view url, const ParamList& params,
                        std::string_view consumer_secret, std::string_view token_secret) {
    const std::string key = percent_encode(consumer_secret) + '&' + percent_encode(token_secret);
    return crypto::hmac_sha1(oauth1_base_string(method, url, params), key);
}

Json sign_request(std::string_view method, std::string_view url, const Json& credentials, std::string_view scheme) {
    if (scheme != "oauth1") {
        throw ToolError(fmt::format("unknown signing scheme: {}", scheme));
    }
    const auto credential = [&](const char* name) {
        return credentials.is_object() && credentials.contains(name) ? value_text(credentials.at(name)) : "";
    };

    // The query's parameters, a repeated name keeping its last value; the OAuth ones win over them.
    const std::size_t end = url.find('#');
    const std::string_view without_fragment = url.substr(0, end);
    const std::size_t question = without_fragment.find('?');
    std::map<std::string, std::string> params;
    if (question != std::string_view::npos) {
        std::string_view query = without_fragment.substr(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            if (pair.empty()) {
                continue;
            }
            const std::size_t equals = pair.find('=');
            params[form_decode(pair.substr(0, equals))] =
                equals == std::string_view::npos ? "" : form_decode(pair.substr(equals + 1));
        }
    }

    std::string uuid = crypto::random_bytes(16);
    uuid[6] = static_cast<char>((uuid[6] & 0x0F) | 0x40);  // a version 4 UUID
    uuid[8] = static_cast<char>((uuid[8] & 0x3F) | 0x80);
    std::map<std::string, std::string> oauth{
        {"oauth_consumer_key", credential("consumer_key")},
        {"oauth_nonce", hex_of(uuid)},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count())},
        {"oauth_token", credential("access_token")},
        {"oauth_version", "1.0"},
    };
    for (const auto& [name, value] : oauth) {
        params[name] = value;
    }
    oauth["oauth_signature"] =
        oauth1_sign(method, without_fragment.substr(0, question), ParamList(params.begin(), params.end()),
                    credential("consumer_secret"), credential("access_token_secret"));

    std::string header = "OAuth ";
    for (const auto& [name, value] : oauth) {
        if (header.size() > 6) {
            header += ", ";
        }
        header += fmt::format("{}=\"{}\"", name, percent_encode(value));
    }
    return Json{{"Authorization", header}};
}

std::string file_name_from_url(std::string_view url) {
    const UrlParts parts = split_url(url);
    std::string_view path = parts.rest.substr(0, parts.rest.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::string segment =
        form_decode(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
    std::string name;
    for (const char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        name += (unreserved(c) && c != '~') ? ch : '_';
    }
    // No hidden file, and never "." or "..".
    name.erase(0, name.find_first_not_of('.'));
    if (name.size() > 120) {
        name.erase(0, name.size() - 120);  // keep the end, where the extension is
    }
    return name.empty() ? "download" : name;
}

asio::awaitable<Json> request(std::string method, std::string url, Json params, Json body, Json headers,
                              Limits limits) {
    http::Request out;
    out.url = web_url(append_encoded_params(std::move(url), params));
    out.method = upper(method);
    out.headers = header_list(headers);
    if (!body.is_null() && !body.empty()) {
        out.set_json(body);
    }
    out.follow_redirects = false;
    out.connect_timeout = kConnectTimeout;
    out.read_timeout = kRequestTimeout;
    co_return co_await answer_of(std::move(out), limits.response_bytes);
}

asio::awaitable<Json> download(std::string url, std::string destination, Json headers, Limits limits) {
    const std::string address = web_url(url);
    const fs::path target = download_target(destination, address);
    http::Response response =
        co_await open_following(get_following(address, header_list(headers), kTransferTimeout), url);
    if (response.status() >= 400) {
        response.close();
        throw ToolError(fmt::format("download failed: {} returned {}", url, response.status()));
    }
    const std::uintmax_t size = co_await save_body(response, target, limits.download_bytes, url);
    co_return Json{{"status", response.status()},
                   {"path", target == fs::path(destination) ? destination : target.string()},
                   {"size", size},
                   {"content_type", response.header("Content-Type").value_or("")}};
}

asio::awaitable<Page> fetch_page(std::string url, http::Headers headers, Limits limits) {
    http::Response response =
        co_await open_following(get_following(web_url(url), std::move(headers), kRequestTimeout), url);
    if (response.status() >= 400) {
        response.close();
        throw ToolError(fmt::format("fetch failed: {} returned {}", url, response.status()));
    }
    const std::string bytes = co_await read_body(response, limits.response_bytes, url);
    Page page{.status = response.status(), .text = {}, .content_type = response.header("Content-Type").value_or("")};
    // Decoding a large page and reading it as Markdown take tens of milliseconds: not on the loop.
    page.text = co_await run_blocking([&bytes, &content_type = page.content_type] {
        std::string text = body_text(bytes, content_type);
        return lower(content_type).find("html") != std::string::npos ? html_to_md(text) : text;
    });
    co_return page;
}

asio::awaitable<Json> fetch(std::string url, std::string destination, Json headers, Limits limits) {
    require_absolute(destination);
    const Page page = co_await fetch_page(std::move(url), header_list(headers), limits);
    co_await run_blocking([&destination, &page] { files::write(destination, page.text); });
    co_return Json{{"status", page.status},
                   {"path", destination},
                   {"size", code_point_count(page.text)},
                   {"content_type", page.content_type}};
}

asio::awaitable<Json> upload(std::string url, Json files, Json fields, Json headers, Limits limits) {
    http::Request out;
    out.method = "POST";
    out.url = web_url(url);
    out.headers = header_list(headers);
    if (!files.is_object()) {
        throw ToolError("files must be a map of form field names to file paths");
    }
    for (const auto& [name, value] : files.items()) {
        const std::string path = value_text(value);
        std::ifstream probe(path, std::ios::binary);
        std::error_code code;
        if (!probe || fs::is_directory(path, code)) {
            throw ToolError(fmt::format("cannot read the file '{}' for the form field '{}'", path, name));
        }
        out.form.push_back(http::FormPart::file_at(name, path));
    }
    if (!fields.is_null()) {
        if (!fields.is_object()) {
            throw ToolError("fields must be a map of form field names to values");
        }
        for (const auto& [name, value] : fields.items()) {
            out.form.push_back(http::FormPart::field(name, value_text(value)));
        }
    }
    out.follow_redirects = false;
    out.connect_timeout = kConnectTimeout;
    out.read_timeout = kTransferTimeout;
    co_return co_await answer_of(std::move(out), limits.response_bytes);
}

asio::awaitable<Json> oauth1_request(std::string method, std::string url, Json params, Json body, Json credentials,
                                     Limits limits) {
    // Exactly the bytes signed are the bytes sent: `request` finds nothing left to encode in this URL.
    const std::string signed_url = web_url(append_encoded_params(std::move(url), params));
    const Json headers = sign_request(method, signed_url, credentials);
    co_return co_await request(std::move(method), signed_url, nullptr, std::move(body), headers, limits);
}

}  // namespace orvanta::http_tools
