#pragma once
// The web as tools for a persona: a plain request, a download to a file, a page fetched as Markdown, a multipart
// upload and a request signed with OAuth 1.0a, plus the query encoder and the signer those use.
//
// Every URL must be http or https (redirects included); spaces and non-ASCII characters in a URL's path, query or
// fragment are percent-encoded before sending. Bodies are read up to a limit, so neither memory nor the disk fills
// up, and the headers a persona passes go only to the URL's own origin, never to a host a redirect names. Failures
// are thrown with a sentence the persona can act on.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "runtime/json_text.hpp"

namespace orvanta::http_tools {

namespace asio = boost::asio;

// How much a tool reads before it gives up with a clear message.
struct Limits {
    std::uintmax_t response_bytes = 32ull << 20;  // a body held in memory: request, upload, fetch
    std::uintmax_t download_bytes = 1ull << 30;   // a body streamed to disk by download
};

// A persona's request that cannot be made (a URL that is no web URL, an unknown signing scheme, a file that is not
// there) or an answer the tool refuses (too large, a failing status). what() is the sentence she reads.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The UTF-8 bytes of `text`, every byte other than an ASCII letter, digit, "_", ".", "-", "~" or one of `keep`
// written as "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view keep = "");

// `url` made fit to send: http or https only (ToolError otherwise), and spaces, non-ASCII bytes and other characters
// that may not stand in a URL percent-encoded after the host. Existing "%XX" escapes are kept as they are.
std::string web_url(std::string_view url);

// `url` with `params` (a map, null or absent) appended as a percent-encoded query in the map's order, after "&" when
// the URL already has a "?", else after "?". Values become text: booleans "True"/"False", lists and maps one-line JSON.
std::string append_encoded_params(std::string url, const Json& params);

using ParamList = std::vector<std::pair<std::string, std::string>>;

// OAuth 1.0a: the signature base string and its HMAC-SHA1 signature (base64) under the two secrets. `url` is the
// base URL without query; `params` may repeat a name.
std::string oauth1_base_string(std::string_view method, std::string_view url, ParamList params);
std::string oauth1_sign(std::string_view method, std::string_view url, const ParamList& params,
                        std::string_view consumer_secret, std::string_view token_secret);

// {"Authorization": "OAuth ..."} for `method` on `url` (query included) with the credentials `consumer_key`,
// `consumer_secret`, `access_token` and `access_token_secret` (missing ones are empty), a fresh nonce and the current
// time. Only the scheme "oauth1" is known.
Json sign_request(std::string_view method, std::string_view url, const Json& credentials,
                  std::string_view scheme = "oauth1");

// The tools. Optional map arguments are null when absent. `request`, `upload` and `oauth1_request` answer
// {status, headers, body}; any status is an answer. `download` and `fetch` answer {status, path, size, content_type}
// and fail on a status of 400 or more.
asio::awaitable<Json> request(std::string method, std::string url, Json params = nullptr, Json body = nullptr,
                              Json headers = nullptr, Limits limits = {});
// `destination` naming a directory (an existing one, or a path ending in "/") receives a file named after the
// URL's last path segment, reduced to safe characters.
asio::awaitable<Json> download(std::string url, std::string destination, Json headers = nullptr, Limits limits = {});
asio::awaitable<Json> fetch(std::string url, std::string destination, Json headers = nullptr, Limits limits = {});
asio::awaitable<Json> upload(std::string url, Json files, Json fields = nullptr, Json headers = nullptr,
                             Limits limits = {});
asio::awaitable<Json> oauth1_request(std::string method, std::string url, Json params, Json body, Json credentials,
                                     Limits limits = {});

// A page as `fetch` saves it: an HTML body as Markdown, any other body as text.
struct Page {
    int status = 0;
    std::string text;
    std::string content_type;
};

// GETs `url` following redirects and reads it as `fetch` does; a status of 400 or more fails with
// "fetch failed: {url} returned {status}".
asio::awaitable<Page> fetch_page(std::string url, http::Headers headers, Limits limits = {});

// The file name `download` gives what it saves from `url` into a directory.
std::string file_name_from_url(std::string_view url);

}  // namespace orvanta::http_tools
