#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "runtime/event.hpp"
#include "runtime/json_text.hpp"

namespace orvanta::http {

namespace {

using Clock = std::chrono::steady_clock;

// Unread body bytes at which a transfer stops taking data until its reader catches up, so a slow reader of a fast
// stream holds about this much in memory.
constexpr std::size_t kHighWater = std::size_t{1} << 20;
// Handed-out bytes at the front of the body buffer worth moving the rest down for.
constexpr std::size_t kCompactAt = 64 * 1024;
// libcurl's receive buffer: larger than its 16 KiB default, for fewer callbacks on fast streams.
constexpr long kReceiveBuffer = 64 * 1024;

class Engine;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

boost::system::system_error aborted_error() { return boost::system::system_error(asio::error::operation_aborted); }

}  // namespace

namespace detail {

// One request on its way: the easy handle with everything it points to, and the response as far as it has arrived.
// Callbacks of libcurl only record what happened and set `ready`; the reader's coroutine resumes later, from the loop.
struct Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(Engine* owner, asio::io_context& io) : engine(owner), ready(io.get_executor()), idle_timer(io) {}
    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        if (mime != nullptr) {
            curl_mime_free(mime);
        }
        curl_slist_free_all(header_list);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Engine* engine;  // valid while `active`
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_mime* mime = nullptr;
    std::string request_body;
    char error_text[CURL_ERROR_SIZE] = {};
    bool follow_redirects = true;
    std::optional<Clock::duration> read_timeout;

    // The header block being received; it becomes the response's once it is known to be the final one.
    int pending_status = 0;
    Headers pending_headers;
    bool headers_final = false;
    int status = 0;
    Headers headers;
    std::string url;

    std::string body;
    std::size_t consumed = 0;  // bytes of `body` handed out
    std::size_t scanned = 0;   // `body` holds no line break between `consumed` and this offset

    bool active = false;    // in the multi handle
    bool finished = false;  // no more data will come
    bool aborted = false;   // ended by cancellation or by the reader
    std::optional<Error> failure;
    bool paused = false;          // receiving held back until the reader catches up
    bool reader_waiting = false;  // a reader found nothing it could use and waits for the next piece
    bool draining = false;        // the reader takes the whole body, so nothing is held back
    Event ready;                  // headers, data or the end arrived

    // The read timeout: a lazily re-armed timer checks how long ago data last moved.
    asio::steady_timer idle_timer;
    bool idle_armed = false;
    Clock::time_point last_activity{};
    curl_off_t uploaded = 0;
};

}  // namespace detail

namespace {

using detail::Transfer;

ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return ErrorKind::invalid_request;
        case CURLE_READ_ERROR:
            return ErrorKind::file;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ErrorKind::resolve;
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return ErrorKind::tls;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::timeout;
        case CURLE_SEND_ERROR:
            return ErrorKind::send;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return ErrorKind::read;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return ErrorKind::protocol;
        case CURLE_TOO_MANY_REDIRECTS:
            return ErrorKind::redirects;
        default:
            return ErrorKind::other;
    }
}

// libcurl's detailed text when it left one (it names the host, never the path or headers), else its generic one.
Error error_from(CURLcode code, const char* detail) {
    std::string_view text = trim_space(detail);
    if (text.empty()) {
        text = curl_easy_strerror(code);
    }
    return Error(kind_of(code), std::string(text));
}

// The status code of a status line such as "HTTP/1.1 200 OK"; 0 when it has none.
int parse_status(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return 0;
    }
    line.remove_prefix(space + 1);
    int status = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), status);
    return ec == std::errc() ? status : 0;
}

void mark_headers_final(Transfer& t) {
    t.status = t.pending_status;
    t.headers = std::move(t.pending_headers);
    t.pending_headers.clear();
    const char* effective = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
        t.url = effective;
    }
    t.headers_final = true;
    t.ready.set();
}

