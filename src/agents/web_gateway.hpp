#pragma once
// The dashboard's chat channel. It runs nothing of its own: outbound it keeps one hub per persona with the senders
// of the browser chat sockets open for her and pushes chat frames to them; inbound it announces what the person typed
// or attached as a bus message and hands it to the persona's Agent. One web gateway serves every persona; everything
// happens on the main loop. What the person sends goes to the receiver the persona's Agent gave when her hub was
// opened.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/connection.hpp"
#include "runtime/records.hpp"

namespace orvanta::agents {

namespace asio = boost::asio;

// A subscriber of a hub takes one text frame, plainly or asynchronously; failing (throwing) drops it from the hub.
// The shared pointer is its identity for `unsubscribe`.
struct SubscriberFunction {
    std::function<void(const std::string&)> plain;
    std::function<asio::awaitable<void>(std::string)> async;
};
using Subscriber = std::shared_ptr<const SubscriberFunction>;

Subscriber make_subscriber(std::function<void(const std::string&)> function);
Subscriber make_async_subscriber(std::function<asio::awaitable<void>(std::string)> function);

// The media URL of a persona's file, by the file's name: "/api/persona/{persona_id}/media/{filename}".
std::string media_url(const std::string& persona_id, const std::filesystem::path& file);

class WebGateway : public Connection {
public:
    // Titles of the bus messages this gateway dispatches.
    static constexpr const char* kMessageReceived = "Web message received";
    static constexpr const char* kMediaReceived = "Web media received";

    // Gateway operations shared with the other channels. The token is ignored and the target is a persona id;
    // sending to a persona without a hub does nothing.
    asio::awaitable<void> send(std::string token, std::string target, std::string text) override;
    asio::awaitable<void> send_voice(std::string token, std::string target, std::filesystem::path file,
                                     std::string caption) override;
    asio::awaitable<void> send_image(std::string token, std::string target, std::filesystem::path file,
                                     std::string caption) override;
    asio::awaitable<void> send_document(std::string token, std::string target, std::filesystem::path file,
                                        std::string caption) override;
    asio::awaitable<void> typing(std::string token, std::string target) override;
    // Makes sure the persona named by the channel has a hub, taking what she receives with `options.receive`; an
    // existing hub keeps its subscribers.
    asio::awaitable<void> open_gateway(Channel channel, GatewayOptions options = {}) override;
    // Removes the hub under `key` with its subscribers.
    asio::awaitable<void> close_gateway(std::string key) override;
    // Removes every hub.
    asio::awaitable<void> stop() override;

    // Adds `subscriber` to the persona's hub, creating the hub when missing.
    void subscribe(const std::string& persona_id, Subscriber subscriber);
    void unsubscribe(const std::string& persona_id, const Subscriber& subscriber);

    // Dispatches "Web message received" with persona_id and content, and hands the text to the persona's receiver.
    // Finishes once she has taken it in (or refused it on her chat).
    asio::awaitable<void> receive_message(std::string persona_id, std::string text);
    // Dispatches "Web media received" with persona_id, content (the caption) and attachment_path, and hands the file
    // with the name the browser gave it to the persona's receiver.
    asio::awaitable<void> receive_media(std::string persona_id, std::filesystem::path file, std::string caption,
                                        std::string name = "");

    bool has_hub(const std::string& persona_id) const;
    std::size_t subscriber_count(const std::string& persona_id) const;

private:
    // Sends `frame` to each subscriber of the persona's hub in turn, dropping those that fail.
    asio::awaitable<void> push(std::string persona_id, std::string frame);
    asio::awaitable<void> push_file(std::string type, std::string persona_id, std::filesystem::path file,
                                    std::string caption, bool with_filename);

    std::map<std::string, std::vector<Subscriber>> hubs_;
    std::map<std::string, Receiver> receivers_;  // by persona id, beside her hub
};

}  // namespace orvanta::agents
