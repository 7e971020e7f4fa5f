#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/json_text.hpp"
#include "runtime/text.hpp"
#include "support/http_double.hpp"
#include "support/run_coro.hpp"
#include "support/scoped_env.hpp"

namespace orvanta {
namespace {

using testing::ScopedEnv;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Answer;
using testing::HttpDouble;
using testing::RecordedRequest;
using testing::run_coro;

// What never belongs in an error message: the requests in these tests carry them.
constexpr const char* kHeaderSecret = "sk-header-secret-7731";
constexpr const char* kQuerySecret = "sk-query-secret-5519";

asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::vector<std::string>> read_lines(http::Request request) {
    http::Response response = co_await http::open(std::move(request));
    std::vector<std::string> lines;
    while (auto line = co_await response.next_line()) {
        lines.push_back(std::move(*line));
    }
    co_return lines;
}

http::Request get(std::string url) {
    http::Request request;
    request.url = std::move(url);
    return request;
}

struct Failure {
    http::ErrorKind kind;
    std::string message;
};

// The http::Error that `task` ended with; none when it succeeded.
template <typename T>
std::optional<Failure> failure_of(asio::io_context& io, asio::awaitable<T> task) {
    try {
        run_coro(io, std::move(task));
    } catch (const http::Error& e) {
        return Failure{e.kind(), e.what()};
    }
    return std::nullopt;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A listener whose accept queue is full, so that further connection attempts get no answer at all.
struct SilentListener {
    int listener = -1;
    int filler = -1;
    int port = 0;

    SilentListener() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener, 0);
        socklen_t length = sizeof(address);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    ~SilentListener() {
        ::close(filler);
        ::close(listener);
    }
};

class HttpClient : public ::testing::Test {
protected:
    asio::io_context io;
    HttpDouble server;
};

// ---------------------------------------------------------------------------------------------------------------
// Whole responses

TEST_F(HttpClient, JsonRoundTrip) {
    server.route("POST", "/echo", [](const RecordedRequest& request) {
        return Answer::json(201, request.body).header("X-Reply", "yes").header("X-Reply", "again");
    });
    const Json value = {{"text", "h\xC3\xA9llo \xE2\x9C\x93"}, {"n", 1}, {"list", {1, 2}}};
    http::Request request = get(server.url("/echo?mode=plain"));
    request.method = "POST";
    request.headers = {{"X-Custom", "1"}, {"X-Empty", ""}};
    request.set_json(value);

    const http::Reply reply = run_coro(io, http::fetch(request));

    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(parse_json(reply.body), value);
    EXPECT_EQ(reply.header("x-reply"), "yes");
    EXPECT_EQ(
        std::count_if(reply.headers.begin(), reply.headers.end(), [](const auto& h) { return h.first == "X-Reply"; }),
        2);
    EXPECT_EQ(reply.url, server.url("/echo?mode=plain"));
    const RecordedRequest received = server.requests().at(0);
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.target, "/echo?mode=plain");
    EXPECT_EQ(received.body, to_line(value));  // one-line JSON, non-ASCII as \u escapes
    EXPECT_EQ(received.header("Content-Type"), "application/json");
    EXPECT_EQ(received.header("X-Custom"), "1");
    EXPECT_EQ(received.header("X-Empty"), "");
    EXPECT_EQ(received.header("Expect"), std::nullopt);
}

TEST_F(HttpClient, JsonKeepsTheCallersContentType) {
    server.route("POST", "/echo", Answer::text(200, "ok"));
    http::Request request = get(server.url("/echo"));
    request.method = "POST";
    request.headers = {{"Content-Type", "application/vnd.api+json"}};
    request.set_json(Json{{"a", 1}});
    run_coro(io, http::fetch(request));
    EXPECT_EQ(server.requests().at(0).header("Content-Type"), "application/vnd.api+json");
}

TEST_F(HttpClient, ErrorStatusIsAnAnswerWithItsBody) {
    const std::string page = "<html><body><h1>Internal Server Error</h1></body></html>";
    server.route("GET", "/boom", Answer::text(500, page, "text/html"));
    const http::Reply reply = run_coro(io, http::fetch(get(server.url("/boom"))));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, page);
    EXPECT_EQ(reply.header("Content-Type"), "text/html");
}

