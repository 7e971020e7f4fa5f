#include "agents/telegram.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>

#include "platform/http_client.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/task.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::agents {
namespace {

namespace fs = std::filesystem;

constexpr auto kUploadTimeout = std::chrono::seconds(60);
// A poll that failed is tried again after these pauses, doubling up to the last; a refused token ends polling.
constexpr auto kFirstPollPause = std::chrono::seconds(1);
constexpr auto kLongestPollPause = std::chrono::seconds(60);
// A call answered 429 waits what Telegram asks, up to this, and is tried again once.
constexpr auto kLongestRetryAfter = std::chrono::seconds(30);
constexpr auto kConfirmTimeout = std::chrono::seconds(5);
constexpr auto kPollGrace = std::chrono::seconds(5);  // a long poll may take this much longer than it asked for
std::string bot_url(std::string_view base_url, std::string_view token, std::string_view method) {
    while (base_url.ends_with('/')) {
        base_url.remove_suffix(1);
    }
    return fmt::format("{}/bot{}/{}", base_url, token, method);
}

// Telegram's reason for a refused call: its "description", else the HTTP status.
std::string refusal(int status, std::string_view body) {
    const Json answer = Json::parse(body, nullptr, false);
    if (answer.is_object()) {
        if (std::string description = text_of(answer, "description"); !description.empty()) {
            return description;
        }
    }
    return fmt::format("HTTP {}", status);
}

// How long a 429 answer asks to wait ("parameters": {"retry_after": seconds}); none when it asks nothing or more
// than a bounded wait.
std::optional<std::chrono::seconds> retry_after(std::string_view body) {
    const Json answer = Json::parse(body, nullptr, false);
    if (!answer.is_object()) {
        return std::nullopt;
    }
    const Json seconds = member(answer, "parameters").value("retry_after", Json());
    if (!seconds.is_number_unsigned() || std::chrono::seconds(seconds.get<std::uint64_t>()) > kLongestRetryAfter) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds.get<std::uint64_t>());
}

// One JSON call of the Bot API and its parsed answer. Fails with TelegramError naming the method and Telegram's
// reason, never the URL (it carries the token).
asio::awaitable<Json> call(std::string_view base_url, std::string_view token, std::string method,
                           std::optional<Json> payload, std::chrono::seconds timeout) {
    http::Request request;
    request.method = "POST";
    request.url = bot_url(base_url, token, method);
    request.headers = {{"Content-Type", "application/json"}};
    if (payload) {
        request.body = to_line(*payload);
    }
    request.read_timeout = timeout;
    http::Reply reply;
    for (int attempt = 0;; ++attempt) {
        try {
            reply = co_await http::fetch(request);
        } catch (const http::Error& e) {
            throw TelegramError(fmt::format("Telegram {} failed: {}", method, e.what()));
        }
        const std::optional<std::chrono::seconds> wait = reply.status == 429 ? retry_after(reply.body) : std::nullopt;
        if (!wait || attempt > 0) {
            break;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, *wait);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (reply.status >= 400) {
        throw TelegramError(fmt::format("Telegram {} failed: {}", method, refusal(reply.status, reply.body)),
                            reply.status);
    }
    Json answer = Json::parse(reply.body, nullptr, false);
    if (!answer.is_object()) {
        throw TelegramError(fmt::format("Telegram {} answered something that is not JSON", method));
    }
    co_return answer;
}

}  // namespace

struct TelegramConnection::Gateway {
    std::string token;
    Json me;
    long long offset = 0;
    bool closed = false;
    std::string persona_name;
    fs::path media;
    Receiver receive;
    std::shared_ptr<Task> polling;
};

asio::awaitable<Json> get_me(std::string base_url, std::string token, std::chrono::seconds timeout) {
    const Json answer = co_await call(base_url, token, "getMe", std::nullopt, timeout);
    co_return member(answer, "result");
}

Json TelegramConnection::default_commands() {
    return Json::array({
        {{"command", "start"}, {"description", "Pair this chat with the persona"}},
        {{"command", "stop"}, {"description", "Stop the persona"}},
        {{"command", "restart"}, {"description", "Restart the persona"}},
        {{"command", "hello"}, {"description", "Pull this chat as the active channel and echo the last message"}},
    });
}

TelegramConnection::TelegramConnection(asio::any_io_executor executor, std::string base_url,
                                       std::chrono::seconds timeout)
    : executor_(std::move(executor)), base_url_(std::move(base_url)), timeout_(timeout) {}

