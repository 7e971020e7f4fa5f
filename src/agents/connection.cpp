#include "agents/connection.hpp"

#include <stdexcept>

namespace orvanta::agents {

asio::awaitable<void> UnavailableConnection::open_gateway(Channel, GatewayOptions) {
    throw std::runtime_error(name_ + " is not available in this build");
    co_return;
}

}  // namespace orvanta::agents