TEST_F(HttpClient, LateAnswerWithinTheReadTimeoutArrives) {
    server.route("GET", "/poll", Answer::json(200, "{\"ok\": true, \"result\": []}").delay(300ms));
    http::Request request = get(server.url("/poll"));
    request.read_timeout = 2s;
    const http::Reply reply = run_coro(io, http::fetch(request));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"ok\": true, \"result\": []}");
}

struct MethodCase {
    std::string name;
    std::string method;
    std::optional<std::string> body;
    std::string received_body;
    std::optional<std::string> received_type;
};

std::ostream& operator<<(std::ostream& out, const MethodCase& c) { return out << c.name; }

class Methods : public HttpClient, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(Methods, SendMethodAndBodyAsGiven) {
    const MethodCase& c = GetParam();
    server.route("*", "/m", Answer::text(200, "answer"));
    http::Request request = get(server.url("/m"));
    request.method = c.method;
    request.body = c.body;

    const http::Reply reply = run_coro(io, http::fetch(request));

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.method == "HEAD" ? "" : "answer");
    const RecordedRequest received = server.requests().at(0);
    EXPECT_EQ(received.method, c.method);
    EXPECT_EQ(received.body, c.received_body);
    EXPECT_EQ(received.header("Content-Type"), c.received_type);
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, Methods,
    ::testing::Values(MethodCase{"GetWithoutBody", "GET", std::nullopt, "", std::nullopt},
                      MethodCase{"HeadDoesNotWaitForABody", "HEAD", std::nullopt, "", std::nullopt},
                      MethodCase{"PostWithoutBody", "POST", std::nullopt, "", std::nullopt},
                      // libcurl would label a raw body as a form; it goes out untyped
                      MethodCase{"PutWithRawBody", "PUT", "raw data", "raw data", std::nullopt},
                      MethodCase{"DeleteWithBody", "DELETE", "{\"name\": \"m\"}", "{\"name\": \"m\"}", std::nullopt},
                      MethodCase{"GetWithBody", "GET", "q", "q", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------------
// Redirects

struct RedirectCase {
    std::string name;
    std::string method;
    int code;
    bool follow;
    bool to_other_host;
    int expected_status;
    std::size_t expected_requests;
    std::string final_method;
    std::string final_body;
    // The credential is a custom header marked private to its origin, so the client follows hop by hop.
    bool private_header = false;
};

std::ostream& operator<<(std::ostream& out, const RedirectCase& c) { return out << c.name; }

class Redirects : public HttpClient, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, FollowLikeABrowser) {
    const RedirectCase& c = GetParam();
    // Two hops: /hop/0 -> /hop/1 -> /final.
    const std::string base = c.to_other_host ? "http://localhost:" + std::to_string(server.port()) : "";
    server.route("*", "/hop/0", Answer::redirect(c.code, base + "/hop/1"));
    server.route("*", "/hop/1", Answer::redirect(c.code, "/final"));
    server.route("*", "/final", Answer::text(200, "final"));
    http::Request request = get(server.url("/hop/0"));
    request.method = c.method;
    request.follow_redirects = c.follow;
    const std::string credential = c.private_header ? "x-api-key" : "Authorization";
    request.headers = {{credential, std::string("Bearer ") + kHeaderSecret}};
    if (c.private_header) {
        request.origin_only_headers = {"X-Api-Key"};
    }
    if (c.method == "POST") {
        request.body = "payload";
    }

    const http::Reply reply = run_coro(io, http::fetch(request));

    EXPECT_EQ(reply.status, c.expected_status);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.expected_requests);
    const RecordedRequest& last = requests.back();
    EXPECT_EQ(last.method, c.final_method);
    EXPECT_EQ(last.body, c.final_body);
    if (!c.follow) {
        EXPECT_EQ(reply.header("Location"), "/hop/1");
        return;
    }
    EXPECT_EQ(reply.body, "final");
    EXPECT_TRUE(reply.url.ends_with("/final")) << reply.url;
    // Credentials stay with the host they were meant for.
    EXPECT_EQ(last.header(credential).has_value(), !c.to_other_host);
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, Redirects,
    ::testing::Values(
        RedirectCase{"GetFollowsTwoHops", "GET", 302, true, false, 200, 3, "GET", ""},
        RedirectCase{"PostBecomesGetOn303", "POST", 303, true, false, 200, 3, "GET", ""},
        RedirectCase{"PostStaysPostOn307", "POST", 307, true, false, 200, 3, "POST", "payload"},
        RedirectCase{"NotFollowedWhenOff", "GET", 302, false, false, 302, 1, "GET", ""},
        RedirectCase{"AuthorizationStaysWithItsHost", "GET", 302, true, true, 200, 3, "GET", ""},
        RedirectCase{"PrivateHeaderFollowsTwoHopsOnItsHost", "GET", 302, true, false, 200, 3, "GET", "", true},
        RedirectCase{"PrivateHeaderStaysWithItsHost", "GET", 302, true, true, 200, 3, "GET", "", true},
        RedirectCase{"PrivatePostBecomesGetOn303", "POST", 303, true, false, 200, 3, "GET", "", true},
        RedirectCase{"PrivatePostStaysPostOn308", "POST", 308, true, true, 200, 3, "POST", "payload", true}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------------
// Failures: no answer was had

struct ErrorCase {
    std::string name;
    // Sets the world up and returns the request to send.
    std::function<http::Request(HttpDouble&)> arrange;
    http::ErrorKind kind;
    std::string message_part;
    std::size_t requests_seen;  // requests the double should have received
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }

class Failures : public HttpClient, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Failures, EndWithTheirKindAndAClearMessage) {
    const ErrorCase& c = GetParam();
    SilentListener silent;
    http::Request request = c.arrange(server);
    if (request.url.find("{silent}") != std::string::npos) {
        request.url.replace(request.url.find("{silent}"), 8, std::to_string(silent.port));
    }
    request.url += std::string(request.url.find('?') == std::string::npos ? "?" : "&") + "key=" + kQuerySecret;
    request.headers.emplace_back("Authorization", std::string("Bearer ") + kHeaderSecret);

    const auto started = Clock::now();
    const auto failure = failure_of(io, read_lines(request));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(http::kind_name(failure->kind), http::kind_name(c.kind)) << failure->message;
    // curl words the same failure differently by where it stopped ("Timeout was reached", "Connection timeout").
    EXPECT_NE(lower(failure->message).find(lower(c.message_part)), std::string::npos) << failure->message;
    EXPECT_EQ(failure->message.find(kHeaderSecret), std::string::npos) << failure->message;
    EXPECT_EQ(failure->message.find(kQuerySecret), std::string::npos) << failure->message;
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(server.requests().size(), c.requests_seen);
}

http::Request with_read_timeout(http::Request request, std::chrono::milliseconds limit) {
    request.read_timeout = limit;
    return request;
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, Failures,
    ::testing::Values(ErrorCase{"ConnectionRefused",
                                [](HttpDouble&) {
                                    return get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
                                },
                                http::ErrorKind::connect, "127.0.0.1", 0},
                      ErrorCase{"ConnectTimeout",
                                [](HttpDouble&) {
                                    http::Request request = get("http://127.0.0.1:{silent}/");
                                    request.connect_timeout = 200ms;
                                    return request;
                                },
                                http::ErrorKind::timeout, "Timeout", 0},
                      ErrorCase{"ReadTimeoutOnAServerThatNeverAnswers",
                                [](HttpDouble& server) {
                                    server.route("GET", "/hang", Answer::hang());
                                    return with_read_timeout(get(server.url("/hang")), 200ms);
                                },
                                http::ErrorKind::timeout, "Read timed out", 1},
                      ErrorCase{"ReadTimeoutBetweenChunks",
                                [](HttpDouble& server) {
                                    server.route("GET", "/slow",
                                                 Answer::stream().chunk("one\n").delay(1500ms).chunk("two\n"));
                                    return with_read_timeout(get(server.url("/slow")), 200ms);
                                },
                                http::ErrorKind::timeout, "Read timed out", 1},
                      ErrorCase{"ClosedWithoutAnswer",
                                [](HttpDouble& server) {
                                    server.route("GET", "/drop", Answer::drop());
                                    return get(server.url("/drop"));
                                },
                                http::ErrorKind::read, "Empty reply", 1},
                      ErrorCase{"StreamCutInTheMiddle",
                                [](HttpDouble& server) {
                                    server.route("GET", "/cut", Answer::stream().chunk("one\n").chunk("tw").cut());
                                    return get(server.url("/cut"));
                                },
                                http::ErrorKind::read, "transfer closed", 1},
                      ErrorCase{"TooManyRedirects",
                                [](HttpDouble& server) {
                                    server.route("GET", "/loop", Answer::redirect(302, "/loop"));
                                    http::Request request = get(server.url("/loop"));
                                    request.max_redirects = 3;
                                    return request;
                                },
                                http::ErrorKind::redirects, "Maximum (3) redirects", 4},
                      ErrorCase{"TooManyRedirectsFollowedHopByHop",
                                [](HttpDouble& server) {
                                    server.route("GET", "/loop", Answer::redirect(302, "/loop"));
                                    http::Request request = get(server.url("/loop"));
                                    request.max_redirects = 3;
                                    request.headers = {{"x-api-key", "k"}};
                                    request.origin_only_headers = {"x-api-key"};
                                    return request;
                                },
                                http::ErrorKind::redirects, "Maximum (3) redirects", 4},
                      ErrorCase{"FileUrlIsRefused", [](HttpDouble&) { return get("file:///etc/hostname"); },
                                http::ErrorKind::invalid_request, "file", 0},
                      ErrorCase{"RedirectToAFileUrlIsRefused",
                                [](HttpDouble& server) {
                                    server.route("GET", "/to-file", Answer::redirect(302, "file:///etc/hostname"));
                                    return get(server.url("/to-file"));
                                },
                                http::ErrorKind::invalid_request, "file", 1},
                      ErrorCase{"HeaderValueWithALineBreak",
                                [](HttpDouble& server) {
                                    http::Request request = get(server.url("/"));
                                    request.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
                                    return request;
                                },
                                http::ErrorKind::invalid_request, "X-Note", 0},
                      ErrorCase{"UploadOfAMissingFile",
                                [](HttpDouble& server) {
                                    http::Request request = get(server.url("/upload"));
                                    request.method = "POST";
                                    request.form = {http::FormPart::file_at("f", "/nonexistent/orvanta-upload.bin")};
                                    return request;
                                },
                                http::ErrorKind::file, "/nonexistent/orvanta-upload.bin", 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------------
// Streams

struct LinesCase {
    std::string name;
    std::vector<std::string> chunks;  // sent as separate chunks a little apart
    std::vector<std::string> expected;
    // Made when the case runs instead: an 8 MiB line would otherwise be copied at every registration step of
    // the table, in every process of the test program, costing each a second.
    LinesCase (*make)() = nullptr;
};

void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }

class StreamedLines : public HttpClient, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(StreamedLines, ComeOutWhole) {
    const LinesCase c = GetParam().make ? GetParam().make() : GetParam();
    Answer answer = Answer::stream();
    for (const std::string& chunk : c.chunks) {
        answer.chunk(chunk).delay(2ms);
    }
    server.route("POST", "/api/chat", answer);
    http::Request request = get(server.url("/api/chat"));
    request.method = "POST";
    request.set_json(Json{{"model", "m"}});
    request.read_timeout = 5s;

    const auto lines = run_coro(io, read_lines(request));

    ASSERT_EQ(lines.size(), c.expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), c.expected[i].size()) << "line " << i;
        EXPECT_TRUE(lines[i] == c.expected[i]) << "line " << i;
    }
}

LinesCase huge_line() {
    const std::string huge(8 << 20, 'x');
    LinesCase c{"HugeLineAcrossManyChunks", {}, {huge, "end"}};
    const std::string body = huge + "\nend\n";
    for (std::size_t at = 0; at < body.size(); at += 256 * 1024) {
        c.chunks.push_back(body.substr(at, 256 * 1024));
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, StreamedLines,
    ::testing::Values(LinesCase{"NdjsonInOneChunk", {"{\"a\":1}\n{\"a\":2}\n"}, {"{\"a\":1}", "{\"a\":2}"}},
                      LinesCase{"LinesSplitAcrossChunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
                      LinesCase{"FinalLineWithoutNewline", {"x\n", "y"}, {"x", "y"}},
                      LinesCase{"CrlfEndings", {"a\r\nb\r", "\n"}, {"a", "b"}},
                      LinesCase{"BlankLinesKept", {"data: 1\n\ndata: 2\n"}, {"data: 1", "", "data: 2"}},
                      LinesCase{"EmptyBody", {}, {}}, LinesCase{.name = "HugeLineAcrossManyChunks", .make = huge_line}),
    [](const auto& info) { return info.param.name; });

asio::awaitable<std::vector<std::string>> lines_then_failure(
    http::Request request, std::string* failure, std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
    http::Response response = co_await http::open(std::move(request));
    std::vector<std::string> lines;
    try {
        while (auto line = co_await response.next_line(max_bytes)) {
            lines.push_back(std::move(*line));
        }
    } catch (const http::Error& e) {
        *failure = e.what();
    }
    co_return lines;
}

TEST_F(HttpClient, CutStreamDeliversItsCompleteLinesFirst) {
    server.route("GET", "/cut", Answer::stream().chunk("one\n").chunk("two\nthr").cut());
    std::string failure;
    const auto lines = run_coro(io, lines_then_failure(get(server.url("/cut")), &failure));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));  // the unfinished "thr" is dropped
    EXPECT_FALSE(failure.empty());
}

asio::awaitable<void> inspect_then_drop(http::Request request, int* status, http::Headers* headers) {
    http::Response response = co_await http::open(std::move(request));
    *status = response.status();
    *headers = response.headers();
}

TEST_F(HttpClient, ALineThatNeverEndsStopsTheTransferAtTheBound) {
    // The rest of the line never comes: the bound, not the server, ends the wait.
    server.route("GET", "/runaway", Answer::stream().chunk("ok\n").chunk(std::string(64 * 1024, 'x')).stall());
    std::string failure;
    const auto lines = run_coro(io, lines_then_failure(get(server.url("/runaway")), &failure, 4096));
    EXPECT_EQ(lines, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(failure, "A line of the response grew past 4096 bytes");
}

TEST_F(HttpClient, StatusAndHeadersComeBeforeTheBody) {
    // The body never comes: open must not wait for it, and dropping the response lets the connection go.
    server.route("GET", "/wait", Answer::stream(202).header("X-Trace", "a").header("X-Trace", "b").stall());
    int status = 0;
    http::Headers headers;
    run_coro(io, inspect_then_drop(get(server.url("/wait")), &status, &headers));
    EXPECT_EQ(status, 202);
    EXPECT_EQ(http::find_header(headers, "x-trace"), "a");
    EXPECT_EQ(std::count(headers.begin(), headers.end(), std::pair<std::string, std::string>{"X-Trace", "b"}), 1);
    EXPECT_TRUE(server.wait_for_close(0).has_value());
}

asio::awaitable<std::size_t> read_slowly(http::Request request, Clock::duration nap) {
    http::Response response = co_await http::open(std::move(request));
    co_await sleep_for(nap);  // the stream piles up meanwhile
    std::size_t count = 0;
    while (auto line = co_await response.next_line()) {
        if (*line != std::to_string(count) + std::string(72, '.')) {
            throw std::runtime_error("line " + std::to_string(count) + " came out as " + line->substr(0, 20));
        }
        if (++count % 20000 == 0) {
            co_await sleep_for(50ms);
        }
    }
    co_return count;
}

TEST_F(HttpClient, SlowReaderGetsEveryLineWithoutTimingOut) {
    // Much more than the client buffers: it stops taking data while the reader sleeps, which is not the server's
    // silence, so the read timeout does not fire.
    constexpr std::size_t kLines = 200000;
    Answer answer = Answer::stream();
    std::string batch;
    for (std::size_t i = 0; i < kLines; ++i) {
        batch += std::to_string(i) + std::string(72, '.') + "\n";
        if (batch.size() > 60000) {
            answer.chunk(std::move(batch));
            batch.clear();
        }
    }
    answer.chunk(batch);
    server.route("GET", "/lines", answer);
    // The timeout leaves the server a second to answer each read, even on a loaded machine; the nap is well past it.
    const std::size_t count = run_coro(io, read_slowly(with_read_timeout(get(server.url("/lines")), 1s), 2500ms));
    EXPECT_EQ(count, kLines);
}

asio::awaitable<std::string> read_chunks(http::Request request) {
    http::Response response = co_await http::open(std::move(request));
    std::string body;
    while (auto piece = co_await response.next_chunk()) {
        body += *piece;
    }
    co_return body;
}

TEST_F(HttpClient, ChunksAddUpToTheBody) {
    server.route("GET", "/bin",
                 Answer::stream(200, "application/octet-stream")
                     .chunk(std::string("\0\x01\r\n", 4))
                     .delay(5ms)
                     .chunk(std::string(100000, 'z')));
    EXPECT_EQ(run_coro(io, read_chunks(get(server.url("/bin")))),
              std::string("\0\x01\r\n", 4) + std::string(100000, 'z'));
}

// ---------------------------------------------------------------------------------------------------------------
// Uploads

TEST_F(HttpClient, MultipartUploadArrivesIntact) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvanta-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string photo;
    for (int i = 0; i < 300000; ++i) {
        photo += static_cast<char>(i * 7 % 256);
    }
    photo += "\r\n--not-a-boundary\r\n";
    std::ofstream(dir / "photo.png", std::ios::binary) << photo;
    server.route("POST", "/upload", Answer::json(200, "{\"ok\": true}"));
    http::Request request = get(server.url("/upload"));
    request.method = "POST";
    request.form = {http::FormPart::field("caption", "h\xC3\xA9 there"),
                    http::FormPart::file_at("photo", dir / "photo.png"),
                    http::FormPart::bytes("voice", std::string("OggS\0\x02", 6), "voice.ogg", "audio/ogg")};

    const http::Reply reply = run_coro(io, http::fetch(request));
    std::filesystem::remove_all(dir);

    EXPECT_EQ(reply.status, 200);
    const RecordedRequest received = server.requests().at(0);
    EXPECT_EQ(received.method, "POST");
    EXPECT_TRUE(received.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
    const auto parts = testing::form_parts(received);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "caption");
    EXPECT_EQ(parts[0].filename, std::nullopt);
    EXPECT_EQ(parts[0].data, "h\xC3\xA9 there");
    EXPECT_EQ(parts[1].name, "photo");
    EXPECT_EQ(parts[1].filename, "photo.png");
    EXPECT_EQ(parts[1].content_type, "image/png");
    EXPECT_TRUE(parts[1].data == photo) << parts[1].data.size() << " bytes of " << photo.size();
    EXPECT_EQ(parts[2].name, "voice");
    EXPECT_EQ(parts[2].filename, "voice.ogg");
    EXPECT_EQ(parts[2].content_type, "audio/ogg");
    EXPECT_EQ(parts[2].data, std::string("OggS\0\x02", 6));
}

// ---------------------------------------------------------------------------------------------------------------
// Cancellation and connections

struct CancelCase {
    std::string name;
    Answer answer;
    bool read_a_line_first;
};

std::ostream& operator<<(std::ostream& out, const CancelCase& c) { return out << c.name; }

class Cancellation : public HttpClient, public ::testing::WithParamInterface<CancelCase> {};

asio::awaitable<void> read_until_cancelled(http::Request request, bool read_a_line_first, bool* waiting) {
    http::Response response = co_await http::open(std::move(request));
    if (read_a_line_first) {
        co_await response.next_line();
    }
    *waiting = true;
    co_await response.next_line();
}

asio::awaitable<void> cancel_when(const bool* ready, const HttpDouble* server, asio::cancellation_signal* signal,
                                  Clock::time_point* emitted) {
    while (!*ready || server->requests().empty()) {
        co_await sleep_for(2ms);
    }
    co_await sleep_for(20ms);  // the reader is parked by now
    *emitted = Clock::now();
    signal->emit(asio::cancellation_type::terminal);
}

TEST_P(Cancellation, EndsTheReaderAtOnceAndClosesTheConnection) {
    const CancelCase& c = GetParam();
    server.route("GET", "/stream", c.answer);
    asio::cancellation_signal signal;
    bool ready = !c.read_a_line_first;
    std::exception_ptr outcome;
    bool ended = false;
    Clock::time_point emitted{};
    Clock::time_point ended_at{};
    asio::co_spawn(io, read_until_cancelled(get(server.url("/stream")), c.read_a_line_first, &ready),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       ended = true;
                       ended_at = Clock::now();
                       outcome = e;
                   }));
    asio::co_spawn(io, cancel_when(&ready, &server, &signal, &emitted), [](std::exception_ptr) {});
    run_loop(io);

    ASSERT_TRUE(ended);
    ASSERT_TRUE(outcome);
    try {
        std::rethrow_exception(outcome);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_LT(ended_at - emitted, 1s);
    const auto closed = server.wait_for_close(0);
    ASSERT_TRUE(closed.has_value());
    EXPECT_LT(*closed - emitted, 1s);
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Cancellation,
                         ::testing::Values(CancelCase{"WhileWaitingForTheResponse", Answer::hang(), false},
                                           CancelCase{"WhileWaitingForTheNextLine",
                                                      Answer::stream().chunk("first\n").stall(), true}),
                         [](const auto& info) { return info.param.name; });