// Whether the header block just completed is the answer, rather than an interim 1xx or a redirect libcurl follows.
bool block_is_final(const Transfer& t) {
    if (t.pending_status < 200) {
        return false;
    }
    const bool redirect = t.pending_status >= 300 && t.pending_status < 400;
    return !(redirect && t.follow_redirects && find_header(t.pending_headers, "Location"));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    if (t.headers_final) {
        return n;  // trailers of a chunked body
    }
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        t.pending_status = parse_status(line);
        t.pending_headers.clear();
    } else if (line.empty()) {
        if (block_is_final(t)) {
            mark_headers_final(t);
        }
    } else if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous header's value.
        if (!t.pending_headers.empty()) {
            t.pending_headers.back().second += ' ';
            t.pending_headers.back().second += trim_space(line);
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        t.pending_headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trim_space(line.substr(colon + 1))));
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.body.size() - t.consumed >= kHighWater && !t.reader_waiting && !t.draining) {
        // libcurl keeps this piece and hands it over again once resumed.
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.last_activity = Clock::now();
    if (!t.headers_final) {
        // A body after a block we took for a redirect: libcurl did not follow it, so that block is the answer.
        mark_headers_final(t);
    }
    t.body.append(data, n);
    // One piece answers a waiting reader. libcurl may go on reading the socket in the same call, and those pieces
    // wait until the reader has looked at this one.
    t.reader_waiting = false;
    t.ready.set();
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& t = *static_cast<Transfer*>(user);
    if (uploaded != t.uploaded) {
        t.uploaded = uploaded;
        t.last_activity = Clock::now();
    }
    return 0;
}

void arm_idle_timer(Transfer& t, Clock::duration wait);

// The connection is up (or reused) and the request is about to go out: from here on silence counts.
int on_connected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.last_activity = Clock::now();
    if (t.read_timeout && !t.idle_armed) {
        arm_idle_timer(t, *t.read_timeout);
    }
    return CURL_PREREQFUNC_OK;
}

// One multi handle per io_context, living as long as the context: it owns the descriptors and the timer through
// which the loop drives libcurl.
class Engine final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Engine(asio::io_context& io) : asio::execution_context::service(io), io_(io), timer_(io) {
        global_init();
        multi_ = curl_multi_init();
        if (multi_ == nullptr) {
            throw std::runtime_error("libcurl could not create a multi handle");
        }
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    ~Engine() override { shutdown(); }

    static Engine& of(const asio::any_io_executor& executor) {
        using IoExecutor = asio::io_context::executor_type;
        if (const auto* plain = executor.target<IoExecutor>()) {
            return asio::use_service<Engine>(plain->context());
        }
        if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
            return asio::use_service<Engine>(strand->get_inner_executor().context());
        }
        throw std::logic_error("the HTTP client runs on an io_context");
    }

    std::shared_ptr<Transfer> start(Request request);

    // Takes a running transfer out of the multi handle; its connection is closed, not kept for reuse.
    void remove(Transfer& t) {
        if (!t.active) {
            return;
        }
        t.active = false;
        curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
        const auto keep = transfers_.extract(t.easy);
        curl_multi_remove_handle(multi_, t.easy);
    }

    void fail(Transfer& t, Error error) {
        if (!t.active) {
            return;
        }
        remove(t);
        t.failure = std::move(error);
        finish(t);
    }

    // Receiving again after `on_body` held it back.
    void resume(Transfer& t) {
        if (!t.paused || !t.active) {
            return;
        }
        t.paused = false;
        t.last_activity = Clock::now();
        // May hand the held data over through on_body before it returns.
        const CURLcode code = curl_easy_pause(t.easy, CURLPAUSE_CONT);
        if (code != CURLE_OK) {
            fail(t, error_from(code, t.error_text));
        }
    }

    static void finish(Transfer& t) {
        t.finished = true;
        t.idle_timer.cancel();
        t.ready.set();
    }

    void shutdown() override {
        if (multi_ == nullptr) {
            return;
        }
        timer_.cancel();
        // Coroutines still waiting are destroyed with the loop; only the handles need letting go here.
        for (auto& [easy, transfer] : std::exchange(transfers_, {})) {
            transfer->active = false;
            transfer->finished = true;
            transfer->aborted = true;
            curl_multi_remove_handle(multi_, easy);
        }
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        for (auto& [fd, socket] : std::exchange(sockets_, {})) {
            socket->gone = true;
            socket->descriptor.release();
        }
    }

    // libcurl closes its sockets through this, so a descriptor is never closed while the loop still watches it.
    static int on_close_socket(void* user, curl_socket_t fd) {
        static_cast<Engine*>(user)->forget_socket(fd);
        return ::close(fd);
    }

