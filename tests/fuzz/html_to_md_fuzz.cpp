// The HTML reader behind fetching web pages: any bytes a site may serve. Whatever it reads comes out as valid UTF-8
// without NUL bytes, trimmed, with no line ending in a space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/html_to_md.hpp"
#include "runtime/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string markdown = orvanta::html_to_md(std::string_view(reinterpret_cast<const char*>(data), size));
    if (orvanta::invalid_utf8_offset(markdown) || markdown.find('\0') != std::string::npos) {
        __builtin_trap();
    }
    if (!markdown.empty() && (markdown.front() == ' ' || markdown.front() == '\n' || markdown.back() == ' ' ||
                              markdown.back() == '\n' || markdown.find(" \n") != std::string::npos)) {
        __builtin_trap();
    }
    return 0;
}
