#pragma once
// The HTTP client behind every outbound call: the model providers, the HTTP tools and the chat gateways.
//
// Transfers run on libcurl's multi interface driven by the loop of the awaiting coroutine: no thread per request, one
// multi handle per io_context (so connections to the same server are reused between calls on that loop). Only
// http and https URLs are accepted, redirects included. TLS peers are verified against the system's roots, or against
// the file named by SSL_CERT_FILE when that is set.
//
// Cancelling the awaiting coroutine (any cancellation type; the worker uses terminal) ends the transfer at once and
// closes its connection; the operation then throws boost::system::system_error with asio::error::operation_aborted,
// like every other operation on the loop. Destroying an unfinished Response does the same without throwing.
// Everything here belongs on the thread that runs the loop; a Response must not outlive its io_context.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::http {

namespace asio = boost::asio;

// Header lines in order; names keep the case they were given or received in, and a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name` (compared case-insensitively).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// One part of a multipart/form-data body: a plain field, a file read from disk while sending, or file content held
// in memory.
struct FormPart {
    std::string name;
    std::string data;                           // the field's value, or the in-memory file's content
    std::optional<std::filesystem::path> file;  // when set, the content comes from this file instead of `data`
    std::optional<std::string> filename;        // file name announced for the part
    std::optional<std::string> content_type;    // guessed from the file name when absent

    static FormPart field(std::string name, std::string value);
    // A file part whose file name is the last component of `path`.
    static FormPart file_at(std::string name, std::filesystem::path path);
    static FormPart bytes(std::string name, std::string content, std::string filename,
                          std::string content_type = "application/octet-stream");
};

struct Request {
    std::string method = "GET";  // sent as given
    std::string url;
    Headers headers;                  // an empty value sends the header with no value
    std::optional<std::string> body;  // absent: no body (POST sends an empty one)
    std::vector<FormPart> form;       // not empty: the body is multipart/form-data with these parts
    bool follow_redirects = true;
    long max_redirects = 20;
    // Names of headers (credentials) that only the URL's own origin may see: a redirect to another scheme, host or
    // port goes on without them. libcurl itself would carry every custom header to whatever host a redirect names.
    std::vector<std::string> origin_only_headers;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);  // name resolution, TCP and TLS handshakes
    // The longest the connection may stay silent in both directions once it is up (the wait for the response
    // included); absent: no limit.
    std::optional<std::chrono::milliseconds> read_timeout;

    // Makes `value` the body as one-line JSON, and application/json its Content-Type unless a header named exactly
    // "Content-Type" is there already.
    void set_json(const nlohmann::ordered_json& value);
    // The same with the JSON text already written, for a caller that needs the value itself afterwards.
    void set_json_text(std::string text);
};

enum class ErrorKind {
    invalid_request,  // malformed or non-HTTP URL, a header that cannot be sent
    file,             // an upload's file cannot be read
    resolve,          // the host name does not resolve
    connect,          // the connection was refused or the host is unreachable
    tls,              // handshake or certificate verification failed
    timeout,          // connect timeout, or the read timeout ran out
    send,             // sending the request failed
    read,             // the response broke off: reset, closed early, truncated
    protocol,         // the server's answer is not valid HTTP
    redirects,        // more redirects than allowed
    other,
};

std::string_view kind_name(ErrorKind kind);

// A transfer that failed. The message is libcurl's own description (or ours for the read timeout); it never
// contains request headers or a body.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

class Response;

namespace detail {
struct Transfer;
// One exchange in which libcurl follows redirects itself, or not at all; `open` follows them hop by hop when some
// headers are private to their origin.
asio::awaitable<Response> open_direct(Request request);
}  // namespace detail

// A response whose status and headers are in while its body is still arriving.
class Response {
public:
    Response(Response&& other) noexcept;
    Response& operator=(Response&& other) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    // Ends an unfinished transfer and closes its connection.
    ~Response();

    int status() const noexcept;
    const Headers& headers() const noexcept;
    std::optional<std::string> header(std::string_view name) const;
    // The URL that answered, after redirects.
    const std::string& url() const noexcept;

    // The next line of the body without its "\n" or "\r\n"; a last line without an ending counts as a line. None at
    // the end of the body. A failed transfer throws Error once the complete lines received before it are read; its
    // unfinished last line is dropped. A line growing past `max_bytes` ends the transfer with Error(read): a server
    // that never ends its line cannot fill the memory.
    asio::awaitable<std::optional<std::string>> next_line(
        std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
    // The next piece of the body as it arrived (what is buffered, or the next bytes); none at the end.
    asio::awaitable<std::optional<std::string>> next_chunk();
    // The rest of the body.
    asio::awaitable<std::string> read_all();
    // Ends the transfer now and closes its connection; later reads throw operation_aborted.
    void close() noexcept;

private:
    friend asio::awaitable<Response> open(Request request);
    friend asio::awaitable<Response> detail::open_direct(Request request);
    explicit Response(std::shared_ptr<detail::Transfer> transfer) noexcept;

    std::shared_ptr<detail::Transfer> transfer_;
};

// A response read whole.
struct Reply {
    int status = 0;
    Headers headers;
    std::string body;
    std::string url;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Sends `request` and returns once the final response's status and headers are in (after any redirects). Any HTTP
// status is an answer; Error means no answer was had. Throws Error(invalid_request or file) before sending when the
// request cannot be sent.
asio::awaitable<Response> open(Request request);

// `open` followed by reading the whole body.
asio::awaitable<Reply> fetch(Request request);

// Initialises libcurl (and through it OpenSSL). Call it early in main, before other threads start; the client also
// calls it on first use.
void global_init();

}  // namespace orvanta::http