private:
    // A socket of libcurl's, watched by the loop. Released, never closed, by us: the descriptor is libcurl's.
    struct Socket {
        Socket(asio::io_context& io, curl_socket_t native) : descriptor(io), fd(native) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int wanted = 0;  // CURL_POLL_IN and/or CURL_POLL_OUT
        bool reading = false;
        bool writing = false;
        bool gone = false;
    };

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto& engine = *static_cast<Engine*>(user);
        if (what == CURL_POLL_REMOVE) {
            engine.forget_socket(fd);
            return 0;
        }
        auto found = engine.sockets_.find(fd);
        if (found == engine.sockets_.end()) {
            auto socket = std::make_shared<Socket>(engine.io_, fd);
            boost::system::error_code ec;
            socket->descriptor.assign(fd, ec);
            if (ec) {
                return -1;  // libcurl fails the transfer
            }
            found = engine.sockets_.emplace(fd, std::move(socket)).first;
        }
        found->second->wanted = what;
        engine.watch(found->second);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& engine = *static_cast<Engine*>(user);
        // Nothing to drive without transfers; an armed timer would only keep the loop from running out of work.
        if (timeout_ms < 0 || engine.transfers_.empty()) {
            engine.timer_.cancel();
            return 0;
        }
        engine.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        engine.timer_.async_wait([&engine](const boost::system::error_code& ec) {
            if (!ec) {
                engine.act(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }

    void forget_socket(curl_socket_t fd) {
        const auto found = sockets_.find(fd);
        if (found == sockets_.end()) {
            return;
        }
        found->second->gone = true;
        found->second->descriptor.release();  // pending waits end with operation_aborted
        sockets_.erase(found);
    }

    void watch(const std::shared_ptr<Socket>& socket) {
        if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
            socket->reading = true;
            socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                          [this, socket](const boost::system::error_code& ec) {
                                              socket->reading = false;
                                              on_ready(socket, CURL_CSELECT_IN, ec);
                                          });
        }
        if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
            socket->writing = true;
            socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                          [this, socket](const boost::system::error_code& ec) {
                                              socket->writing = false;
                                              on_ready(socket, CURL_CSELECT_OUT, ec);
                                          });
        }
    }

    void on_ready(const std::shared_ptr<Socket>& socket, int direction, const boost::system::error_code& ec) {
        if (socket->gone || ec == asio::error::operation_aborted) {
            return;
        }
        const int poll = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
        if ((socket->wanted & poll) == 0) {
            return;  // libcurl stopped asking for this direction meanwhile
        }
        act(socket->fd, ec ? CURL_CSELECT_ERR : direction);
        if (!socket->gone) {
            watch(socket);
        }
    }

    void act(curl_socket_t fd, int events) {
        if (multi_ == nullptr) {
            return;
        }
        int running = 0;
        curl_multi_socket_action(multi_, fd, events, &running);
        collect_done();
    }

    void collect_done() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            // The message dies with the handle's removal; copy what is needed first.
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            auto found = transfers_.find(easy);
            if (found == transfers_.end()) {
                curl_multi_remove_handle(multi_, easy);
                continue;
            }
            const std::shared_ptr<Transfer> t = found->second;
            transfers_.erase(found);
            t->active = false;
            curl_multi_remove_handle(multi_, easy);
            if (code != CURLE_OK) {
                t->failure = error_from(code, t->error_text);
            } else if (!t->headers_final) {
                if (t->pending_status > 0) {
                    mark_headers_final(*t);
                } else {
                    t->failure = Error(ErrorKind::protocol, "The server sent no HTTP response");
                }
            }
            finish(*t);
        }
    }

    asio::io_context& io_;
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

