// PDF documents: the text read and prepared here, drawn by the PDF module (pdf_writer.cpp), which holds Pango, Cairo
// and fontconfig and is opened with the first PDF.

#include <functional>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/convert.hpp"
#include "platform/files.hpp"
#include "platform/markdown_blocks.hpp"
#include "platform/module.hpp"
#include "platform/pdf_module.hpp"

namespace orvanta::convert {

namespace fs = std::filesystem;

namespace {

const pdf_module::Functions& functions() {
    static const auto* const opened =
        static_cast<const pdf_module::Functions*>(modules::open(ORVANTA_PDF_MODULE, "orvanta_pdf_functions", "PDF"));
    return *opened;
}

// Draws into a PDF beside `path` and returns its path.
std::string write_pdf(const std::string& path, const std::function<void(const ContentSink&)>& draw) {
    const fs::path target = target_path(path, ".pdf");
    write_file_atomic(target, draw);
    return target.string();
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANTA_LEAK_CHECKED 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define ORVANTA_LEAK_CHECKED 1
#endif
#ifdef ORVANTA_LEAK_CHECKED
// Fontconfig's configuration and the caches cairo fills while finishing a PDF live as long as the process; the leak
// checker would report them at exit in every program that draws a PDF.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
    return "leak:libfontconfig.so\nleak:libcairo.so\n";
}
#endif

PdfFonts install_unicode_font(const std::vector<fs::path>& candidates) { return functions().install_fonts(candidates); }

std::string md_to_pdf(const std::string& path, const PdfFonts& fonts) {
    std::string markdown = files::read(path);
    if (!fonts.family) {
        markdown = latin1_only(markdown);
    }
    std::vector<Block> blocks;
    read_markdown(markdown, [&](const Block& block) { blocks.push_back(block); });
    const std::string families = fonts.family ? fonts.layout_families : "Sans";
    return write_pdf(path, [&](const ContentSink& sink) { functions().draw_markdown(sink, blocks, families); });
}

std::string txt_to_pdf(const std::string& path, const PdfFonts& fonts) {
    std::string text = printable(files::read(path));
    if (!fonts.family) {
        text = latin1_only(text);
    }
    const std::string families = fonts.family ? fonts.layout_families : "Courier";
    return write_pdf(path, [&](const ContentSink& sink) { functions().draw_text(sink, text, families); });
}

}  // namespace orvanta::convert
