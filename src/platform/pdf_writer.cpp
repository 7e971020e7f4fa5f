// The PDF module: documents drawn with Pango on a Cairo PDF surface. Pango shapes the text and falls back per
// character to any installed font that has the glyph (CJK, emoji), and Cairo embeds the fonts used. The PDF is
// streamed into the sink as pages are finished.

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/pdf_module.hpp"
#include "platform/xml_escape.hpp"

namespace orvanta::convert {

namespace fs = std::filesystem;

namespace {

// Page geometry in PDF points: A4 portrait, 10 mm margins, pages break 20 mm above the bottom edge.
constexpr double kMm = 72.0 / 25.4;
constexpr double kPageWidth = 210 * kMm;
constexpr double kPageHeight = 297 * kMm;
constexpr double kMargin = 10 * kMm;
constexpr double kBottom = kPageHeight - 20 * kMm;
constexpr double kTextWidth = kPageWidth - 2 * kMargin;
constexpr double kListIndent = 6 * kMm;

constexpr double kBodySize = 11;
constexpr double kCodeSize = 9.5;
constexpr double kPlainTextSize = 10;
constexpr double kPlainTextLine = 5 * kMm;

// Whether fontconfig already lists the file among the fonts of its configured directories.
bool known_to_fontconfig(const FcChar8* file) {
    FcPattern* pattern = FcPatternBuild(nullptr, FC_FILE, FcTypeString, file, nullptr);
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* found = FcFontList(nullptr, pattern, objects);
    const bool known = found != nullptr && found->nfont > 0;
    if (found != nullptr) {
        FcFontSetDestroy(found);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return known;
}

// The family a font file is known by to fontconfig, after making sure fontconfig knows the file (fonts outside its
// configured directories are added to the process's font set once). None when the file is no font.
std::optional<std::string> register_font_file(const fs::path& file) {
    const auto* name = reinterpret_cast<const FcChar8*>(file.c_str());
    int count = 0;
    FcPattern* pattern = FcFreeTypeQuery(name, 0, nullptr, &count);
    if (pattern == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> family;
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, FC_FAMILY, 0, &value) == FcResultMatch) {
        family = reinterpret_cast<const char*>(value);
    }
    FcPatternDestroy(pattern);
    if (!family) {
        return std::nullopt;
    }
    static std::mutex mutex;
    static std::set<fs::path> added;
    const std::lock_guard lock(mutex);
    if (!added.contains(file) && !known_to_fontconfig(name)) {
        if (FcConfigAppFontAddFile(nullptr, name) == FcFalse) {
            return std::nullopt;
        }
        added.insert(file);
    }
    return family;
}

// "Arial Unicode.ttf" gives "arialunicode".
std::string family_of(const fs::path& file) {
    std::string family;
    for (const char c : file.stem().string()) {
        if (c != ' ') {
            family += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return family;
}

// Pango markup of styled runs.
std::string markup(const Runs& runs) {
    std::string out;
    for (const Run& run : runs) {
        if (run.line_break) {
            out += '\n';
            continue;
        }
        std::string open;
        std::string close;
        const auto wrap = [&](std::string_view tag_open, std::string_view tag_close) {
            open += tag_open;
            close.insert(0, tag_close);
        };
        if (run.bold) {
            wrap("<b>", "</b>");
        }
        if (run.italic) {
            wrap("<i>", "</i>");
        }
        if (run.strike) {
            wrap("<s>", "</s>");
        }
        if (run.code) {
            wrap("<span background=\"#eeeeee\">", "</span>");
        }
        if (!run.link.empty()) {
            wrap("<span foreground=\"#1a4fa0\" underline=\"single\">", "</span>");
        }
        out += open + escape_xml(run.text) + close;
    }
    return out;
}

struct Deleter {
    void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
    void operator()(cairo_t* p) const { cairo_destroy(p); }
    void operator()(PangoFontMap* p) const { g_object_unref(p); }
    void operator()(PangoContext* p) const { g_object_unref(p); }
    void operator()(PangoLayout* p) const { g_object_unref(p); }
    void operator()(PangoFontDescription* p) const { pango_font_description_free(p); }
    void operator()(PangoLayoutIter* p) const { pango_layout_iter_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// One PDF being written: the pages, the position on the current page and the fonts.
class PdfDocument {
public:
    PdfDocument(const ContentSink& sink, std::string families) : sink_(sink), families_(std::move(families)) {
        surface_.reset(cairo_pdf_surface_create_for_stream(write, this, kPageWidth, kPageHeight));
        cr_.reset(cairo_create(surface_.get()));
        // A font map of our own sees the fonts registered just before and is released with the document.
        fonts_.reset(pango_cairo_font_map_new());
        context_.reset(pango_font_map_create_context(fonts_.get()));
        pango_cairo_update_context(cr_.get(), context_.get());
        pango_cairo_context_set_resolution(context_.get(), 72);  // font sizes in PDF points
    }

    // A layout `width` points wide, in the document's families at `size` points.
    Owned<PangoLayout> layout(double size, double width, bool bold = false) const {
        Owned<PangoLayout> layout(pango_layout_new(context_.get()));
        Owned<PangoFontDescription> font(pango_font_description_from_string(families_.c_str()));
        pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
        if (bold) {
            pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
        }
        pango_layout_set_font_description(layout.get(), font.get());
        pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        return layout;
    }

    // Draws the layout's lines at `x`, breaking the page between lines; each line takes `line_height` points
    // when given, else its own height.
    void draw(PangoLayout* layout, double x, std::optional<double> line_height = std::nullopt) {
        Owned<PangoLayoutIter> iter(pango_layout_get_iter(layout));
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(iter.get(), nullptr, &logical);
            const double natural = static_cast<double>(logical.height) / PANGO_SCALE;
            const double ascent =
                static_cast<double>(pango_layout_iter_get_baseline(iter.get()) - logical.y) / PANGO_SCALE;
            const double height = line_height.value_or(natural);
            make_room(height);
            cairo_move_to(cr_.get(), x + static_cast<double>(logical.x) / PANGO_SCALE,
                          y_ + ascent + (height - natural) / 2);
            pango_cairo_show_layout_line(cr_.get(), pango_layout_iter_get_line_readonly(iter.get()));
            y_ += height;
        } while (pango_layout_iter_next_line(iter.get()) != 0);
    }

    // Draws cells side by side as one unit, moved to the next page when it does not fit on this one.
    void draw_row(const std::vector<Owned<PangoLayout>>& cells, double cell_width) {
        double height = 0;
        for (const auto& cell : cells) {
            int width = 0;
            int cell_height = 0;
            pango_layout_get_size(cell.get(), &width, &cell_height);
            height = std::max(height, static_cast<double>(cell_height) / PANGO_SCALE);
        }
        make_room(height);
        for (std::size_t column = 0; column < cells.size(); ++column) {
            cairo_move_to(cr_.get(), kMargin + static_cast<double>(column) * cell_width, y_);
            pango_cairo_show_layout(cr_.get(), cells[column].get());
        }
        y_ += height;
    }

    void rule(double width = 0.5) {
        make_room(width);
        cairo_set_line_width(cr_.get(), width);
        cairo_move_to(cr_.get(), kMargin, y_);
        cairo_line_to(cr_.get(), kMargin + kTextWidth, y_);
        cairo_stroke(cr_.get());
    }

    void skip(double points) { y_ = std::min(y_ + points, kBottom); }

    void color(double gray) { cairo_set_source_rgb(cr_.get(), gray, gray, gray); }

    // Ends the last page and writes the rest of the file; throws when anything failed on the way.
    void finish() {
        cr_.reset();
        cairo_surface_finish(surface_.get());
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) {
            throw std::runtime_error(std::string("could not write the PDF: ") +
                                     cairo_status_to_string(cairo_surface_status(surface_.get())));
        }
    }

private:
    static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
        auto* self = static_cast<PdfDocument*>(closure);
        try {
            self->sink_(std::string_view(reinterpret_cast<const char*>(data), length));
            return CAIRO_STATUS_SUCCESS;
        } catch (...) {
            self->failure_ = std::current_exception();
            return CAIRO_STATUS_WRITE_ERROR;
        }
    }

    void make_room(double height) {
        if (y_ + height > kBottom && y_ > kMargin) {
            cairo_show_page(cr_.get());
            y_ = kMargin;
        }
    }

    const ContentSink& sink_;
    std::string families_;
    std::exception_ptr failure_;
    Owned<cairo_surface_t> surface_;
    Owned<cairo_t> cr_;
    Owned<PangoFontMap> fonts_;
    Owned<PangoContext> context_;
    double y_ = kMargin;
};

constexpr std::array<double, 6> kHeadingSizes{20, 16, 14, 12.5, 11.5, 11};

void draw_block(PdfDocument& pdf, const Block& block) {
    const double x = kMargin + kListIndent * block.indent;
    const double width = kTextWidth - kListIndent * block.indent;
    pdf.color(block.quoted ? 0.35 : 0);
    switch (block.kind) {
        case Block::Kind::heading: {
            const double size = kHeadingSizes.at(static_cast<std::size_t>(std::clamp(block.heading_level, 1, 6) - 1));
            pdf.skip(size * 0.5);
            const auto layout = pdf.layout(size, width, true);
            pango_layout_set_markup(layout.get(), markup(block.runs).c_str(), -1);
            pdf.draw(layout.get(), x);
            pdf.skip(3);
            break;
        }
        case Block::Kind::paragraph: {
            const auto layout = pdf.layout(kBodySize, width);
            const std::string marker = block.marker.empty() ? "" : escape_xml(block.marker) + " ";
            pango_layout_set_markup(layout.get(), (marker + markup(block.runs)).c_str(), -1);
            pdf.draw(layout.get(), x);
            pdf.skip(4);
            break;
        }
        case Block::Kind::code: {
            std::string text = markup(block.runs);
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            const auto layout = pdf.layout(kCodeSize, width - 4 * kMm);
            pango_layout_set_markup(layout.get(), text.c_str(), -1);
            pdf.draw(layout.get(), x + 4 * kMm);
            pdf.skip(4);
            break;
        }
        case Block::Kind::rule:
            pdf.skip(3);
            pdf.rule();
            pdf.skip(6);
            break;
        case Block::Kind::table_row: {
            if (block.cells.empty()) {
                break;
            }
            const double cell_width = kTextWidth / static_cast<double>(block.cells.size());
            std::vector<Owned<PangoLayout>> cells;
            for (const Runs& cell : block.cells) {
                cells.push_back(pdf.layout(kBodySize, cell_width - 2 * kMm, block.header_row));
                pango_layout_set_markup(cells.back().get(), markup(cell).c_str(), -1);
            }
            pdf.draw_row(cells, cell_width);
            if (block.header_row) {
                pdf.rule(0.8);
            }
            pdf.skip(2);
            break;
        }
    }
}

PdfFonts install_fonts(const std::vector<fs::path>& candidates) {
    PdfFonts fonts;
    std::set<std::string> registered;
    std::vector<std::string> layout_families;
    for (const fs::path& file : candidates) {
        std::error_code error;
        const std::string family = family_of(file);
        if (!fs::is_regular_file(file, error) || registered.contains(family)) {
            continue;
        }
        const std::optional<std::string> known_as = register_font_file(file);
        if (!known_as) {
            continue;
        }
        registered.insert(family);
        if (!fonts.family) {
            fonts.family = family;
        }
        if (std::find(layout_families.begin(), layout_families.end(), *known_as) == layout_families.end()) {
            layout_families.push_back(*known_as);
        }
    }
    for (const std::string& family : layout_families) {
        fonts.layout_families += (fonts.layout_families.empty() ? "" : ",") + family;
    }
    return fonts;
}

void draw_markdown(const ContentSink& sink, const std::vector<Block>& blocks, const std::string& families) {
    PdfDocument pdf(sink, families);
    for (const Block& block : blocks) {
        draw_block(pdf, block);
    }
    pdf.finish();
}

void draw_text(const ContentSink& sink, const std::string& text, const std::string& families) {
    PdfDocument pdf(sink, families);
    // One layout, refilled line by line: the whole text is never laid out at once.
    const auto layout = pdf.layout(kPlainTextSize, kTextWidth);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + start, end - start);
        pango_layout_set_text(layout.get(), line.data(), static_cast<int>(line.size()));
        pdf.draw(layout.get(), kMargin, kPlainTextLine);
        start = end + 1;
    }
    pdf.finish();
}

constexpr pdf_module::Functions kFunctions{install_fonts, draw_markdown, draw_text};

}  // namespace
}  // namespace orvanta::convert

extern "C" const void* orvanta_pdf_functions() { return &orvanta::convert::kFunctions; }
