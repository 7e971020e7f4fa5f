// The Markdown reader behind the PDF and Word writers: any text (made valid UTF-8 first, as reading a file
// guarantees). Whatever it reads must be fit for both writers: every run valid UTF-8 without control characters
// other than tab and line feed, and nesting within the depth the writers draw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/markdown_blocks.hpp"
#include "runtime/utf8.hpp"

namespace {

void check(const orvanta::convert::Runs& runs) {
    for (const orvanta::convert::Run& run : runs) {
        if (orvanta::invalid_utf8_offset(run.text)) {
            __builtin_trap();
        }
        for (const char c : run.text) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                __builtin_trap();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        orvanta::with_replacement_characters(std::string_view(reinterpret_cast<const char*>(data), size));
    orvanta::convert::read_markdown(text, [](const orvanta::convert::Block& block) {
        if (block.indent < 0 || block.indent > 8 || block.heading_level < 0 || block.heading_level > 6) {
            __builtin_trap();
        }
        check(block.runs);
        for (const orvanta::convert::Runs& cell : block.cells) {
            check(cell);
        }
    });
    return 0;
}
