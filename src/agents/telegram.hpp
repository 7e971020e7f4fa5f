#pragma once
// The Telegram channel: one connection serves every bot of every persona. Each opened bot token is a gateway that
// long-polls the Bot API for updates in a task of its own on the main loop (the HTTP client is asynchronous, so no
// thread is needed) and hands each message that passes its filter to the persona's receiver; sends are Bot API calls.
//
// The Bot API takes the token in the request path. It therefore never appears in a log line, a signal or an error
// message here: errors quote Telegram's description, never a URL.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/chat_messages.hpp"
#include "agents/connection.hpp"
#include "runtime/json_text.hpp"

namespace orvanta {
class Task;
}

namespace orvanta::agents {

// A Bot API call that failed: Telegram's answer said no (its HTTP status), or no answer was had (status 0).
class TelegramError : public std::runtime_error {
public:
    explicit TelegramError(const std::string& message, int status = 0) : std::runtime_error(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// The bot behind `token`: getMe's "result". Fails with TelegramError for a token Telegram refuses. Bounded by
// `timeout`.
asio::awaitable<Json> get_me(std::string base_url, std::string token,
                             std::chrono::seconds timeout = std::chrono::seconds(15));

class TelegramConnection : public Connection {
public:
    // The chat commands every bot offers, in order.
    static Json default_commands();

    TelegramConnection(asio::any_io_executor executor, std::string base_url,
                       std::chrono::seconds timeout = std::chrono::seconds(30));
    ~TelegramConnection() override;

    // Checks the token with getMe, registers the commands and starts polling. Fails with TelegramError for a refused
    // token and with "Gateway already open for this token" for a bot already polled.
    asio::awaitable<void> open_gateway(Channel channel, GatewayOptions options) override;
    // Stops polling the bot at once.
    asio::awaitable<void> close_gateway(std::string token) override;
    asio::awaitable<void> send(std::string token, std::string target, std::string text) override;
    asio::awaitable<void> send_voice(std::string token, std::string target, std::filesystem::path file,
                                     std::string caption) override;
    asio::awaitable<void> send_image(std::string token, std::string target, std::filesystem::path file,
                                     std::string caption) override;
    asio::awaitable<void> send_document(std::string token, std::string target, std::filesystem::path file,
                                        std::string caption) override;
    asio::awaitable<void> typing(std::string token, std::string target) override;
    asio::awaitable<void> stop() override;

private:
    struct Gateway;

    asio::awaitable<void> poll(std::shared_ptr<Gateway> gateway);
    asio::awaitable<void> deliver(std::shared_ptr<Gateway> gateway, TelegramMessage message);
    asio::awaitable<std::filesystem::path> download(const Gateway& gateway, std::string file_id,
                                                    std::string default_extension);
    asio::awaitable<void> upload(std::string token, std::string method, std::string target, std::string field,
                                 std::filesystem::path file, std::string content_type, std::string caption);

    asio::any_io_executor executor_;
    std::string base_url_;
    std::chrono::seconds timeout_;
    std::map<std::string, std::shared_ptr<Gateway>> gateways_;
    bool stopped_ = false;
};

}  // namespace orvanta::agents
