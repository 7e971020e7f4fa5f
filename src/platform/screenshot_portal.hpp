#pragma once
// The desktop portal's Screenshot call over the D-Bus session bus, driven by the caller's event loop.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

namespace orvanta::os::portal {

namespace asio = boost::asio;

// Asks the portal for a non-interactive capture of the whole desktop and answers the URI of the file it wrote, as
// the portal gave it. Fails with std::runtime_error when the bus cannot be reached, the call fails, the portal denies
// or cancels the capture, its answer carries no URI, or no answer comes within `timeout`. The bus connection is
// closed whichever way it ends, cancellation included.
asio::awaitable<std::string> screenshot_uri(std::chrono::seconds timeout);

}  // namespace orvanta::os::portal
