#pragma once
// A connection to one kind of channel (web, Telegram, Discord), shared by every Agent. A gateway is one bot (or, for
// the web, one persona's hub) opened on it; sends name the gateway by its token and the chat by its target.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/records.hpp"

namespace orvanta::http {
struct Request;
}

namespace orvanta::agents {

namespace asio = boost::asio;

// What arrived on a gateway from a chat: a text, a chat command, or a file with the words that came with it.
struct Inbound {
    std::string token;                 // the bot the gateway listens as; empty on the web
    std::string chat;                  // the chat id, the Discord channel id, or on the web the persona id
    std::string text;                  // the message text, or a file's caption
    std::string command;               // a chat command without its slash ("hello", "stop", "restart"), or empty
    std::filesystem::path attachment;  // a received file on local disk, or empty
    std::string name;                  // the file's own name as its sender gave it (shown, never a path), or empty
};

// Takes what a gateway received; finishes once the persona has taken it in (or refused it).
using Receiver = std::function<asio::awaitable<void>(Inbound)>;

// What opening a gateway may need beyond its channel.
struct GatewayOptions {
    std::string token;            // the channel's "token" credential, or empty
    std::string persona_name;     // group messages must mention it
    std::filesystem::path media;  // where received files are downloaded
    Receiver receive;             // called for every message the gateway receives
    // For a gateway that fetches, when it comes back, what its paired chats wrote while it was away: the file where it
    // keeps how far each was read, and whether a chat is paired with the persona (absent: none is). Only paired
    // chats are tracked and caught up on.
    std::filesystem::path read_positions;
    std::function<bool(const std::string& chat)> paired;
};

class Connection {
public:
    virtual ~Connection() = default;

    virtual asio::awaitable<void> open_gateway(Channel channel, GatewayOptions options) = 0;
    virtual asio::awaitable<void> close_gateway(std::string token) = 0;
    virtual asio::awaitable<void> send(std::string token, std::string target, std::string text) = 0;
    virtual asio::awaitable<void> send_voice(std::string token, std::string target, std::filesystem::path file,
                                             std::string caption) = 0;
    virtual asio::awaitable<void> send_image(std::string token, std::string target, std::filesystem::path file,
                                             std::string caption) = 0;
    virtual asio::awaitable<void> send_document(std::string token, std::string target, std::filesystem::path file,
                                                std::string caption) = 0;
    virtual asio::awaitable<void> typing(std::string token, std::string target) = 0;
    virtual asio::awaitable<void> stop() = 0;
    // `chat` of the bot behind `token` was just paired with the persona. A gateway that keeps read positions starts
    // this chat's at the last message it handed over, so what the chat writes from now on is fetched after a restart
    // even before the persona has taken in a message of it.
    virtual void chat_paired(const std::string& /*token*/, const std::string& /*chat*/) {}
};

// `text` in pieces a chat service takes in one message (at most `limit` UTF-16 code units each), cut after a line
// break or else a space where one falls in the second half of a piece, never inside a character.
std::vector<std::string> message_pieces(std::string_view text, std::size_t limit = 4096);

// Whether `name` may become (part of) a file name in a media folder: 1 to 200 letters, digits, "-" and "_".
bool safe_name(std::string_view name);

// The image type announced for an upload of `file`: image/jpeg for .jpg, .jpeg and no extension, else image/{ext}.
std::string image_type(const std::filesystem::path& file);

// Writes the body of `request` to `file` as it arrives, up to `limit` bytes. False when anything fails (an error
// status, a broken transfer, a larger body); a partial file is removed.
asio::awaitable<bool> download_to(http::Request request, const std::filesystem::path& file, std::size_t limit);

// Connections by channel type ("web", "telegram", "discord").
using Connections = std::map<std::string, std::shared_ptr<Connection>>;

}  // namespace orvanta::agents
