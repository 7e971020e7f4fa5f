// A free port for the web server.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <stdexcept>

#include "platform/os.hpp"

namespace orvanta::os {

int find_free_port(const std::string& host, int start, int attempts) {
    asio::io_context io;
    boost::system::error_code ec;
    std::optional<asio::ip::address_v4> address;
    if (host.empty()) {
        address = asio::ip::address_v4::any();
    } else if (auto parsed = asio::ip::make_address_v4(host, ec); !ec) {
        address = parsed;
    } else {
        asio::ip::tcp::resolver resolver(io);
        auto results = resolver.resolve(asio::ip::tcp::v4(), host, "", ec);
        if (!ec && !results.empty()) {
            address = results.begin()->endpoint().address().to_v4();
        }
    }
    if (address) {
        for (int port = start; port < start + attempts; ++port) {
            if (port < 0 || port > 65535) {
                continue;
            }
            // Probed the way the web server listens: with SO_REUSEADDR, a port whose last connections linger in
            // TIME_WAIT is free, so a restart takes its own port back.
            asio::ip::tcp::acceptor socket(io);
            socket.open(asio::ip::tcp::v4(), ec);
            if (ec) {
                continue;
            }
            socket.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
            socket.bind(asio::ip::tcp::endpoint(*address, static_cast<unsigned short>(port)), ec);
            if (!ec) {
                socket.listen(asio::socket_base::max_listen_connections, ec);
            }
            if (!ec) {
                return port;
            }
        }
    }
    throw std::runtime_error(fmt::format("No free port in {}..{} on {}", start, start + attempts - 1, host));
}

}  // namespace orvanta::os
