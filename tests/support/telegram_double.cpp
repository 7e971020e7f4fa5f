#include "support/telegram_double.hpp"

#include <algorithm>
#include <chrono>

namespace orvanta::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Answer ok(Json result) { return Answer::json(200, Json{{"ok", true}, {"result", std::move(result)}}.dump()); }

Answer unauthorized() {
    return Answer::json(401, Json{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}.dump());
}

}  // namespace

TelegramDouble::TelegramDouble(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
    server_.route("*", "*", [this](const RecordedRequest& request) { return answer(request); });
}

void TelegramDouble::push(const std::string& token, Json message) {
    const std::lock_guard lock(mutex_);
    updates_[token].push_back(Json{{"update_id", next_update_++}, {"message", std::move(message)}});
}

void TelegramDouble::hold_file(std::string file_id, std::string path, std::string bytes) {
    const std::lock_guard lock(mutex_);
    files_[std::move(file_id)] = {std::move(path), std::move(bytes)};
}

void TelegramDouble::break_polling(bool broken) {
    const std::lock_guard lock(mutex_);
    polling_broken_ = broken;
}

void TelegramDouble::revoke(const std::string& token) {
    const std::lock_guard lock(mutex_);
    std::erase(tokens_, token);
}

void TelegramDouble::rate_limit_next(std::string method, int seconds) {
    const std::lock_guard lock(mutex_);
    rate_limited_[std::move(method)] = seconds;
}

std::vector<std::string> TelegramDouble::methods(const std::string& token) const {
    std::vector<std::string> found;
    const std::string prefix = "/bot" + token + "/";
    for (const RecordedRequest& request : server_.requests()) {
        if (request.path.starts_with(prefix)) {
            found.push_back(request.path.substr(prefix.size()));
        }
    }
    return found;
}

std::vector<RecordedRequest> TelegramDouble::calls(const std::string& method) const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : server_.requests()) {
        if (request.path.ends_with("/" + method)) {
            found.push_back(request);
        }
    }
    return found;
}

Answer TelegramDouble::answer(const RecordedRequest& request) {
    const std::lock_guard lock(mutex_);
    const bool download = request.path.starts_with("/file/bot");
    const std::string rest = request.path.substr(download ? 9 : 4);
    const std::size_t slash = rest.find('/');
    if ((!download && !request.path.starts_with("/bot")) || slash == std::string::npos) {
        return Answer::text(404, "Not Found");
    }
    const std::string token = rest.substr(0, slash);
    const std::string method = rest.substr(slash + 1);
    if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) {
        return unauthorized();
    }
    if (download) {
        for (const auto& [id, file] : files_) {
            if (file.first == method) {
                return Answer::text(200, file.second, "application/octet-stream");
            }
        }
        return Answer::text(404, "Not Found");
    }
    if (const auto limited = rate_limited_.find(method); limited != rate_limited_.end()) {
        const int seconds = limited->second;
        rate_limited_.erase(limited);
        return Answer::json(429, Json{{"ok", false},
                                      {"error_code", 429},
                                      {"description", "Too Many Requests: retry after " + std::to_string(seconds)},
                                      {"parameters", {{"retry_after", seconds}}}}
                                     .dump());
    }
    const Json body = Json::parse(request.body, nullptr, false);
    if (method == "getMe") {
        return ok(Json{{"id", 4242}, {"is_bot", true}, {"username", "ada_bot"}});
    }
    if (method == "getUpdates") {
        if (polling_broken_) {
            return Answer::drop();
        }
        const long long offset = body.is_object() ? body.value("offset", 0LL) : 0LL;
        // As Telegram does, an offset confirms every update before it: those are never handed out again.
        std::erase_if(updates_[token], [offset](const Json& update) { return update["update_id"] < offset; });
        Json result = Json::array();
        for (const Json& update : updates_[token]) {
            if (update["update_id"].get<long long>() >= offset) {
                result.push_back(update);
            }
        }
        Answer answer = ok(std::move(result));
        if (answer.body.find("update_id") == std::string::npos) {
            answer.delay(30ms);  // a long poll that saw nothing
        }
        return answer;
    }
    if (method == "getFile") {
        const std::string id = body.is_object() ? body.value("file_id", "") : "";
        const auto found = files_.find(id);
        if (found == files_.end()) {
            return Answer::json(400, R"({"ok":false,"error_code":400,"description":"Bad Request: invalid file_id"})");
        }
        return ok(Json{{"file_id", id}, {"file_path", found->second.first}});
    }
    if (method == "setMyCommands") {
        return ok(true);
    }
    return ok(Json{{"message_id", next_message_++}});
}

}  // namespace orvanta::testing