void arm_idle_timer(Transfer& t, Clock::duration wait) {
    t.idle_armed = true;
    t.idle_timer.expires_after(wait);
    t.idle_timer.async_wait([weak = t.weak_from_this()](const boost::system::error_code& ec) {
        const auto t = weak.lock();
        if (!t) {
            return;
        }
        t->idle_armed = false;
        if (ec || !t->active) {
            return;
        }
        const auto limit = *t->read_timeout;
        if (t->paused) {
            arm_idle_timer(*t, limit);  // a reader that falls behind is not the server's silence
            return;
        }
        const auto quiet = Clock::now() - t->last_activity;
        if (quiet < limit) {
            arm_idle_timer(*t, limit - quiet);
            return;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        t->engine->fail(*t, Error(ErrorKind::timeout, fmt::format("Read timed out: no data for {} ms", ms)));
    });
}

// Ends the transfer (if it still runs) and marks it aborted.
void abort_transfer(Transfer& t) {
    if (t.active) {
        t.engine->remove(t);
    }
    if (!t.finished) {
        t.aborted = true;
        Engine::finish(t);
    }
}

template <typename T>
void set_option(CURL* easy, CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) {
        throw Error(ErrorKind::other, fmt::format("libcurl refused an option: {}", curl_easy_strerror(code)));
    }
}

bool is_token_char(char c) {
    return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != ',' && c != '/' && c != ';' && c != '<' &&
           c != '=' && c != '>' && c != '?' && c != '@' && c != '[' && c != '\\' && c != ']' && c != '{' && c != '}' &&
           c != '"';
}

// Header lines for libcurl. Anything that would let a value end the line is refused rather than sent.
curl_slist* build_header_list(const Headers& headers, bool suppress_content_type) {
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* longer = curl_slist_append(list, line.c_str());
        if (longer == nullptr) {
            curl_slist_free_all(list);
            throw Error(ErrorKind::other, "Out of memory building the request headers");
        }
        list = longer;
    };
    try {
        for (const auto& [name, value] : headers) {
            if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
                throw Error(ErrorKind::invalid_request, "A request header has an empty or invalid name");
            }
            if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                throw Error(ErrorKind::invalid_request,
                            fmt::format("The value of request header {} holds a line break or NUL", name));
            }
            // "Name;" is libcurl's way of sending a header with no value ("Name:" would drop it).
            append(value.empty() ? name + ";" : name + ": " + value);
        }
        // Without this libcurl waits for "100 Continue" before sending larger bodies.
        if (!find_header(headers, "Expect")) {
            append("Expect:");
        }
        // libcurl would label a raw body as a form; a body of ours has the type its caller gave, or none.
        if (suppress_content_type && !find_header(headers, "Content-Type")) {
            append("Content-Type:");
        }
    } catch (...) {
        curl_slist_free_all(list);
        throw;
    }
    return list;
}

