#pragma once
// A double of the Ollama engine: an HTTP/1.1 server on 127.0.0.1 speaking the engine's wire format on the endpoints
// this system uses, from a thread with its own io_context (so code under test on the main loop talks to it over real
// loopback sockets).
//
// Without a script it behaves like a small engine holding the models it is given:
//   GET  /              "Ollama is running"
//   GET  /api/tags      {"models": [{"name": "llama3:latest", ...}, ...]}
//   POST /api/chat      an NDJSON stream of {"message": {"role": "assistant", "content": ...}, "done": false} chunks
//                       and a last chunk with "done": true, "done_reason", "prompt_eval_count", "eval_count";
//                       it answers "OK" (or "{}" when the request asks for format "json")
//   POST /api/generate  the same with "response" members; one JSON object when the request says "stream": false
//   POST /api/pull      progress lines ("status", "digest", "total", "completed") ending in "success"; adds the model
//   POST /api/create    progress lines (one {"status": "success"} for "stream": false); adds the new model
//                       when its "from" model is there
//   DELETE /api/delete  200 with an empty body, or 404 {"error": ...} for a model it does not hold
// A chat or generate request for a model it does not hold gets 404 {"error": "model \"x\" not found, try pulling it
// first"}. Names without a tag stand for their ":latest" tag, as in the engine.
//
// Rules change the answers: each names a path and optionally what the request must contain, and carries a reply
// built step by step (content chunks, the done chunk, error chunks, raw lines, delays, a cut, a stall) or a whole
// HTTP answer. Rules are tried in order; the first that matches answers, before the built-in behaviour (except that
// chat and generate requests for unknown models still get their 404).
//
//     OllamaDouble engine;
//     engine.on(OllamaRule{.contains = "Recognize", .reply = OllamaReply::text("{\"intention\": \"greet\"}", 3)});
//     engine.on(OllamaRule{.reply = OllamaReply().content("Hi").delay(20ms).repeat(100).done()});
//     ... the code under test talks to engine.url() ...
//     EXPECT_EQ(engine.requests().at(0).path, "/api/chat");
//     EXPECT_TRUE(engine.wait_for_close(0));  // the client let the connection go
//
// The same script, in JSON, drives the `ollama` program built from ollama_main.cpp (see OllamaScript).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_double.hpp"

namespace orvanta::testing {

// What the double answers to one request.
class OllamaReply {
public:
    struct Step {
        enum class Kind { content, done, error, line, delay, cut, stall } kind = Kind::content;
        std::string text;  // content, error message, raw line, done reason
        int prompt_eval_count = 0;
        int eval_count = 0;
        std::chrono::milliseconds wait{0};
        std::size_t times = 1;
    };

    // A streamed reply of `text` in `pieces` content chunks of about equal length (split between characters), then
    // the done chunk with done reason "stop".
    static OllamaReply text(std::string text, std::size_t pieces = 1);
    // A whole answer: `status` with `body` as it is. Delay, cut and stall steps added to it run before it is sent.
    static OllamaReply whole(int status, std::string body, std::string content_type = "application/json");

    // A chunk whose content is `text` (on /api/chat the message's content, on /api/generate the response, elsewhere
    // the status), with "done": false.
    OllamaReply& content(std::string text);
    // The last chunk: "done": true with this done reason and token counts.
    OllamaReply& done(std::string reason = "stop", int prompt_eval_count = 12, int eval_count = 34);
    // A chunk {"error": message}.
    OllamaReply& error(std::string message);
    // `raw` followed by a line feed, as it is.
    OllamaReply& line(std::string raw);
    OllamaReply& delay(std::chrono::milliseconds wait);
    // Runs the step before `times` times in all.
    OllamaReply& repeat(std::size_t times);
    // Closes the connection here, in the middle of the body.
    OllamaReply& cut();
    // Sends nothing more and keeps the connection open.
    OllamaReply& stall();

    bool is_whole = false;
    int status = 200;
    std::string body;  // whole answers
    std::string content_type = "application/x-ndjson";
    std::vector<Step> steps;
};

// When a rule answers, and with what.
struct OllamaRule {
    std::string path = "/api/chat";
    // The request must contain this text in one of its JSON text values (a message's content, the prompt, the
    // model's name...); empty: any request.
    std::string contains;
    std::optional<std::string> model;  // the request's "model" (or "name") must name this model
    std::optional<bool> json;          // whether the request must ask for format "json"
    std::optional<std::size_t> times;  // answers this many requests, then stands aside; none: every one
    OllamaReply reply;
};

struct OllamaScript {
    std::vector<std::string> models{"llama3:latest"};
    std::vector<OllamaRule> rules;

    // The script as JSON, the form the `ollama` program reads:
    //   {"models": ["llama3:latest"],
    //    "rules": [{"path": "/api/chat", "contains": "...", "model": "...", "json": true, "times": 1,
    //               "reply": {"steps": [{"content": "Hel"}, {"content": "lo", "repeat": 3}, {"delay_ms": 20},
    //                                   {"error": "..."}, {"line": "not json"}, {"cut": true}, {"stall": true},
    //                                   {"done": "stop", "prompt_eval_count": 12, "eval_count": 34}]}},
    //              {"path": "/api/tags", "reply": {"status": 500, "body": "<html>", "content_type": "text/html"}}]}
    std::string to_json() const;
    // Throws std::runtime_error naming what does not parse.
    static OllamaScript from_json(std::string_view text);
};

// A port on 127.0.0.1 that refuses connections while this lives: bound but never listening, so no other server can
// take it meanwhile (as one could take a port merely found free).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:{port}" followed by `target`.
    std::string url(std::string_view target = "") const;

private:
    int socket_ = -1;
    unsigned short port_ = 0;
};

class OllamaDouble {
public:
    using Clock = std::chrono::steady_clock;

    // Serves on 127.0.0.1:`port`, or on a free port of its own when `port` is 0. Throws when it cannot listen.
    explicit OllamaDouble(OllamaScript script = {}, unsigned short port = 0);
    // Stops at once; connections still open are dropped.
    ~OllamaDouble();
    OllamaDouble(const OllamaDouble&) = delete;
    OllamaDouble& operator=(const OllamaDouble&) = delete;

    unsigned short port() const;
    // "http://127.0.0.1:{port}" followed by `target`.
    std::string url(std::string_view target = "") const;

    // Adds a rule after the others.
    void on(OllamaRule rule);
    void set_models(std::vector<std::string> names);
    // The models it holds, as /api/tags lists them.
    std::vector<std::string> models() const;

    // Called on the double's thread for every request as it arrives.
    void observe(std::function<void(const RecordedRequest&)> observer);

    std::vector<RecordedRequest> requests() const;
    // The requests whose path is `path`.
    std::vector<RecordedRequest> requests(std::string_view path) const;
    // Waits until at least `count` requests have arrived; false when `limit` passed first.
    bool wait_for_requests(std::size_t count, Clock::duration limit = std::chrono::seconds(5)) const;
    // When the client closed the connection that carried request `index` (counted from 0), waiting up to `limit`;
    // none when it did not close in time.
    std::optional<Clock::time_point> wait_for_close(std::size_t index,
                                                    Clock::duration limit = std::chrono::seconds(5)) const;
    std::optional<Clock::time_point> closed_at(std::size_t index) const;
    // When the last request arrived (the start for none yet).
    Clock::time_point last_activity() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
