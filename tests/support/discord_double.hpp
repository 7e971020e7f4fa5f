#pragma once
// A double of Discord on 127.0.0.1: the REST routes this system calls and a real WebSocket gateway (JSON, no zlib).
//
// REST, under url() (which stands for "https://discord.com/api/v10"):
//   GET  /users/@me                    the bot {"id", "username", "bot": true} for a known token ("Bot {token}" in
//                                      Authorization), else 401 {"message": "401: Unauthorized", "code": 0}
//   GET  /gateway/bot                  {"url": gateway_url()}
//   POST /channels/{id}/messages       {"id": n}; JSON or multipart, every call recorded; a JSON one joins the
//                                      channel's history as written by the bot
//   GET  /channels/{id}/messages       the channel's history after the snowflake "after" (the oldest "limit" of
//                                      them, at most 100, default 50), newest first, as Discord lists it
//   POST /channels/{id}/typing         204
//   GET  /attachments/{name}           a held file's bytes (attachment URLs point here), else 404
//
// Message ids are snowflakes that grow with time, shared by every channel.
//
// Gateway: hello (op 10) on connect; identify (op 2) is answered with READY, resume (op 6) of the live session with
// the events after the given sequence number and RESUMED, of an unknown one with invalid session (op 9, false);
// heartbeats (op 1) with acknowledgements (op 11). Events are numbered per session; those pushed while no socket is
// up wait for a resume. Several bots may be connected at once (one connection each); the session, its events and
// what the test sends belong to the latest connection. The test can drop the socket, ask for a reconnect (op 7), call
// the session invalid (op 9), close with a code, withhold acknowledgements, send raw text, forget the session (Discord
// lets it expire), change what hello says, and answer the next REST call 429.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_double.hpp"

namespace orvanta::testing {

class DiscordDouble {
public:
    explicit DiscordDouble(std::vector<std::string> tokens,
                           std::chrono::milliseconds heartbeat = std::chrono::seconds(5));
    ~DiscordDouble();
    DiscordDouble(const DiscordDouble&) = delete;
    DiscordDouble& operator=(const DiscordDouble&) = delete;

    std::string url() const;          // the REST base
    std::string gateway_url() const;  // "ws://127.0.0.1:{port}"
    HttpDouble& server();

    // Dispatches an event of type `type` with data `data` (a sequence number is assigned).
    void dispatch(std::string type, nlohmann::json data);
    // Writes `content` as a person in direct-message channel `channel`: it joins the channel's history and is
    // dispatched as MESSAGE_CREATE. Returns its id.
    std::string message(std::string channel, std::string content, nlohmann::json extra = nlohmann::json::object());
    // The channel's history, oldest first.
    std::vector<nlohmann::json> history(const std::string& channel) const;
    // Runs `action` on the double's thread when the next history request arrives, before it is answered.
    void on_next_history(std::function<void()> action);
    // A file served under /attachments/{name}; returns its URL.
    std::string hold_file(std::string name, std::string bytes);
    // Sends `text` as a frame as it is (malformed JSON, say).
    void raw(std::string text);

    void drop();                      // breaks the live socket without a close frame
    void reconnect();                 // op 7
    void invalidate(bool resumable);  // op 9
    void close_with(int code);        // a close frame with `code`
    void withhold_acks(bool withhold = true);
    // The next REST call (whose path ends with `suffix`, when one is given) is answered 429.
    void rate_limit_next(double retry_after, std::string suffix = "");
    // The session expires: its resume is refused and the events kept for it are gone.
    void forget_session();
    // The "d" of hello frames from now on.
    void hello_with(nlohmann::json data);

    // Frames the gateway received (each with "connection": its 1-based number), in order.
    std::vector<nlohmann::json> received() const;
    // The received frames with this op code.
    std::vector<nlohmann::json> received(int op) const;
    // Connections accepted so far.
    int connections() const;
    // Waits until `done` holds; false after `limit`.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Recorded REST requests whose path ends with `suffix`.
    std::vector<RecordedRequest> calls(const std::string& method, const std::string& suffix) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