void check_readable(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw Error(ErrorKind::file, fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    struct stat info {};
    const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    ::close(fd);
    if (directory) {
        throw Error(ErrorKind::file, fmt::format("Cannot read {}: it is a directory", path.string()));
    }
}

curl_mime* build_form(CURL* easy, const std::vector<FormPart>& parts) {
    curl_mime* mime = curl_mime_init(easy);
    if (mime == nullptr) {
        throw Error(ErrorKind::other, "libcurl could not create a form");
    }
    try {
        for (const FormPart& part : parts) {
            curl_mimepart* piece = curl_mime_addpart(mime);
            if (piece == nullptr) {
                throw Error(ErrorKind::other, "libcurl could not add a form part");
            }
            curl_mime_name(piece, part.name.c_str());
            if (part.file) {
                check_readable(*part.file);
                if (curl_mime_filedata(piece, part.file->c_str()) != CURLE_OK) {
                    throw Error(ErrorKind::file, fmt::format("Cannot read {}", part.file->string()));
                }
            } else {
                curl_mime_data(piece, part.data.data(), part.data.size());
            }
            if (part.filename) {
                curl_mime_filename(piece, part.filename->c_str());
            }
            if (part.content_type) {
                curl_mime_type(piece, part.content_type->c_str());
            }
        }
    } catch (...) {
        curl_mime_free(mime);
        throw;
    }
    return mime;
}

std::shared_ptr<Transfer> Engine::start(Request request) {
    if (multi_ == nullptr) {
        throw aborted_error();  // the loop is being torn down
    }
    if (request.url.empty()) {
        throw Error(ErrorKind::invalid_request, "The request has no URL");
    }
    auto t = std::make_shared<Transfer>(this, io_);
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
        throw Error(ErrorKind::other, "libcurl could not create a transfer");
    }
    CURL* easy = t->easy;
    t->follow_redirects = request.follow_redirects;
    t->read_timeout = request.read_timeout;

    set_option(easy, CURLOPT_PRIVATE, t.get());
    set_option(easy, CURLOPT_URL, request.url.c_str());
    set_option(easy, CURLOPT_ERRORBUFFER, t->error_text);
    // No signals from a thread that is not ours (name resolution would otherwise use SIGALRM).
    set_option(easy, CURLOPT_NOSIGNAL, 1L);
    // Only the web: a URL from a persona must not read local files or speak other protocols, redirects included.
    set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // One request per connection at a time, so that ending a transfer can close its connection without touching
    // other transfers that HTTP/2 would multiplex over it.
    set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set_option(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    set_option(easy, CURLOPT_MAXREDIRS, request.max_redirects);
    set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    set_option(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    set_option(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set_option(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') {
        // libcurl's built-in bundle would win over OpenSSL's reading of the variable.
        set_option(easy, CURLOPT_CAINFO, roots);
    }

    set_option(easy, CURLOPT_HEADERFUNCTION, &on_header);
    set_option(easy, CURLOPT_HEADERDATA, t.get());
    set_option(easy, CURLOPT_WRITEFUNCTION, &on_body);
    set_option(easy, CURLOPT_WRITEDATA, t.get());
    set_option(easy, CURLOPT_PREREQFUNCTION, &on_connected);
    set_option(easy, CURLOPT_PREREQDATA, t.get());
    set_option(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    set_option(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (request.read_timeout) {
        // Progress reports tell when upload data moves, which counts as activity.
        set_option(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
        set_option(easy, CURLOPT_XFERINFODATA, t.get());
        set_option(easy, CURLOPT_NOPROGRESS, 0L);
    }

    const std::string& method = request.method;
    bool raw_body = false;
    if (!request.form.empty()) {
        t->mime = build_form(easy, request.form);
        set_option(easy, CURLOPT_MIMEPOST, t->mime);
    } else if (request.body || method == "POST") {
        t->request_body = std::move(request.body).value_or("");
        set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        set_option(easy, CURLOPT_POSTFIELDS, t->request_body.data());
        raw_body = true;
    } else if (method == "HEAD") {
        set_option(easy, CURLOPT_NOBODY, 1L);
    }
    const bool posts = !request.form.empty() || raw_body;
    // A POST stays libcurl's own, so that 301, 302 and 303 turn it into a GET as browsers do.
    if ((posts && method != "POST") || (!posts && method != "GET" && method != "HEAD")) {
        set_option(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    t->header_list = build_header_list(request.headers, raw_body);
    set_option(easy, CURLOPT_HTTPHEADER, t->header_list);

    transfers_.emplace(easy, t);
    t->active = true;
    const CURLMcode code = curl_multi_add_handle(multi_, easy);
    if (code != CURLM_OK) {
        transfers_.erase(easy);
        t->active = false;
        throw Error(ErrorKind::other, curl_multi_strerror(code));
    }
    return t;
}

// Waits until the transfer reports something. The reader's cancellation ends the transfer before it is passed on.
asio::awaitable<void> wait_ready(std::shared_ptr<Transfer> t) {
    struct Waiting {
        Transfer& t;
        explicit Waiting(Transfer& transfer) : t(transfer) { t.reader_waiting = true; }
        ~Waiting() { t.reader_waiting = false; }
    } waiting(*t);
    t->ready.clear();
    if (t->active) {
        t->engine->resume(*t);
    }
    if (t->ready.is_set()) {
        co_return;
    }
    try {
        co_await t->ready.wait();
    } catch (const boost::system::system_error&) {
        abort_transfer(*t);
        throw;
    }
}

void compact(Transfer& t) {
    if (t.consumed == t.body.size()) {
        t.body.clear();
        t.consumed = 0;
        t.scanned = 0;
    } else if (t.consumed >= kCompactAt && t.consumed * 2 >= t.body.size()) {
        t.body.erase(0, t.consumed);
        t.scanned -= std::min(t.scanned, t.consumed);
        t.consumed = 0;
    }
}

std::optional<std::string> take_line(Transfer& t) {
    const auto newline = t.body.find('\n', std::max(t.scanned, t.consumed));
    if (newline == std::string::npos) {
        t.scanned = t.body.size();
        return std::nullopt;
    }
    std::size_t end = newline;
    if (end > t.consumed && t.body[end - 1] == '\r') {
        --end;
    }
    std::string line = t.body.substr(t.consumed, end - t.consumed);
    t.consumed = newline + 1;
    t.scanned = t.consumed;
    compact(t);
    return line;
}

std::optional<std::string> take_rest(Transfer& t) {
    if (t.consumed == t.body.size()) {
        return std::nullopt;
    }
    std::string rest = t.body.substr(t.consumed);
    t.consumed = t.body.size();
    compact(t);
    return rest;
}

// The end of the body: nothing, or the reason it ended early.
void throw_if_broken(const Transfer& t) {
    if (t.aborted) {
        throw aborted_error();
    }
    if (t.failure) {
        throw *t.failure;
    }
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

FormPart FormPart::field(std::string name, std::string value) {
    FormPart part;
    part.name = std::move(name);
    part.data = std::move(value);
    return part;
}

FormPart FormPart::file_at(std::string name, std::filesystem::path path) {
    FormPart part;
    part.name = std::move(name);
    part.filename = path.filename().string();
    part.file = std::move(path);
    return part;
}

FormPart FormPart::bytes(std::string name, std::string content, std::string filename, std::string content_type) {
    FormPart part;
    part.name = std::move(name);
    part.data = std::move(content);
    part.filename = std::move(filename);
    part.content_type = std::move(content_type);
    return part;
}

void Request::set_json(const nlohmann::ordered_json& value) { set_json_text(to_line(value)); }

void Request::set_json_text(std::string text) {
    body = std::move(text);
    const bool typed =
        std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Content-Type"; });
    if (!typed) {
        headers.emplace_back("Content-Type", "application/json");
    }
}

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid_request:
            return "invalid_request";
        case ErrorKind::file:
            return "file";
        case ErrorKind::resolve:
            return "resolve";
        case ErrorKind::connect:
            return "connect";
        case ErrorKind::tls:
            return "tls";
        case ErrorKind::timeout:
            return "timeout";
        case ErrorKind::send:
            return "send";
        case ErrorKind::read:
            return "read";
        case ErrorKind::protocol:
            return "protocol";
        case ErrorKind::redirects:
            return "redirects";
        case ErrorKind::other:
            return "other";
    }
    return "other";
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

Response::Response(std::shared_ptr<detail::Transfer> transfer) noexcept : transfer_(std::move(transfer)) {}

Response::Response(Response&& other) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        close();
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

Response::~Response() { close(); }

void Response::close() noexcept {
    if (transfer_) {
        abort_transfer(*transfer_);
    }
}

int Response::status() const noexcept { return transfer_ ? transfer_->status : 0; }

const Headers& Response::headers() const noexcept {
    static const Headers none;
    return transfer_ ? transfer_->headers : none;
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers(), name); }

const std::string& Response::url() const noexcept {
    static const std::string none;
    return transfer_ ? transfer_->url : none;
}

asio::awaitable<std::optional<std::string>> Response::next_line(std::size_t max_bytes) {
    const auto t = transfer_;
    if (!t) {
        throw std::logic_error("read from a moved-from http::Response");
    }
    for (;;) {
        if (auto line = take_line(*t)) {
            co_return line;
        }
        if (t->body.size() - t->consumed > max_bytes) {
            close();
            throw Error(ErrorKind::read, fmt::format("A line of the response grew past {} bytes", max_bytes));
        }
        if (t->finished) {
            throw_if_broken(*t);
            auto rest = take_rest(*t);
            if (rest && rest->back() == '\r') {
                rest->pop_back();
            }
            co_return rest;
        }
        co_await wait_ready(t);
    }
}

asio::awaitable<std::optional<std::string>> Response::next_chunk() {
    const auto t = transfer_;
    if (!t) {
        throw std::logic_error("read from a moved-from http::Response");
    }
    for (;;) {
        if (auto piece = take_rest(*t)) {
            co_return piece;
        }
        if (t->finished) {
            throw_if_broken(*t);
            co_return std::nullopt;
        }
        co_await wait_ready(t);
    }
}

asio::awaitable<std::string> Response::read_all() {
    const auto t = transfer_;
    if (!t) {
        throw std::logic_error("read from a moved-from http::Response");
    }
    t->draining = true;
    while (!t->finished) {
        co_await wait_ready(t);
    }
    throw_if_broken(*t);
    co_return take_rest(*t).value_or("");
}

namespace {

// "scheme://host:port" of `url`, the port spelt out; the empty text when it does not parse.
std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return "";
    }
    std::string origin;
    for (const auto& [part, flags] : {std::pair{CURLUPART_SCHEME, 0U}, std::pair{CURLUPART_HOST, 0U},
                                      std::pair{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK) {
            return "";
        }
        for (const char* c = text; *c != '\0'; ++c) {
            origin += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        }
        origin += '|';
        curl_free(text);
    }
    return origin;
}

// `location` resolved against `base`; the empty text when it does not parse.
std::string resolved(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        return "";
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return "";
    }
    std::string absolute = text;
    curl_free(text);
    return absolute;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

asio::awaitable<Response> open(Request request) {
    if (!request.follow_redirects || request.origin_only_headers.empty()) {
        co_return co_await detail::open_direct(std::move(request));
    }
    // Followed here, hop by hop, so the private headers stay with their origin.
    const std::string origin = origin_of(request.url);
    const std::vector<std::string> private_names = std::move(request.origin_only_headers);
    request.follow_redirects = false;
    for (long hops = 0;; ++hops) {
        Request hop = request;
        if (origin.empty() || origin_of(hop.url) != origin) {
            std::erase_if(hop.headers, [&](const auto& header) {
                return std::ranges::any_of(private_names,
                                           [&](const std::string& name) { return iequals(name, header.first); });
            });
        }
        Response response = co_await detail::open_direct(std::move(hop));
        const std::optional<std::string> location = response.header("Location");
        if (!is_redirect(response.status()) || !location) {
            co_return response;
        }
        std::string next = resolved(response.url(), *location);
        if (next.empty()) {
            throw Error(ErrorKind::invalid_request, "The redirect's Location is not a URL: " + *location);
        }
        if (hops >= request.max_redirects) {
            throw Error(ErrorKind::redirects, fmt::format("Maximum ({}) redirects followed", request.max_redirects));
        }
        // As browsers and libcurl do: a 303, and a 301 or 302 after a POST, go on as a GET without the body.
        if (response.status() == 303 ||
            (response.status() != 307 && response.status() != 308 && request.method == "POST")) {
            request.method = "GET";
            request.body.reset();
            request.form.clear();
        }
        request.url = std::move(next);
    }
}

asio::awaitable<Response> detail::open_direct(Request request) {
    const auto executor = co_await asio::this_coro::executor;
    Engine& engine = Engine::of(executor);
    const auto t = engine.start(std::move(request));
    Response response(t);  // ends the transfer if we leave early
    while (!t->headers_final && !t->finished) {
        co_await wait_ready(t);
    }
    if (!t->headers_final) {
        throw_if_broken(*t);
    }
    co_return response;
}

asio::awaitable<Reply> fetch(Request request) {
    Response response = co_await open(std::move(request));
    std::string body = co_await response.read_all();
    co_return Reply{response.status(), response.headers(), std::move(body), response.url()};
}

}  // namespace orvanta::http
