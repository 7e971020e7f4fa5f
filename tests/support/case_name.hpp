#pragma once
// GoogleTest prints a failing table case by its name, never by its raw bytes: any case type with a `name` member.

#include <concepts>
#include <ostream>
#include <string_view>

namespace orvanta::testing {

template <typename Case>
requires requires(const Case& c) {
    { c.name } -> std::convertible_to<std::string_view>;
}
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace orvanta::testing
