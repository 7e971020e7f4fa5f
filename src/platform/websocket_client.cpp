#include "platform/websocket_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdlib>
#include <mutex>

#include "runtime/event.hpp"

namespace orvanta::ws {
namespace {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// What a read takes in before the rest of its message, and the buffer an outgoing message is masked through: the
// messages sent are small (heartbeats, identify), and every open socket keeps these while it idles.
constexpr std::size_t kFirstPiece = 256;
constexpr std::size_t kWriteBuffer = 512;

struct Address {
    bool secure = false;
    std::string host;
    std::string port;
    std::string target;  // path and query
};

Address parse(std::string_view url) {
    Address address;
    if (url.starts_with("wss://")) {
        address.secure = true;
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        throw Error(ErrorKind::invalid_url, "Not a WebSocket address");
    }
    const std::size_t path = url.find_first_of("/?");
    std::string_view authority = url.substr(0, path);
    address.target = path == std::string_view::npos ? "/" : std::string(url.substr(path));
    if (address.target.starts_with('?')) {
        address.target.insert(0, "/");
    }
    if (authority.find('@') != std::string_view::npos) {
        throw Error(ErrorKind::invalid_url, "WebSocket addresses with credentials are not supported");
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t end = authority.find(']');
        if (end == std::string_view::npos) {
            throw Error(ErrorKind::invalid_url, "Malformed WebSocket address");
        }
        host = authority.substr(1, end - 1);
        if (end + 1 < authority.size() && authority[end + 1] == ':') {
            port = authority.substr(end + 2);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        throw Error(ErrorKind::invalid_url, "Malformed WebSocket address");
    }
    address.host = std::string(host);
    address.port = port.empty() ? (address.secure ? "443" : "80") : std::string(port);
    return address;
}

// The TLS set-up of client sockets for the roots in force: those in the file SSL_CERT_FILE names, else the system's.
// Made once and shared; made again only when the variable names another file. Idle sockets hand their TLS record
// buffers back (tens of KiB each), as a daemon keeps one quiet gateway socket per bot.
std::shared_ptr<ssl::context> client_context() {
    static std::mutex mutex;
    static std::string roots_in_use;
    static std::shared_ptr<ssl::context> shared;
    const char* named = std::getenv("SSL_CERT_FILE");
    const std::string roots = named != nullptr ? named : "";
    const std::lock_guard lock(mutex);
    if (!shared || roots != roots_in_use) {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        context->set_verify_mode(ssl::verify_peer);
        if (!roots.empty()) {
            context->load_verify_file(roots);
        } else {
            context->set_default_verify_paths();
        }
        SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
        shared = std::move(context);
        roots_in_use = roots;
    }
    return shared;
}

// Runs until `timeout` passes unless cancelled first; then breaks the connection so the operation it guards ends.
class Watchdog {
public:
    template <class Breaker>
    Watchdog(const asio::any_io_executor& executor, std::chrono::milliseconds timeout, Breaker breaker)
        : timer_(executor, timeout) {
        timer_.async_wait([fired = fired_, breaker](boost::system::error_code code) {
            if (!code) {
                *fired = true;
                breaker();
            }
        });
    }
    ~Watchdog() { timer_.cancel(); }
    bool fired() const { return *fired_; }

private:
    std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
    asio::steady_timer timer_;
};

}  // namespace

struct Client::Impl {
    explicit Impl(const asio::any_io_executor& executor) : idle(executor) { idle.set(); }
    virtual ~Impl() = default;

    virtual asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read(beast::flat_buffer& buffer) = 0;
    virtual asio::awaitable<boost::system::error_code> write(const std::string& text) = 0;
    virtual asio::awaitable<boost::system::error_code> close(int code) = 0;
    virtual bool got_text() const = 0;
    virtual int reason() const = 0;
    virtual void abort() noexcept = 0;

