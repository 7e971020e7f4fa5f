#pragma once
// The Discord channel: one connection serves every bot of every persona. Each opened bot token is a gateway: a
// session on Discord's real-time gateway (WebSocket, version 10, JSON) running as a task on the main loop, which
// hands each direct message that passes its filter to the persona's receiver. Sends and the typing indicator are
// calls of the REST API (version 10).
//
// Discord replays missed events to a resumed session only. So the gateway keeps, per paired chat, the id of the last
// message the persona took in, and a new session first fetches from the chat's history what came after it; live
// messages wait meanwhile, and no message is handed over twice. A chat's position starts at its pairing message the
// moment it is paired, so what it writes next is not lost to a restart before the persona took any of it in. Positions
// reach the disk from a thread of their own;
// a crash may lose the newest, and the message it named is then offered once more.
//
// The token travels in the Authorization header and in the identify and resume frames only. It never appears in a
// log line, a signal or an error message here: errors name the REST route (which holds no token) and Discord's
// reason.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agents/chat_messages.hpp"
#include "agents/connection.hpp"
#include "runtime/json_text.hpp"

namespace orvanta {
class CommitQueue;
}

namespace orvanta::agents {

// A REST call Discord refused (its HTTP status), or one that had no answer (status 0).
class DiscordError : public std::runtime_error {
public:
    explicit DiscordError(const std::string& message, int status = 0) : std::runtime_error(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

struct DiscordOptions {
    std::string base_url = "https://discord.com/api/v10";  // the REST API
    std::string gateway_url;  // the gateway; empty: the one GET /gateway/bot names, asked once
    std::chrono::seconds timeout = std::chrono::seconds(30);  // REST calls, connecting, and the wait for hello
    // A lost session is tried again after these pauses, doubling up to the longest; a session that reached READY
    // (or resumed) starts the count again.
    std::chrono::milliseconds first_pause = std::chrono::seconds(1);
    std::chrono::milliseconds longest_pause = std::chrono::seconds(60);
    // The wait before identifying anew after Discord called the session invalid.
    std::chrono::milliseconds invalid_session_pause = std::chrono::seconds(1);
};

namespace discord {

// Gateway intents: direct messages and their content. Guild messages are not subscribed.
inline constexpr int kDirectMessages = 4096;
inline constexpr int kMessageContent = 32768;
// Discord's longest message, in characters.
inline constexpr std::size_t kMessageLimit = 2000;

// The bot behind `token`: GET /users/@me. Fails with DiscordError for a token Discord refuses; bounded by `timeout`.
asio::awaitable<Json> get_me(std::string base_url, std::string token,
                             std::chrono::seconds timeout = std::chrono::seconds(15));

}  // namespace discord

class DiscordConnection : public Connection {
public:
    DiscordConnection(asio::any_io_executor executor, DiscordOptions options);
    ~DiscordConnection() override;

    // Checks the token with /users/@me and starts the gateway session. Fails with DiscordError for a refused token
    // and with "Gateway already open for this token" for a bot already connected.
    asio::awaitable<void> open_gateway(Channel channel, GatewayOptions options) override;
    // Ends the bot's session at once.
    asio::awaitable<void> close_gateway(std::string token) override;
    // Sends `text` in as many messages as Discord's limit needs. Fails with DiscordError.
    asio::awaitable<void> send(std::string token, std::string target, std::string text) override;
    // Uploads go as one message with the file attached; Discord's refusal is logged, not thrown.
    asio::awaitable<void> send_voice(std::string token, std::string target, std::filesystem::path file,
                                     std::string caption) override;
    asio::awaitable<void> send_image(std::string token, std::string target, std::filesystem::path file,
                                     std::string caption) override;
    asio::awaitable<void> send_document(std::string token, std::string target, std::filesystem::path file,
                                        std::string caption) override;
    asio::awaitable<void> typing(std::string token, std::string target) override;
    asio::awaitable<void> stop() override;
    // Starts the chat's read position at the last message of it handed over (its pairing message), when none is kept.
    void chat_paired(const std::string& token, const std::string& chat) override;

protected:
    // Every wait of a session: heartbeat intervals and the pauses between attempts. A test that must not sleep through
    // them overrides it.
    virtual asio::awaitable<void> pause(std::chrono::milliseconds wait);

private:
    struct Gateway;
    struct Beat;
    struct Leave;

    asio::awaitable<void> run(std::shared_ptr<Gateway> gateway);
    asio::awaitable<Leave> session(std::shared_ptr<Gateway> gateway);
    asio::awaitable<Leave> converse(std::shared_ptr<Gateway> gateway, std::shared_ptr<Beat> beat);
    asio::awaitable<void> heartbeat(std::shared_ptr<Gateway> gateway, std::shared_ptr<Beat> beat);
    asio::awaitable<std::string> gateway_address(const std::string& token);
    static bool is_paired(const Gateway& gateway, const std::string& channel);
    // Keeps `id` as read in `channel`: as its read position when the chat is `paired`, else as the message a pairing
    // of it would start from.
    void remember(Gateway& gateway, const std::string& channel, const std::string& id, bool paired);
    void store_position(Gateway& gateway, const std::string& channel, const std::string& id);
    void take(const std::shared_ptr<Gateway>& gateway, discord::Message message);
    void queue(const std::shared_ptr<Gateway>& gateway, discord::Message message);
    void start_catching_up(const std::shared_ptr<Gateway>& gateway);
    asio::awaitable<void> catch_up(std::shared_ptr<Gateway> gateway);
    asio::awaitable<void> fetch_missed(std::shared_ptr<Gateway> gateway, std::string channel);
    asio::awaitable<void> deliver(std::shared_ptr<Gateway> gateway);
    asio::awaitable<std::filesystem::path> download(const Gateway& gateway, discord::Attachment attachment);
    asio::awaitable<void> upload(std::string token, std::string target, std::filesystem::path file,
                                 std::string content_type, std::string caption);

    asio::any_io_executor executor_;
    DiscordOptions options_;
    std::string gateway_url_;  // known once asked
    std::map<std::string, std::shared_ptr<Gateway>> gateways_;
    bool stopped_ = false;
    // Read positions as last written, by file (the bots of one persona share one), and the thread that waits for the
    // disk, so the session's loop never does.
    std::map<std::filesystem::path, Json> positions_;
    std::unique_ptr<CommitQueue> commits_;
};

}  // namespace orvanta::agents
