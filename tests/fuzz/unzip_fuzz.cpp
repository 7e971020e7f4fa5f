// Unpacking any bytes as a diary's ZIP archive into a scratch directory: it may refuse with an exception, and every
// file it writes lies inside the destination.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/archive.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
    static const fs::path root = [] {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        const fs::path path = base / ("orvanta-unzip-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const fs::path destination = scratch() / "out";
    for (const auto names : {orvanta::EntryNames::confine, orvanta::EntryNames::refuse}) {
        try {
            orvanta::unzip_bytes(bytes, destination, names);
        } catch (const std::exception&) {
        }
        std::error_code error;
        for (auto entry = fs::recursive_directory_iterator(scratch(), error); !error && entry != fs::end(entry);
             entry.increment(error)) {
            const fs::path inside = entry->path().lexically_relative(destination);
            if (inside.empty() || *inside.begin() == "..") {
                __builtin_trap();  // written beside the destination
            }
        }
        fs::remove_all(destination, error);
    }
    return 0;
}
