// Word documents: WordprocessingML written here and packed into an Office Open XML package (a ZIP) with libzip.
// The package holds the content types, the package relationships, the document, its styles and the document's
// relationships (styles and hyperlinks).

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/convert.hpp"
#include "platform/files.hpp"
#include "platform/markdown_blocks.hpp"
#include "platform/xml_escape.hpp"

namespace orvanta::convert {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

constexpr std::string_view kContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

constexpr std::string_view kPackageRelationships =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

std::string heading_style(int level, int half_points) {
    return fmt::format(
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading{0}\"><w:name w:val=\"heading {0}\"/>"
        "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/>"
        "<w:pPr><w:keepNext/><w:spacing w:before=\"240\" w:after=\"80\"/><w:outlineLvl w:val=\"{1}\"/></w:pPr>"
        "<w:rPr><w:b/><w:sz w:val=\"{2}\"/></w:rPr></w:style>",
        level, level - 1, half_points);
}

std::string styles() {
    std::string xml(kXmlDeclaration);
    xml +=
        "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" "
        "w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/></w:rPr></w:rPrDefault>"
        "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\"/></w:pPr></w:pPrDefault></w:docDefaults>"
        "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
        "</w:style>";
    constexpr std::array<int, 6> kSizes{40, 32, 28, 24, 22, 22};
    for (int level = 1; level <= 6; ++level) {
        xml += heading_style(level, kSizes.at(static_cast<std::size_t>(level - 1)));
    }
    xml +=
        "<w:style w:type=\"paragraph\" w:styleId=\"Code\"><w:name w:val=\"Code\"/><w:basedOn w:val=\"Normal\"/>"
        "<w:pPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/><w:spacing w:after=\"120\"/></w:pPr>"
        "<w:rPr><w:rFonts w:ascii=\"Courier New\" w:hAnsi=\"Courier New\" w:cs=\"Courier New\"/>"
        "<w:sz w:val=\"20\"/></w:rPr></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/><w:basedOn w:val=\"Normal\"/>"
        "<w:rPr><w:i/><w:color w:val=\"595959\"/></w:rPr></w:style>"
        "<w:style w:type=\"character\" w:styleId=\"CodeChar\"><w:name w:val=\"Code Char\"/>"
        "<w:rPr><w:rFonts w:ascii=\"Courier New\" w:hAnsi=\"Courier New\" w:cs=\"Courier New\"/></w:rPr></w:style>"
        "<w:style w:type=\"character\" w:styleId=\"Hyperlink\"><w:name w:val=\"Hyperlink\"/>"
        "<w:rPr><w:color w:val=\"0563C1\"/><w:u w:val=\"single\"/></w:rPr></w:style>"
        "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/><w:tblPr><w:tblBorders>"
        "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "</w:tblBorders></w:tblPr></w:style>"
        "</w:styles>";
    return xml;
}

// Only links a reader can follow safely become hyperlinks; any other target stays plain text.
bool followable(std::string_view link) {
    return link.starts_with("http://") || link.starts_with("https://") || link.starts_with("mailto:");
}

// The WordprocessingML of a document being written, with the hyperlink targets it refers to.
class DocumentXml {
public:
    DocumentXml() {
        body_ = kXmlDeclaration;
        body_ +=
            "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";
    }

    // One paragraph of plain text (a line of a text file).
    void plain_paragraph(std::string_view text) {
        body_ += "<w:p>";
        run(Run{.text = std::string(text)});
        body_ += "</w:p>";
        needs_last_paragraph_ = false;
    }

    void block(const Block& block) {
        if (block.kind == Block::Kind::table_row) {
            table_row(block);
            return;
        }
        end_table();
        body_ += "<w:p><w:pPr>";
        switch (block.kind) {
            case Block::Kind::heading:
                body_ += fmt::format("<w:pStyle w:val=\"Heading{}\"/>", std::clamp(block.heading_level, 1, 6));
                break;
            case Block::Kind::code:
                body_ += "<w:pStyle w:val=\"Code\"/>";
                break;
            case Block::Kind::rule:
                body_ += "<w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" w:color=\"auto\"/></w:pBdr>";
                break;
            default:
                if (block.quoted) {
                    body_ += "<w:pStyle w:val=\"Quote\"/>";
                }
        }
        if (block.indent > 0) {
            body_ += fmt::format("<w:ind w:left=\"{}\"/>", 360 * block.indent);
        }
        body_ += "</w:pPr>";
        if (!block.marker.empty()) {
            run(Run{.text = block.marker + " "});
        }
        runs(block.runs, block.kind == Block::Kind::code);
        body_ += "</w:p>";
        needs_last_paragraph_ = false;
    }

    // The finished document.xml. The body ends with a paragraph, as Word expects: an empty one when there is
    // no text or the last block is a table.
    std::string finish() {
        end_table();
        if (needs_last_paragraph_) {
            body_ += "<w:p/>";
        }
        body_ +=
            "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1417\" w:right=\"1417\" "
            "w:bottom=\"1134\" w:left=\"1417\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>"
            "</w:body></w:document>";
        return std::move(body_);
    }

    // The document's relationships: its styles and every hyperlink target.
    std::string relationships() const {
        std::string xml(kXmlDeclaration);
        xml +=
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
            "Target=\"styles.xml\"/>";
        for (std::size_t i = 0; i < links_.size(); ++i) {
            xml += fmt::format(
                "<Relationship Id=\"rId{}\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
                "Target=\"{}\" TargetMode=\"External\"/>",
                i + 2, escape_xml(links_[i]));
        }
        xml += "</Relationships>";
        return xml;
    }

private:
    void runs(const Runs& runs, bool verbatim = false) {
        for (const Run& each : runs) {
            if (!each.link.empty() && followable(each.link)) {
                links_.push_back(each.link);
                body_ += fmt::format("<w:hyperlink r:id=\"rId{}\">", links_.size() + 1);
                run(each, verbatim);
                body_ += "</w:hyperlink>";
            } else {
                run(each, verbatim);
            }
        }
    }

