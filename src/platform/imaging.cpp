#include "platform/imaging.hpp"

#include <stdexcept>

namespace orvanta::imaging {

Size size_of(const std::filesystem::path&) { throw std::runtime_error("no image library in this build"); }

Size cap_long_edge(const std::filesystem::path&, int) { throw std::runtime_error("no image library in this build"); }

}  // namespace orvanta::imaging
