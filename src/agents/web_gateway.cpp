#include "agents/web_gateway.hpp"

#include <algorithm>
#include <exception>

#include "runtime/bus.hpp"
#include "runtime/json_text.hpp"
#include "runtime/loop.hpp"

namespace orvanta::agents {

Subscriber make_subscriber(std::function<void(const std::string&)> function) {
    return std::make_shared<const SubscriberFunction>(SubscriberFunction{.plain = std::move(function)});
}

Subscriber make_async_subscriber(std::function<asio::awaitable<void>(std::string)> function) {
    return std::make_shared<const SubscriberFunction>(SubscriberFunction{.async = std::move(function)});
}

std::string media_url(const std::string& persona_id, const std::filesystem::path& file) {
    return "/api/persona/" + persona_id + "/media/" + file.filename().string();
}

asio::awaitable<void> WebGateway::send(std::string token, std::string target, std::string text) {
    if (!hubs_.contains(target)) {
        co_return;
    }
    const Json frame{{"type", "chat_message"}, {"persona_id", target}, {"content", text}};
    co_await push(target, to_line(frame));
}

asio::awaitable<void> WebGateway::send_voice(std::string token, std::string target, std::filesystem::path file,
                                             std::string caption) {
    co_await push_file("chat_audio", std::move(target), std::move(file), std::move(caption), false);
}

asio::awaitable<void> WebGateway::send_image(std::string token, std::string target, std::filesystem::path file,
                                             std::string caption) {
    co_await push_file("chat_image", std::move(target), std::move(file), std::move(caption), false);
}

asio::awaitable<void> WebGateway::send_document(std::string token, std::string target, std::filesystem::path file,
                                                std::string caption) {
    co_await push_file("chat_file", std::move(target), std::move(file), std::move(caption), true);
}

asio::awaitable<void> WebGateway::push_file(std::string type, std::string persona_id, std::filesystem::path file,
                                            std::string caption, bool with_filename) {
    if (!hubs_.contains(persona_id)) {
        co_return;
    }
    Json frame{{"type", type}, {"persona_id", persona_id}, {"url", media_url(persona_id, file)}};
    if (with_filename) {
        frame["filename"] = file.filename().string();
    }
    frame["content"] = caption;
    co_await push(persona_id, to_line(frame));
}

asio::awaitable<void> WebGateway::typing(std::string token, std::string target) { co_return; }

asio::awaitable<void> WebGateway::open_gateway(Channel channel, GatewayOptions options) {
    hubs_.try_emplace(channel.name);
    if (options.receive) {
        receivers_[channel.name] = std::move(options.receive);
    }
    co_return;
}

asio::awaitable<void> WebGateway::close_gateway(std::string key) {
    hubs_.erase(key);
    receivers_.erase(key);
    co_return;
}

asio::awaitable<void> WebGateway::stop() {
    hubs_.clear();
    receivers_.clear();
    co_return;
}

void WebGateway::subscribe(const std::string& persona_id, Subscriber subscriber) {
    hubs_[persona_id].push_back(std::move(subscriber));
}

void WebGateway::unsubscribe(const std::string& persona_id, const Subscriber& subscriber) {
    const auto hub = hubs_.find(persona_id);
    if (hub == hubs_.end()) {
        return;
    }
    const auto found = std::find(hub->second.begin(), hub->second.end(), subscriber);
    if (found != hub->second.end()) {
        hub->second.erase(found);
    }
}

asio::awaitable<void> WebGateway::receive_message(std::string persona_id, std::string text) {
    bus::share(kMessageReceived, {{"persona_id", persona_id}, {"content", text}});
    const auto receiver = receivers_.find(persona_id);
    if (receiver != receivers_.end()) {
        // A copy: the hub may close while she takes the message in.
        const Receiver receive = receiver->second;
        co_await receive(Inbound{.chat = std::move(persona_id), .text = std::move(text)});
    }
}

asio::awaitable<void> WebGateway::receive_media(std::string persona_id, std::filesystem::path file, std::string caption,
                                                std::string name) {
    bus::share(kMediaReceived, {{"persona_id", persona_id}, {"content", caption}, {"attachment_path", file.string()}});
    const auto receiver = receivers_.find(persona_id);
    if (receiver != receivers_.end()) {
        const Receiver receive = receiver->second;
        co_await receive(Inbound{.chat = std::move(persona_id),
                                 .text = std::move(caption),
                                 .attachment = std::move(file),
                                 .name = std::move(name)});
    }
}

bool WebGateway::has_hub(const std::string& persona_id) const { return hubs_.contains(persona_id); }

std::size_t WebGateway::subscriber_count(const std::string& persona_id) const {
    const auto hub = hubs_.find(persona_id);
    return hub == hubs_.end() ? 0 : hub->second.size();
}

asio::awaitable<void> WebGateway::push(std::string persona_id, std::string frame) {
    const auto hub = hubs_.find(persona_id);
    if (hub == hubs_.end()) {
        co_return;
    }
    // Subscribers may come and go while a send waits; the push goes to those there when it began.
    const std::vector<Subscriber> snapshot = hub->second;
    for (const Subscriber& subscriber : snapshot) {
        std::exception_ptr failure;
        try {
            if (subscriber->async) {
                co_await subscriber->async(frame);
            } else if (subscriber->plain) {
                subscriber->plain(frame);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancellation(failure);
        if (failure) {
            unsubscribe(persona_id, subscriber);
        }
    }
}

}  // namespace orvanta::agents