    void run(const Run& run, bool verbatim = false) {
        body_ += "<w:r>";
        if (run.code || !run.link.empty() || run.bold || run.italic || run.strike) {
            body_ += "<w:rPr>";
            if (run.code) {
                body_ += "<w:rStyle w:val=\"CodeChar\"/>";
            } else if (!run.link.empty()) {
                body_ += "<w:rStyle w:val=\"Hyperlink\"/>";
            }
            body_ += run.bold ? "<w:b/>" : "";
            body_ += run.italic ? "<w:i/>" : "";
            body_ += run.strike ? "<w:strike/>" : "";
            body_ += "</w:rPr>";
        }
        if (run.line_break) {
            body_ += "<w:br/>";
        }
        text(verbatim ? trimmed_end(run.text) : run.text);
        body_ += "</w:r>";
    }

    // The run's text; tabs and line feeds become their own elements.
    void text(std::string_view text) {
        std::size_t start = 0;
        for (std::size_t at = 0; at <= text.size(); ++at) {
            if (at < text.size() && text[at] != '\t' && text[at] != '\n') {
                continue;
            }
            if (at > start) {
                body_ += "<w:t xml:space=\"preserve\">" + escape_xml(text.substr(start, at - start)) + "</w:t>";
            }
            if (at < text.size()) {
                body_ += text[at] == '\t' ? "<w:tab/>" : "<w:br/>";
            }
            start = at + 1;
        }
    }

    static std::string_view trimmed_end(std::string_view text) {
        while (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        return text;
    }

    void table_row(const Block& row) {
        if (columns_ == 0) {
            columns_ = std::max<std::size_t>(row.cells.size(), 1);
            body_ +=
                "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/></w:tblPr>"
                "<w:tblGrid>";
            for (std::size_t i = 0; i < columns_; ++i) {
                body_ += "<w:gridCol/>";
            }
            body_ += "</w:tblGrid>";
        }
        body_ += row.header_row ? "<w:tr><w:trPr><w:tblHeader/></w:trPr>" : "<w:tr>";
        for (std::size_t i = 0; i < columns_; ++i) {
            body_ += "<w:tc><w:tcPr><w:tcW w:w=\"0\" w:type=\"auto\"/></w:tcPr><w:p>";
            if (i < row.cells.size()) {
                Runs cell = row.cells[i];
                for (Run& each : cell) {
                    each.bold = each.bold || row.header_row;
                }
                runs(cell);
            }
            body_ += "</w:p></w:tc>";
        }
        body_ += "</w:tr>";
    }

    void end_table() {
        if (columns_ != 0) {
            body_ += "</w:tbl>";
            columns_ = 0;
            needs_last_paragraph_ = true;
        }
    }

    std::string body_;
    std::vector<std::string> links_;
    std::size_t columns_ = 0;  // the open table's columns, 0 outside a table
    bool needs_last_paragraph_ = true;
};

struct ZipDeleter {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// The bytes of a ZIP archive holding `entries` (name, content) in order.
std::string package(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, ZipDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    const auto fail = [&](std::string_view what, const char* reason) -> std::runtime_error {
        return std::runtime_error(fmt::format("could not {} the Word document: {}", what, reason));
    };
    if (!buffer) {
        throw fail("create", zip_error_strerror(&error));
    }
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw fail("create", zip_error_strerror(&error));
    }
    zip_source_keep(buffer.get());  // the archive's close must not free the buffer we read afterwards
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            const std::string reason = zip_strerror(archive);
            zip_discard(archive);
            throw fail("pack", reason.c_str());
        }
    }
    if (zip_close(archive) < 0) {
        const std::string reason = zip_strerror(archive);
        zip_discard(archive);
        throw fail("pack", reason.c_str());
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(buffer.get(), &stat) < 0 || zip_source_open(buffer.get()) < 0) {
        throw fail("read", zip_error_strerror(zip_source_error(buffer.get())));
    }
    std::string bytes(stat.size, '\0');
    const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
    zip_source_close(buffer.get());
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
        throw fail("read", "short read");
    }
    return bytes;
}

std::string write_docx(const std::string& path, DocumentXml& document) {
    std::string document_xml = document.finish();
    const fs::path target = target_path(path, ".docx");
    write_file_atomic(target, package({
                                  {"[Content_Types].xml", std::string(kXmlDeclaration) + std::string(kContentTypes)},
                                  {"_rels/.rels", std::string(kXmlDeclaration) + std::string(kPackageRelationships)},
                                  {"word/document.xml", std::move(document_xml)},
                                  {"word/styles.xml", styles()},
                                  {"word/_rels/document.xml.rels", document.relationships()},
                              }));
    return target.string();
}

}  // namespace

std::string md_to_docx(const std::string& path) {
    const std::string markdown = files::read(path);
    DocumentXml document;
    read_markdown(markdown, [&](const Block& block) { document.block(block); });
    return write_docx(path, document);
}

std::string txt_to_docx(const std::string& path) {
    const std::string text = printable(files::read(path));
    DocumentXml document;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        document.plain_paragraph(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    return write_docx(path, document);
}

}  // namespace orvanta::convert
