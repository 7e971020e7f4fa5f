#pragma once
// The boundary between the PDF conversions (convert_pdf.cpp) and the module that draws them (pdf_writer.cpp). Pango,
// Cairo and fontconfig are about two dozen shared objects needed only to write a PDF; the module holding them is
// opened with the first one (see module.hpp).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/convert.hpp"
#include "platform/markdown_blocks.hpp"

namespace orvanta::convert::pdf_module {

struct Functions {
    // Registers the candidate font files and answers the fonts to use, as install_unicode_font.
    PdfFonts (*install_fonts)(const std::vector<std::filesystem::path>& candidates);
    // Draws a Markdown document's blocks, set in `families`, into `sink`. Throws what the sink throws, or
    // std::runtime_error when the PDF cannot be written.
    void (*draw_markdown)(const ContentSink& sink, const std::vector<Block>& blocks, const std::string& families);
    // Draws plain text, one line of the PDF per line of `text`, likewise.
    void (*draw_text)(const ContentSink& sink, const std::string& text, const std::string& families);
};

}  // namespace orvanta::convert::pdf_module

// The module's entry point: its `Functions`.
extern "C" const void* orvanta_pdf_functions();
