#pragma once
// A WebSocket client for tests, on the loop of the coroutine that uses it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::testing {

class WsClient {
public:
    struct Impl;

    // Opens ws://127.0.0.1:{port}{target} with the Host "127.0.0.1:{port}" unless `headers` names one. The status is
    // 101 when the server accepted; otherwise the server's answer, and the client is not connected.
    static boost::asio::awaitable<std::pair<int, std::shared_ptr<WsClient>>> connect(
        unsigned short port, std::string target, std::vector<std::pair<std::string, std::string>> headers = {});

    explicit WsClient(std::unique_ptr<Impl> impl);
    ~WsClient();

    boost::asio::awaitable<void> send(std::string text);
    // The next message; none when the connection closed or nothing came within `limit` (the client is then spent).
    boost::asio::awaitable<std::optional<std::string>> receive(
        std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Whether the server closed the connection within `limit`, reading and dropping messages until then.
    boost::asio::awaitable<bool> closed_within(std::chrono::milliseconds limit);
    boost::asio::awaitable<void> close();
    // Drops the TCP connection without a close frame, as a browser tab that crashed would.
    void drop();

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
