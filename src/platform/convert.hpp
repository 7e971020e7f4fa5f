#pragma once
// Document conversion of a persona's own files: Markdown and plain text into PDF and Word documents, CSV into Excel
// workbooks. Each conversion reads the source with files::read (so the path must be absolute and the text must
// decode), writes the new document next to it under the same name with the extension replaced (appended when the
// name has none), replacing any file of that name atomically, and returns the new path. Failures raise with a
// sentence the persona can act on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::convert {

// One conversion: the source's absolute path in, the new document's path out.
using Converter = std::string (*)(const std::string& path);

std::string md_to_pdf(const std::string& path);
std::string txt_to_pdf(const std::string& path);
std::string md_to_docx(const std::string& path);
std::string txt_to_docx(const std::string& path);
std::string csv_to_xlsx(const std::string& path);

// The converter called `name` ("convert_md_to_pdf"), or null when there is no such conversion.
Converter find(std::string_view name);

// Where a converted document goes: `source` with its extension replaced by `extension` (".pdf").
std::filesystem::path target_path(const std::filesystem::path& source, std::string_view extension);

// ---- PDF fonts ----

// The candidate font files of the running platform, in the order they are tried.
const std::vector<std::filesystem::path>& unicode_font_candidates();

// The fonts a PDF document is set in.
struct PdfFonts {
    // The family name of the document font, from its file name ("DejaVuSans.ttf" gives "dejavusans"), or none when
    // no candidate could be registered.
    std::optional<std::string> family;
    // The font families the layout asks for, first the document font then its fallbacks ("DejaVu Sans,Noto Sans").
    std::string layout_families;
};

// Registers every candidate file that exists (once per family) and returns the fonts to use. A file that cannot be
// registered is skipped.
PdfFonts install_unicode_font(const std::vector<std::filesystem::path>& candidates = unicode_font_candidates());

// The PDF conversions with the fonts given; without a family the text is restricted to Latin-1 and set in the
// built-in fonts.
std::string md_to_pdf(const std::string& path, const PdfFonts& fonts);
std::string txt_to_pdf(const std::string& path, const PdfFonts& fonts);

}  // namespace orvanta::convert
