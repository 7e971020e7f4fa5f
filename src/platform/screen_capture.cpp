#include "platform/screen_capture.hpp"

#include <stdexcept>

namespace orvanta::os {

asio::awaitable<std::string> screenshot(Rect, std::string) {
    throw std::runtime_error("screenshot not supported on this OS");
    co_return std::string();
}

asio::awaitable<Rect> default_monitor() {
    throw std::runtime_error("default_monitor not supported on this OS");
    co_return Rect{};
}

asio::awaitable<std::vector<LinuxOutput>> linux_outputs() { co_return std::vector<LinuxOutput>{}; }

}  // namespace orvanta::os