asio::awaitable<void> cancel_after(asio::cancellation_signal* signal, Clock::duration wait) {
    co_await sleep_for(wait);
    signal->emit(asio::cancellation_type::terminal);
}

TEST_F(HttpClient, CancelledConnectionIsNotReused) {
    server.route("GET", "/ok", Answer::text(200, "ok"));
    server.route("GET", "/stall", Answer::stream().chunk("x\n").stall());
    run_coro(io, http::fetch(get(server.url("/ok"))));
    run_coro(io, http::fetch(get(server.url("/ok"))));

    asio::cancellation_signal signal;
    asio::co_spawn(io, read_lines(get(server.url("/stall"))),
                   asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr, std::vector<std::string>) {}));
    asio::co_spawn(io, cancel_after(&signal, 100ms), [](std::exception_ptr) {});
    io.restart();
    run_loop(io);
    run_coro(io, http::fetch(get(server.url("/ok"))));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);  // a finished transfer's connection is kept
    EXPECT_EQ(requests[2].connection, requests[0].connection);
    EXPECT_NE(requests[3].connection, requests[2].connection);  // the cancelled one's is not
    EXPECT_TRUE(server.wait_for_close(2).has_value());
}

TEST_F(HttpClient, LoopTornDownMidTransferLetsTheConnectionGo) {
    server.route("GET", "/stall", Answer::stream().chunk("x\n").stall());
    {
        asio::io_context loop;
        asio::co_spawn(loop, read_lines(get(server.url("/stall"))),
                       [](std::exception_ptr, std::vector<std::string>) {});
        while (server.requests().empty()) {
            loop.run_for(5ms);
        }
        loop.run_for(20ms);
    }  // the reader's coroutine is destroyed with the loop, mid-transfer
    EXPECT_TRUE(server.wait_for_close(0).has_value());
}

