#pragma once
// Modules: parts of the program that bring large libraries with them (images, PDF drawing) live in shared objects
// of their own, opened the first time they are needed rather than at every start. Each offers one entry point with
// C linkage that answers its table of functions; both sides are built together by one compiler against one C++
// library, so C++ types and exceptions cross the boundary.

#include <string_view>

namespace orvanta::modules {

// Opens the module at `path` (once; it stays for the life of the process) and answers what its entry point `entry`
// returns. Throws std::runtime_error naming `what` when the module cannot be opened or has no such entry point.
const void* open(const char* path, const char* entry, std::string_view what);

}  // namespace orvanta::modules
