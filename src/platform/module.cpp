#include "platform/module.hpp"

#include <fmt/format.h>

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvanta::modules {

const void* open(const char* path, const char* entry, std::string_view what) {
    using Entry = const void* (*)();
#ifdef _WIN32
    HMODULE handle = ::LoadLibraryA(path);
    if (handle == nullptr) {
        throw std::runtime_error(fmt::format("cannot load the {} module {}: error {}", what, path, ::GetLastError()));
    }
    const auto found = reinterpret_cast<Entry>(::GetProcAddress(handle, entry));
#else
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(fmt::format("cannot load the {} module: {}", what, ::dlerror()));
    }
    const auto found = reinterpret_cast<Entry>(::dlsym(handle, entry));
#endif
    if (found == nullptr) {
        throw std::runtime_error(fmt::format("{} is not the {} module of this program", path, what));
    }
    return found();
}

}  // namespace orvanta::modules