asio::awaitable<std::vector<int>> fetch_together(std::vector<http::Request> requests) {
    // Started together, awaited in order: they all run at once on the one loop.
    std::vector<int> statuses;
    std::vector<http::Response> responses;
    for (auto& request : requests) {
        responses.push_back(co_await http::open(request));
    }
    for (auto& response : responses) {
        co_await response.read_all();
        statuses.push_back(response.status());
    }
    co_return statuses;
}

TEST_F(HttpClient, SeveralStreamsRunAtOnce) {
    server.route("GET", "/a", Answer::stream().chunk("a\n").delay(300ms).chunk("a\n"));
    server.route("GET", "/b", Answer::stream(201).chunk("b\n").delay(300ms).chunk("b\n"));
    server.route("GET", "/c", Answer::stream(202).chunk("c\n").delay(300ms).chunk("c\n"));
    const auto started = Clock::now();
    const auto statuses =
        run_coro(io, fetch_together({get(server.url("/a")), get(server.url("/b")), get(server.url("/c"))}));
    EXPECT_EQ(statuses, (std::vector<int>{200, 201, 202}));
    EXPECT_LT(Clock::now() - started, 850ms);  // overlapping, not one after another (900 ms)
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

// ---------------------------------------------------------------------------------------------------------------
// TLS

// A small HTTPS server with a fresh self-signed certificate for 127.0.0.1, on a thread of its own.
class TlsServer {
public:
    TlsServer() {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert_, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert_, cert_, nullptr, nullptr, 0);
        const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "IP:127.0.0.1"},
                                                          {NID_basic_constraints, "critical,CA:TRUE"},
                                                          {NID_key_usage, "critical,digitalSignature,keyCertSign"}};
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert_, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert_, key_, EVP_sha256());

        cert_file_ = std::filesystem::temp_directory_path() / ("orvanta-tls-" + std::to_string(::getpid()) + ".pem");
        FILE* out = std::fopen(cert_file_.c_str(), "w");
        PEM_write_X509(out, cert_);
        std::fclose(out);

        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, cert_);
        SSL_CTX_use_PrivateKey(context_, key_);

        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 8);
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~TlsServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
        std::filesystem::remove(cert_file_);
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    const std::filesystem::path& cert_file() const { return cert_file_; }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof(buffer));
                    if (n <= 0) {
                        break;
                    }
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* context_ = nullptr;
    std::filesystem::path cert_file_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HttpClientTls, SelfSignedServerIsRefused) {
    TlsServer server;
    ScopedEnv roots("SSL_CERT_FILE", std::nullopt);
    asio::io_context io;
    const auto failure = failure_of(io, http::fetch(get(server.url())));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(http::kind_name(failure->kind), "tls") << failure->message;
}

TEST(HttpClientTls, RootsFromSslCertFileAreTrusted) {
    TlsServer server;
    ScopedEnv roots("SSL_CERT_FILE", server.cert_file().string());
    asio::io_context io;
    const http::Reply reply = run_coro(io, http::fetch(get(server.url())));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "secure");
}

}  // namespace
}  // namespace orvanta