    Options options;
    Event idle;  // set while no write is under way
    bool open = true;
    bool aborted = false;  // broken on purpose: what fails next failed because of it, not because it was cancelled
    int close_code = 0;
};

namespace {

// One socket over `Next` (a tcp_stream, or a TLS stream over one).
template <class Next>
struct Socket final : Client::Impl {
    template <class... Args>
    explicit Socket(const asio::any_io_executor& executor, Args&&... args)
        : Client::Impl(executor), ws(std::forward<Args>(args)...) {}

    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read(beast::flat_buffer& buffer) override {
        // A whole-message read reserves a frame's worth of buffer before it waits; a socket that is quiet for minutes
        // waits for its first piece with a small one instead, and the rest of the message comes as it is.
        auto [code, size] = co_await ws.async_read_some(buffer, kFirstPiece, use_tuple);
        std::size_t total = size;
        while (!code && !ws.is_message_done()) {
            auto [more, piece] = co_await ws.async_read_some(buffer, 0, use_tuple);
            code = more;
            total += piece;
        }
        co_return std::pair{code, total};
    }
    asio::awaitable<boost::system::error_code> write(const std::string& text) override {
        ws.text(true);
        auto [code, size] = co_await ws.async_write(asio::buffer(text), use_tuple);
        co_return code;
    }
    asio::awaitable<boost::system::error_code> close(int code) override {
        auto [failure] = co_await ws.async_close(bws::close_reason(static_cast<std::uint16_t>(code)), use_tuple);
        co_return failure;
    }
    bool got_text() const override { return ws.got_text(); }
    int reason() const override { return ws.reason().code; }
    void abort() noexcept override {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    std::shared_ptr<ssl::context> tls;  // the set-up the stream was made with, for a TLS one
    bws::stream<Next> ws;
};

using PlainSocket = Socket<beast::tcp_stream>;
using SecureSocket = Socket<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
void prepare(Stream& ws, const Options& options) {
    bws::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.connect_timeout;
    timeouts.idle_timeout = bws::stream_base::none();  // the caller times its reads
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(options.max_message);
    // Each message goes as one frame, however small the buffer it is masked through.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    if (!options.user_agent.empty()) {
        ws.set_option(bws::stream_base::decorator(
            [agent = options.user_agent](bws::request_type& request) { request.set("User-Agent", agent); }));
    }
}

Error connect_error(const std::string& step, const boost::system::error_code& code) {
    if (code == beast::error::timeout || code == asio::error::timed_out) {
        return Error(ErrorKind::timeout, step + " timed out");
    }
    return Error(ErrorKind::connect, step + " failed: " + code.message());
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
    if (impl_) {
        impl_->abort();
    }
}

asio::awaitable<std::shared_ptr<Client>> Client::connect(std::string url, Options options) {
    const Address address = parse(url);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    tcp::resolver resolver(executor);
    auto [resolved, endpoints] = co_await resolver.async_resolve(address.host, address.port, use_tuple);
    if (resolved) {
        throw connect_error("Name resolution", resolved);
    }
    beast::tcp_stream stream(executor);
    stream.expires_after(options.connect_timeout);
    auto [connected, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
    if (connected) {
        throw connect_error("Connecting", connected);
    }
    // The host as the peer expects it in the upgrade request (with the port when it is not the default one).
    const bool default_port = address.port == (address.secure ? "443" : "80");
    const std::string host = default_port ? address.host : address.host + ":" + address.port;

    std::unique_ptr<Impl> impl;
    if (address.secure) {
        std::shared_ptr<ssl::context> context = client_context();
        auto socket = std::make_unique<SecureSocket>(executor, std::move(stream), *context);
        socket->tls = std::move(context);
        auto& tls = socket->ws.next_layer();
        if (SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str()) != 1) {
            throw Error(ErrorKind::connect, "TLS set-up failed");
        }
        tls.set_verify_callback(ssl::host_name_verification(address.host));
        beast::get_lowest_layer(socket->ws).expires_after(options.connect_timeout);
        auto [shaken] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
        if (shaken) {
            throw connect_error("TLS handshake", shaken);
        }
        impl = std::move(socket);
    } else {
        impl = std::make_unique<PlainSocket>(executor, std::move(stream));
    }
    // From here the WebSocket stream keeps its own time.
    auto upgrade = [&](auto& ws) -> asio::awaitable<boost::system::error_code> {
        beast::get_lowest_layer(ws).expires_never();
        prepare(ws, options);
        auto [code] = co_await ws.async_handshake(host, address.target, use_tuple);
        co_return code;
    };
    boost::system::error_code upgraded;
    if (auto* secure = dynamic_cast<SecureSocket*>(impl.get())) {
        upgraded = co_await upgrade(secure->ws);
    } else {
        upgraded = co_await upgrade(static_cast<PlainSocket*>(impl.get())->ws);
    }
    if (upgraded) {
        throw connect_error("WebSocket upgrade", upgraded);
    }
    impl->options = std::move(options);
    co_return std::shared_ptr<Client>(new Client(std::move(impl)));
}

asio::awaitable<std::optional<std::string>> Client::read(std::chrono::milliseconds timeout) {
    if (!impl_->open) {
        throw Error(ErrorKind::closed, "The WebSocket is closed");
    }
    beast::flat_buffer buffer;
    boost::system::error_code code;
    bool timed_out = false;
    {
        Impl* impl = impl_.get();
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        const Watchdog watchdog(executor, timeout, [impl] {
            impl->aborted = true;
            impl->abort();
        });
        std::tie(code, std::ignore) = co_await impl_->read(buffer);
        timed_out = watchdog.fired();
    }
    if (code == bws::error::closed) {
        impl_->open = false;
        impl_->close_code = impl_->reason() == 0 ? 1005 : impl_->reason();
        co_return std::nullopt;
    }
    if (timed_out) {
        impl_->open = false;
        throw Error(ErrorKind::timeout, "Nothing was received in time");
    }
    if (code == asio::error::operation_aborted && !impl_->aborted) {
        impl_->open = false;
        throw boost::system::system_error(code);
    }
    if (code == bws::error::message_too_big || code == bws::error::buffer_overflow) {
        impl_->abort();
        impl_->open = false;
        throw Error(ErrorKind::protocol, "A message was too large");
    }
    if (code) {
        impl_->open = false;
        throw Error(ErrorKind::closed, "The connection broke off: " + code.message());
    }
    if (!impl_->got_text()) {
        throw Error(ErrorKind::protocol, "A binary message arrived where text was expected");
    }
    co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<void> Client::write(std::string text) {
    while (!impl_->idle.is_set()) {
        co_await impl_->idle.wait();
    }
    if (!impl_->open) {
        throw Error(ErrorKind::closed, "The WebSocket is closed");
    }
    impl_->idle.clear();
    boost::system::error_code code;
    bool timed_out = false;
    try {
        Impl* impl = impl_.get();
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        const Watchdog watchdog(executor, impl_->options.write_timeout, [impl] {
            impl->aborted = true;
            impl->abort();
        });
        code = co_await impl_->write(text);
        timed_out = watchdog.fired();
    } catch (...) {
        impl_->idle.set();
        throw;
    }
    impl_->idle.set();
    if (timed_out) {
        impl_->open = false;
        throw Error(ErrorKind::timeout, "Sending took too long");
    }
    if (code == asio::error::operation_aborted && !impl_->aborted) {
        throw boost::system::system_error(code);
    }
    if (code) {
        impl_->open = false;
        throw Error(ErrorKind::closed, "Sending failed: " + code.message());
    }
}

asio::awaitable<void> Client::close(int code) {
    if (!impl_->open) {
        impl_->abort();
        co_return;
    }
    impl_->open = false;
    while (!impl_->idle.is_set()) {
        co_await impl_->idle.wait();  // a close frame is a write too: one at a time
    }
    {
        Impl* impl = impl_.get();
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        const Watchdog watchdog(executor, kCloseTimeout, [impl] { impl->abort(); });
        co_await impl_->close(code);
    }
    impl_->abort();
}

void Client::abort() noexcept {
    impl_->open = false;
    impl_->aborted = true;
    impl_->abort();
}

int Client::close_code() const noexcept { return impl_->close_code; }

}  // namespace orvanta::ws
