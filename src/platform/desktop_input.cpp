#include "platform/desktop_input.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace orvanta::desktop {

std::string perform(std::string_view verb, const Json&) {
    throw std::invalid_argument(fmt::format("{} is not supported on this OS", verb));
}

Point locate_cursor() { throw std::runtime_error("locate_cursor not supported on this OS"); }

bool available() { return false; }

}  // namespace orvanta::desktop