TelegramConnection::~TelegramConnection() {
    for (auto& [token, gateway] : gateways_) {
        gateway->closed = true;
        if (gateway->polling) {
            gateway->polling->cancel();
        }
    }
}

asio::awaitable<void> TelegramConnection::open_gateway(Channel channel, GatewayOptions options) {
    Json me = co_await get_me(base_url_, options.token, timeout_);
    if (const auto open = gateways_.find(options.token); open != gateways_.end() && !open->second->closed) {
        throw TelegramError("Gateway already open for this token");
    }
    auto gateway = std::make_shared<Gateway>(Gateway{.token = options.token,
                                                     .me = std::move(me),
                                                     .offset = 0,
                                                     .closed = false,
                                                     .persona_name = std::move(options.persona_name),
                                                     .media = std::move(options.media),
                                                     .receive = std::move(options.receive),
                                                     .polling = nullptr});
    gateways_[gateway->token] = gateway;
    std::exception_ptr ignored;
    try {
        co_await call(base_url_, gateway->token, "setMyCommands", Json{{"commands", default_commands()}}, timeout_);
    } catch (...) {
        ignored = std::current_exception();  // the bot works without its command menu
    }
    rethrow_if_cancellation(ignored);
    gateway->polling = Task::start(executor_, poll(gateway), "telegram polling");
}

asio::awaitable<void> TelegramConnection::close_gateway(std::string token) {
    const auto found = gateways_.find(token);
    if (found == gateways_.end()) {
        co_return;
    }
    const std::shared_ptr<Gateway> gateway = found->second;
    gateways_.erase(found);
    gateway->closed = true;
    if (gateway->polling) {
        gateway->polling->cancel();
        co_await gateway->polling->wait();
    }
    if (gateway->offset > 0) {
        // Tells Telegram what was handled, so the next start is not handed those messages again.
        std::exception_ptr ignored;
        try {
            co_await call(base_url_, gateway->token, "getUpdates",
                          Json{{"offset", gateway->offset}, {"timeout", 0}, {"limit", 1}}, kConfirmTimeout);
        } catch (...) {
            ignored = std::current_exception();
        }
        rethrow_if_cancellation(ignored);
    }
}

asio::awaitable<void> TelegramConnection::stop() {
    stopped_ = true;
    while (!gateways_.empty()) {
        co_await close_gateway(gateways_.begin()->first);
    }
}

