#pragma once
// A scriptable HTTP/1.1 server for tests, listening on 127.0.0.1 on a port of its own choosing. It runs on a thread
// with its own io_context, so code under test on the main loop talks to it over real loopback sockets.
//
// Each route answers with an Answer: a whole response, a chunked stream whose pieces may come with delays, a stream
// that is cut or stalls part way, or no response at all. The double records every request and when the client closed
// each connection, so tests can check what was sent and that a cancelled transfer let its connection go.
//
//     HttpDouble server;
//     server.route("POST", "/api/chat", Answer::stream().chunk("{\"a\":1}\n").delay(20ms).chunk("{\"a\":2}\n"));
//     ... the code under test posts to server.url("/api/chat") ...
//     EXPECT_EQ(server.requests().at(0).body, "...");
//     EXPECT_TRUE(server.wait_for_close(0));  // the client let the connection go
//
// Handlers run on the double's thread; whatever they share with the test must be safe to touch from there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::size_t connection = 0;  // connections are numbered from 1 in the order they were accepted
    std::chrono::steady_clock::time_point received_at{};

    // The first header called `name`, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// One part of a multipart/form-data body as the double received it.
struct ReceivedPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

// The parts of a multipart/form-data request, in order; empty when the request is not one or does not parse.
std::vector<ReceivedPart> form_parts(const RecordedRequest& request);

// What the double does with one request.
class Answer {
public:
    // A whole response with a Content-Length. Delay, cut and stall steps added to it run before it is sent, so
    // `Answer::json(200, "[]").delay(500ms)` answers after half a second, as a long poll with nothing new would.
    static Answer text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Answer json(int status, std::string json_text);
    static Answer redirect(int status, std::string location);
    // A chunked response; the steps added below make its body. Without a cut or stall it ends after the last step.
    static Answer stream(int status = 200, std::string content_type = "application/x-ndjson");
    // No response at all: the connection stays open until the client closes it or the double stops. Delay and cut
    // steps still apply, so `hang().delay(50ms).cut()` closes the connection after 50 ms without answering.
    static Answer hang();
    // Closes the connection at once without answering.
    static Answer drop();

    Answer& header(std::string name, std::string value);
    Answer& chunk(std::string data);
    Answer& delay(std::chrono::milliseconds wait);
    // Closes the connection here, in the middle of the body.
    Answer& cut();
    // Sends nothing more and keeps the connection open.
    Answer& stall();
    // Runs the step before this `times` times in all, so long streams need not be spelt out in memory.
    Answer& repeat(std::size_t times);

    struct Step {
        enum class Kind { chunk, delay, cut, stall } kind;
        std::string data;
        std::chrono::milliseconds wait{0};
        std::size_t times = 1;
    };
    enum class Mode { whole, stream, silent };

    Mode mode = Mode::whole;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;         // whole responses
    std::vector<Step> steps;  // streams
};

using Handler = std::function<Answer(const RecordedRequest&)>;

class HttpDouble {
public:
    using Clock = std::chrono::steady_clock;

    // Listens on 127.0.0.1:`port`, or on a free port of its own when `port` is 0. Throws when it cannot listen.
    explicit HttpDouble(unsigned short port = 0);
    // Stops at once; connections still open are dropped.
    ~HttpDouble();
    HttpDouble(const HttpDouble&) = delete;
    HttpDouble& operator=(const HttpDouble&) = delete;

    unsigned short port() const;
    // "http://127.0.0.1:{port}" followed by `target`.
    std::string url(std::string_view target = "") const;

    // Answers requests whose path (the target without its query) is `path` and whose method is `method` ("*" for
    // any). A later route for the same method and path replaces the earlier one. A route whose path is "*" answers
    // what no route for the exact path does, so a double can serve a whole protocol from one handler. Unrouted
    // requests get a 404.
    void route(std::string method, std::string path, Handler handler);
    void route(std::string method, std::string path, Answer answer);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have arrived; false when `limit` passed first.
    bool wait_for_requests(std::size_t count, Clock::duration limit = std::chrono::seconds(5)) const;
    // When the client closed the connection that carried request `index` (counted from 0), waiting up to `limit` for
    // it; none when it did not close in time.
    std::optional<Clock::time_point> wait_for_close(std::size_t index,
                                                    Clock::duration limit = std::chrono::seconds(5)) const;
    // The same without waiting.
    std::optional<Clock::time_point> closed_at(std::size_t index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
