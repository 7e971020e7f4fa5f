#pragma once
// A double of the Telegram Bot API on 127.0.0.1, speaking its wire format for the calls this system makes:
//   POST /bot{token}/getMe           {"ok": true, "result": {"id", "is_bot", "username"}} for a known token, else
//                                    401 {"ok": false, "error_code": 401, "description": "Unauthorized"}
//   POST /bot{token}/setMyCommands   {"ok": true, "result": true}
//   POST /bot{token}/getUpdates      the queued updates whose update_id is at least the request's offset (those
//                                    below it are confirmed and forgotten); with none, an empty result after a
//                                    short wait, as a long poll that saw nothing
//   POST /bot{token}/getFile         {"ok": true, "result": {"file_id", "file_path"}} for a file it holds
//   GET  /file/bot{token}/{path}     the file's bytes
//   POST /bot{token}/send...         {"ok": true, "result": {"message_id": n}}; every call is recorded
// Requests for an unknown token get the 401 answer.

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_double.hpp"

namespace orvanta::testing {

class TelegramDouble {
public:
    explicit TelegramDouble(std::vector<std::string> tokens);

    std::string url() const { return server_.url(); }
    HttpDouble& server() { return server_; }

    // Queues an update for `token`; its update_id is assigned in order.
    void push(const std::string& token, nlohmann::json message);
    // A file getFile and the download serve: `path` is Telegram's file_path.
    void hold_file(std::string file_id, std::string path, std::string bytes);
    // From now on getUpdates fails (the connection is closed without an answer), or works again.
    void break_polling(bool broken = true);
    // From now on `token` is refused everywhere with 401, as a revoked token is.
    void revoke(const std::string& token);
    // The next call of `method` is answered 429 with "retry_after" `seconds`.
    void rate_limit_next(std::string method, int seconds);

    // The Bot API methods called for `token`, in order ("getMe", "getUpdates", ...).
    std::vector<std::string> methods(const std::string& token) const;
    // The recorded requests whose path ends with "/{method}".
    std::vector<RecordedRequest> calls(const std::string& method) const;

private:
    Answer answer(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::vector<std::string> tokens_;
    std::map<std::string, std::vector<nlohmann::json>> updates_;
    long long next_update_ = 1;
    std::map<std::string, std::pair<std::string, std::string>> files_;  // file_id -> (path, bytes)
    bool polling_broken_ = false;
    std::map<std::string, int> rate_limited_;  // method -> retry_after of its next answer
    long long next_message_ = 100;
    HttpDouble server_;
};

}  // namespace orvanta::testing