asio::awaitable<void> TelegramConnection::poll(std::shared_ptr<Gateway> gateway) {
    std::chrono::seconds pause = kFirstPollPause;
    bool failing = false;
    while (!gateway->closed && !stopped_) {
        Json answer;
        std::exception_ptr failure;
        int status = 0;
        try {
            answer =
                co_await call(base_url_, gateway->token, "getUpdates",
                              Json{{"offset", gateway->offset}, {"timeout", timeout_.count()}}, timeout_ + kPollGrace);
        } catch (const TelegramError& e) {
            status = e.status();
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancellation(failure);
        if (failure) {
            if (gateway->closed || stopped_) {
                co_return;
            }
            const std::string error = failure_text(failure);
            const bool refused = status == 401 || status == 404;  // the token was revoked: no pause will help
            if (!failing || refused) {
                // Once per outage: the bot keeps trying, and its messages wait at Telegram meanwhile.
                logger::warning("Telegram polling error",
                                {{"token", mask_sensitive(gateway->token)}, {"error", error}});
                bus::broadcast("Telegram polling error", {{"token", mask_sensitive(gateway->token)}, {"error", error}});
            }
            if (refused) {
                co_return;  // the persona's next start opens the gateway again
            }
            failing = true;
            asio::steady_timer wait(executor_, pause);
            co_await wait.async_wait(asio::use_awaitable);
            pause = std::min(pause * 2, std::chrono::seconds(kLongestPollPause));
            continue;
        }
        if (failing) {
            logger::info("Telegram polling recovered", {{"token", mask_sensitive(gateway->token)}});
            failing = false;
            pause = kFirstPollPause;
        }
        const auto result = answer.find("result");
        if (result == answer.end() || !result->is_array() || result->empty()) {
            continue;
        }
        const Json& updates = *result;
        // Past all of them before any is handled, so none is fetched twice whatever happens below.
        if (const std::optional<long long> offset = next_offset(updates)) {
            gateway->offset = *offset;
        }
        for (const Json& update : updates) {
            if (gateway->closed || stopped_) {
                co_return;
            }
            if (std::optional<TelegramMessage> message = read_update(update, gateway->persona_name)) {
                co_await deliver(gateway, std::move(*message));
            }
        }
    }
}

asio::awaitable<void> TelegramConnection::deliver(std::shared_ptr<Gateway> gateway, TelegramMessage message) {
    Inbound inbound{.token = gateway->token,
                    .chat = std::move(message.chat),
                    .text = std::move(message.text),
                    .command = std::move(message.command),
                    .attachment = {}};
    if (inbound.command.empty() && message.file_id) {
        inbound.attachment = co_await download(*gateway, std::move(*message.file_id), message.default_extension);
        inbound.name = std::move(message.file_name);
    }
    std::exception_ptr failure;
    try {
        if (gateway->receive) {
            co_await gateway->receive(std::move(inbound));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        // One message the persona could not take never stops the bot.
        logger::warning("Telegram message not taken in", {{"error", failure_text(failure)}});
    }
}

asio::awaitable<fs::path> TelegramConnection::download(const Gateway& gateway, std::string file_id,
                                                       std::string default_extension) {
    std::string file_path;
    std::exception_ptr failure;
    try {
        const Json answer = co_await call(base_url_, gateway.token, "getFile", Json{{"file_id", file_id}}, timeout_);
        file_path = text_of(member(answer, "result"), "file_path");
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure || file_path.empty()) {
        co_return fs::path();
    }
    const std::size_t dot = file_path.rfind('.');
    std::string extension = dot == std::string::npos ? "" : lower(file_path.substr(dot + 1));
    if (!safe_name(extension)) {
        extension = default_extension;
    }
    std::error_code code;
    fs::path folder = gateway.media.empty() ? fs::temp_directory_path(code) : gateway.media;
    fs::create_directories(folder, code);
    const fs::path file = folder / (file_id + "." + extension);
    http::Request request;
    std::string_view base = base_url_;
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    request.url = fmt::format("{}/file/bot{}/{}", base, gateway.token, file_path);
    request.read_timeout = timeout_;
    co_return co_await download_to(std::move(request), file, kDownloadLimit) ? file : fs::path();
}

asio::awaitable<void> TelegramConnection::send(std::string token, std::string target, std::string text) {
    for (const std::string& piece : message_pieces(text)) {
        co_await call(base_url_, token, "sendMessage", Json{{"chat_id", target}, {"text", piece}}, timeout_);
    }
}

asio::awaitable<void> TelegramConnection::typing(std::string token, std::string target) {
    co_await call(base_url_, token, "sendChatAction", Json{{"chat_id", target}, {"action", "typing"}}, timeout_);
}

asio::awaitable<void> TelegramConnection::send_voice(std::string token, std::string target, fs::path file,
                                                     std::string caption) {
    // Speech is MP3, or WAV from some providers; sendAudio takes either when labelled as what it is.
    const std::string type = lower(file.extension().string()) == ".wav" ? "audio/wav" : "audio/mpeg";
    co_await upload(std::move(token), "sendAudio", std::move(target), "audio", std::move(file), type,
                    std::move(caption));
}

asio::awaitable<void> TelegramConnection::send_image(std::string token, std::string target, fs::path file,
                                                     std::string caption) {
    const std::string type = image_type(file);
    co_await upload(std::move(token), "sendPhoto", std::move(target), "photo", std::move(file), type,
                    std::move(caption));
}

asio::awaitable<void> TelegramConnection::send_document(std::string token, std::string target, fs::path file,
                                                        std::string caption) {
    co_await upload(std::move(token), "sendDocument", std::move(target), "document", std::move(file),
                    "application/octet-stream", std::move(caption));
}

asio::awaitable<void> TelegramConnection::upload(std::string token, std::string method, std::string target,
                                                 std::string field, fs::path file, std::string content_type,
                                                 std::string caption) {
    http::Request request;
    request.method = "POST";
    request.url = bot_url(base_url_, token, method);
    request.read_timeout = kUploadTimeout;
    request.form.push_back(http::FormPart::field("chat_id", target));
    if (!caption.empty()) {
        request.form.push_back(http::FormPart::field("caption", caption));
    }
    http::FormPart part = http::FormPart::file_at(field, file);
    part.content_type = std::move(content_type);
    request.form.push_back(std::move(part));
    try {
        const http::Reply reply = co_await http::fetch(std::move(request));
        if (reply.status >= 400) {
            // Telegram's refusal is its answer; the Agent goes on either way.
            logger::warning("Telegram upload refused",
                            {{"method", method}, {"reason", refusal(reply.status, reply.body)}});
        }
    } catch (const http::Error& e) {
        throw TelegramError(fmt::format("Telegram {} failed: {}", method, e.what()));
    }
}

}  // namespace orvanta::agents
