// Document conversion checked with real readers: pdftotext and pdfinfo read the PDFs, and the Word and Excel
// packages are unzipped and their XML parsed with libxml2.
#include "platform/convert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <zip.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "platform/files.hpp"
#include "support/file_text.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta::convert {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::HasSubstr;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// What `command` writes to its standard output.
std::string output_of(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    for (std::size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
        out.append(buffer, n);
    }
    return out;
}

std::string pdf_text(const std::string& pdf) { return output_of("pdftotext -enc UTF-8 '" + pdf + "' -"); }

int pdf_pages(const std::string& pdf) {
    const std::string info = output_of("pdfinfo '" + pdf + "'");
    const std::size_t at = info.find("Pages:");
    return at == std::string::npos ? 0 : std::stoi(info.substr(at + 6));
}

// One entry of a ZIP archive; throws when the archive or the entry is missing.
std::string zip_entry(const fs::path& archive_path, const std::string& name) {
    int error = 0;
    std::unique_ptr<zip_t, int (*)(zip_t*)> archive(zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error),
                                                    zip_close);
    if (!archive) {
        throw std::runtime_error("not a ZIP archive: " + archive_path.string());
    }
    zip_stat_t stat;
    if (zip_stat(archive.get(), name.c_str(), 0, &stat) != 0) {
        throw std::runtime_error("no entry " + name);
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen(archive.get(), name.c_str(), 0), zip_fclose);
    std::string content(stat.size, '\0');
    if (!file || zip_fread(file.get(), content.data(), content.size()) != static_cast<zip_int64_t>(stat.size)) {
        throw std::runtime_error("cannot read entry " + name);
    }
    return content;
}

// A parsed XML part and XPath queries over it with the Office namespaces bound to w, r, x and rel.
class Xml {
public:
    explicit Xml(const std::string& text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_HUGE),
               xmlFreeDoc) {
        if (!doc_) {
            throw std::runtime_error("not well-formed XML");
        }
    }

    // The string value of every node `xpath` selects.
    std::vector<std::string> texts(const std::string& xpath) const {
        std::vector<std::string> found;
        each(xpath, [&](xmlNodePtr node) {
            std::unique_ptr<xmlChar, void (*)(void*)> content(xmlNodeGetContent(node), xmlFree);
            found.emplace_back(content ? reinterpret_cast<const char*>(content.get()) : "");
        });
        return found;
    }

    std::size_t count(const std::string& xpath) const {
        std::size_t n = 0;
        each(xpath, [&](xmlNodePtr) { ++n; });
        return n;
    }

private:
    void each(const std::string& xpath, const std::function<void(xmlNodePtr)>& visit) const {
        std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContextPtr)> context(xmlXPathNewContext(doc_.get()),
                                                                               xmlXPathFreeContext);
        const std::pair<const char*, const char*> namespaces[] = {
            {"w", "http://schemas.openxmlformats.org/wordprocessingml/2006/main"},
            {"r", "http://schemas.openxmlformats.org/officeDocument/2006/relationships"},
            {"x", "http://schemas.openxmlformats.org/spreadsheetml/2006/main"},
            {"rel", "http://schemas.openxmlformats.org/package/2006/relationships"},
        };
        for (const auto& [prefix, uri] : namespaces) {
            xmlXPathRegisterNs(context.get(), reinterpret_cast<const xmlChar*>(prefix),
                               reinterpret_cast<const xmlChar*>(uri));
        }
        std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> result(
            xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context.get()), xmlXPathFreeObject);
        if (!result) {
            throw std::runtime_error("bad XPath " + xpath);
        }
        for (int i = 0; result->nodesetval != nullptr && i < result->nodesetval->nodeNr; ++i) {
            visit(result->nodesetval->nodeTab[i]);
        }
    }

    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc_;
};

// The text of a Word document's paragraphs, in order; a tab reads as "\t".
std::vector<std::string> paragraphs(const fs::path& docx) {
    const Xml document(zip_entry(docx, "word/document.xml"));
    std::vector<std::string> found;
    const std::size_t n = document.count("/w:document/w:body/w:p");
    for (std::size_t i = 1; i <= n; ++i) {
        std::string text;
        const std::string runs = "/w:document/w:body/w:p[" + std::to_string(i) + "]//w:r/*";
        // Text and tabs in document order: a tab element has no text of its own, and no text element is empty.
        const std::vector<std::string> parts = document.texts(runs + "[self::w:t or self::w:tab]");
        for (const std::string& part : parts) {
            text += part.empty() ? "\t" : part;
        }
        found.push_back(text);
    }
    return found;
}

// Every cell of the first worksheet, by reference ("A1"), as text.
std::map<std::string, std::string> cells(const fs::path& xlsx) {
    const Xml sheet(zip_entry(xlsx, "xl/worksheets/sheet1.xml"));
    const std::vector<std::string> refs = sheet.texts("//x:sheetData/x:row/x:c/@r");
    const std::vector<std::string> values = sheet.texts("//x:sheetData/x:row/x:c");
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        found[refs[i]] = values[i];
    }
    return found;
}

class Conversion : public ::testing::Test {
protected:
    std::string source(const std::string& name, std::string_view content) const {
        const fs::path path = dir.path() / name;
        testing::spit(path, content);
        return path.string();
    }

    testing::ScratchDir dir{"orvanta-convert"};
};

TEST(ConvertTargetPath, ReplacesOrAppendsTheExtension) {
    EXPECT_EQ(target_path("/home/u/report.md", ".pdf"), "/home/u/report.pdf");
    EXPECT_EQ(target_path("/home/u/v1.2/notes", ".pdf"), "/home/u/v1.2/notes.pdf");
    EXPECT_EQ(target_path("/home/u/archive.tar.csv", ".xlsx"), "/home/u/archive.tar.xlsx");
    EXPECT_EQ(target_path("/home/u/.plan", ".docx"), "/home/u/.plan.docx");
}

TEST(ConvertFind, KnowsTheFiveConversionsByName) {
    EXPECT_EQ(find("convert_md_to_pdf"), static_cast<Converter>(md_to_pdf));
    EXPECT_EQ(find("convert_csv_to_xlsx"), csv_to_xlsx);
    EXPECT_NE(find("convert_txt_to_docx"), nullptr);
    EXPECT_EQ(find("convert_md_to_xlsx"), nullptr);
    EXPECT_EQ(find("convert__to_pdf"), nullptr);
}

TEST(UnicodeFont, RegistersEachFamilyOnceAndSkipsWhatIsNoFont) {
    if (!fs::exists(kDejaVu)) {
        GTEST_SKIP() << "DejaVu Sans is not installed";
    }
    const testing::ScratchDir dir("orvanta-fonts");
    fs::create_directories(dir.path() / "second");
    fs::copy_file(kDejaVu, dir.path() / "second" / "DejaVuSans.ttf");
    testing::spit(dir.path() / "Broken Font.ttf", "not a font");
    const PdfFonts fonts =
        install_unicode_font({dir.path() / "missing" / "Arial Unicode.ttf", dir.path() / "Broken Font.ttf", kDejaVu,
                              dir.path() / "second" / "DejaVuSans.ttf"});
    EXPECT_EQ(fonts.family, "dejavusans");
    EXPECT_EQ(fonts.layout_families, "DejaVu Sans");

    EXPECT_EQ(install_unicode_font({}).family, std::nullopt);
    EXPECT_EQ(install_unicode_font().family, "dejavusans");  // this machine's first candidate
}

TEST_F(Conversion, MarkdownBecomesAPdfWithItsUnicodeText) {
    const std::string md = source("report.md",
                                  "# Quarterly report\n\n"
                                  "Sales **rose** by *twelve* percent. 你好世界 😀\n\n"
                                  "- first point\n- second point\n  1. nested step\n\n"
                                  "| Region | Total |\n|---|---|\n| North | 1200 |\n\n"
                                  "```\nint main() { return 0; }\n```\n\n"
                                  "> quoted wisdom\n\n---\n\n[a link](https://example.org) and `inline code`\n");
    const std::string pdf = md_to_pdf(md);
    EXPECT_EQ(pdf, (dir.path() / "report.pdf").string());
    const std::string text = pdf_text(pdf);
    for (const char* expected :
         {"Quarterly report", "Sales rose by twelve percent.", "你好世界", "first point", "nested step", "Region",
          "1200", "int main() { return 0; }", "quoted wisdom", "a link and inline code"}) {
        EXPECT_THAT(text, HasSubstr(expected));
    }
    EXPECT_THAT(output_of("pdfinfo '" + pdf + "'"), HasSubstr("595.276 x 841.89 pts (A4)"));
    // The Chinese came from a CJK font found by fallback, and the emoji from the color emoji font, as an image.
    EXPECT_THAT(output_of("pdffonts '" + pdf + "'"), HasSubstr("NotoSansCJK"));
    EXPECT_THAT(output_of("pdfimages -list '" + pdf + "'"), HasSubstr(" image "));
}

TEST_F(Conversion, PlainTextIsSetVerbatimAndBreaksPages) {
    std::string content = "    indented <b>not markup</b> & 日本語\n\n";
    for (int i = 1; i <= 120; ++i) {
        content += "line " + std::to_string(i) + "\n";
    }
    const std::string pdf = txt_to_pdf(source("log.txt", content));
    const std::string text = pdf_text(pdf);
    EXPECT_THAT(text, HasSubstr("indented <b>not markup</b> & 日本語"));
    EXPECT_THAT(text, HasSubstr("line 120"));
    EXPECT_EQ(pdf_pages(pdf), 3);  // 122 lines of 5 mm on pages that hold 53
}

TEST_F(Conversion, WithoutAUnicodeFontCharactersBeyondLatin1BecomeQuestionMarks) {
    const PdfFonts none = install_unicode_font({});
    EXPECT_THAT(pdf_text(md_to_pdf(source("cn.md", "Café 中文 text\n"), none)), HasSubstr("Café ?? text"));
    EXPECT_THAT(pdf_text(txt_to_pdf(source("cn.txt", "Café 中文 text\n"), none)), HasSubstr("Café ?? text"));
}

TEST_F(Conversion, AnExistingDocumentIsReplaced) {
    testing::spit(dir.path() / "notes.docx", "old");
    const std::string docx = txt_to_docx(source("notes.txt", "new"));
    EXPECT_EQ(paragraphs(docx), std::vector<std::string>{"new"});
}

TEST_F(Conversion, MarkdownBecomesAWordPackageWithWordFormatting) {
    const std::string docx = md_to_docx(source("memo.md",
                                               "# Title\n\nSome **bold** and *italic* text with 5 < 6 & \"quotes\".\n\n"
                                               "- item one\n- item two\n\n"
                                               "| A | B |\n|---|---|\n| 1 | 2 |\n\n"
                                               "```\ncode line 1\ncode line 2\n```\n\n"
                                               "[site](https://example.org/?a=1&b=2) [script](javascript:alert(1))\n"));
    EXPECT_EQ(docx, (dir.path() / "memo.docx").string());
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/styles.xml"}) {
        EXPECT_NO_THROW(Xml{zip_entry(docx, part)}) << part;
    }
    const Xml document(zip_entry(docx, "word/document.xml"));
    EXPECT_EQ(document.texts("//w:p[w:pPr/w:pStyle/@w:val='Heading1']"), std::vector<std::string>{"Title"});
    EXPECT_EQ(document.texts("//w:r[w:rPr/w:b]/w:t"), (std::vector<std::string>{"bold", "A", "B"}));
    EXPECT_EQ(document.texts("//w:r[w:rPr/w:i]/w:t"), std::vector<std::string>{"italic"});
    EXPECT_THAT(document.texts("/w:document/w:body/w:p"),
                ::testing::IsSupersetOf({"Some bold and italic text with 5 < 6 & \"quotes\".", "\u2022 item one",
                                         "\u2022 item two", "code line 1code line 2"}));
    EXPECT_EQ(document.count("//w:p[w:pPr/w:pStyle/@w:val='Code']//w:br"), 1u);
    EXPECT_EQ(document.texts("//w:tbl//w:tc"), (std::vector<std::string>{"A", "B", "1", "2"}));
    // Only the web link became a hyperlink, and its target is in the document's relationships.
    EXPECT_EQ(document.texts("//w:hyperlink"), std::vector<std::string>{"site"});
    const std::string id = document.texts("//w:hyperlink/@r:id").at(0);
    const Xml relationships(zip_entry(docx, "word/_rels/document.xml.rels"));
    EXPECT_EQ(relationships.texts("//rel:Relationship[@Id='" + id + "']/@Target"),
              std::vector<std::string>{"https://example.org/?a=1&b=2"});
    EXPECT_THAT(output_of("unzip -tq '" + docx + "'"), HasSubstr("No errors detected"));
}

TEST_F(Conversion, PlainTextBecomesOneParagraphPerLine) {
    const std::string docx = txt_to_docx(source("lines.txt", "first\n\n  second\tcolumn\r\nthird <&>\n"));
    EXPECT_EQ(paragraphs(docx), (std::vector<std::string>{"first", "", "  second\tcolumn", "third <&>"}));
}

TEST_F(Conversion, CsvBecomesAWorkbookOfTextCells) {
    const std::string xlsx = csv_to_xlsx(source("table.csv",
                                                "name,note\n"
                                                "\"Smith, J\",\"said \"\"hi\"\"\"\n"
                                                "\"multi\nline\",0042\n"
                                                "ragged\n"
                                                "\n"
                                                "a,b,c,d\n"
                                                "x\"y,\"open"));
    EXPECT_EQ(xlsx, (dir.path() / "table.xlsx").string());
    const std::map<std::string, std::string> expected{
        {"A1", "name"}, {"B1", "note"},   {"A2", "Smith, J"}, {"B2", "said \"hi\""}, {"A3", "multi\nline"},
        {"B3", "0042"}, {"A4", "ragged"}, {"A6", "a"},        {"B6", "b"},           {"C6", "c"},
        {"D6", "d"},    {"A7", "x\"y"},   {"B7", "open"}};
    EXPECT_EQ(cells(xlsx), expected);
    // Every cell is text, so "0042" keeps its zeros.
    const Xml sheet(zip_entry(xlsx, "xl/worksheets/sheet1.xml"));
    EXPECT_EQ(sheet.count("//x:c[not(@t='inlineStr' or @t='s' or @t='str')]"), 0u);
}

TEST_F(Conversion, ALongCsvIsConvertedWhole) {
    std::string csv;
    for (int row = 1; row <= 100'000; ++row) {
        for (int column = 1; column <= 10; ++column) {
            csv += "r" + std::to_string(row) + "c" + std::to_string(column) + (column < 10 ? "," : "\n");
        }
    }
    const std::string xlsx = csv_to_xlsx(source("big.csv", csv));
    // Scanned rather than parsed: a DOM of a million cells takes long under the sanitizers, and the small workbooks
    // above are parsed whole.
    const std::string sheet = zip_entry(xlsx, "xl/worksheets/sheet1.xml");
    std::size_t rows = 0;
    for (std::size_t at = sheet.find("<row "); at != std::string::npos; at = sheet.find("<row ", at + 1)) {
        ++rows;
    }
    EXPECT_EQ(rows, 100'000u);
    const std::size_t last = sheet.rfind("<c r=\"");
    ASSERT_NE(last, std::string::npos);
    const std::size_t end = sheet.find("</c>", last);
    EXPECT_EQ(Xml(sheet.substr(last, end + 4 - last)).texts("/*"), std::vector<std::string>{"r100000c10"});
    EXPECT_EQ(sheet.substr(last, 14), "<c r=\"J100000\"");
}

TEST_F(Conversion, ACellLongerThanAWorkbookHoldsFailsClearly) {
    const std::string csv = source("wide.csv", "ok\n" + std::string(40'000, 'x') + "\n");
    EXPECT_THAT([&] { csv_to_xlsx(csv); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    "row 2, column 1 holds more than the 32767 characters a workbook cell can hold"));
    EXPECT_FALSE(fs::exists(dir.path() / "wide.xlsx"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no leftovers
}

// ---- Every converter on awkward input ----

struct AwkwardInput {
    std::string name;
    std::string file;  // the source's name in the scratch directory; "missing.md" is never written and
                       // "relative.md" is passed as it is
    std::string content;
    std::string failure;  // expected in the message, or empty when the conversion succeeds
};

const std::vector<std::pair<std::string, Converter>> kConverters{
    {"md_to_pdf", static_cast<Converter>(md_to_pdf)},
    {"txt_to_pdf", static_cast<Converter>(txt_to_pdf)},
    {"md_to_docx", md_to_docx},
    {"txt_to_docx", txt_to_docx},
    {"csv_to_xlsx", csv_to_xlsx},
};

// Checks the document with the reader of its kind.
void expect_readable(const std::string& document) {
    const std::string extension = fs::path(document).extension().string();
    if (extension == ".pdf") {
        EXPECT_GE(pdf_pages(document), 1) << document;
    } else if (extension == ".docx") {
        EXPECT_NO_THROW(Xml{zip_entry(document, "word/document.xml")}) << document;
    } else {
        EXPECT_NO_THROW(Xml{zip_entry(document, "xl/worksheets/sheet1.xml")}) << document;
    }
}

class AwkwardInputs : public Conversion, public ::testing::WithParamInterface<AwkwardInput> {};

TEST_P(AwkwardInputs, EveryConverterCopesOrFailsWithAMessage) {
    const AwkwardInput& input = GetParam();
    std::string path = input.file;
    if (input.file == "missing.md") {
        path = (dir.path() / input.file).string();
    } else if (input.file != "relative.md") {
        path = source(input.file, input.content);
    }
    for (const auto& [name, converter] : kConverters) {
        SCOPED_TRACE(name);
        if (input.failure.empty()) {
            expect_readable(converter(path));
        } else {
            const auto conversion = [&, convert_file = converter] { convert_file(path); };
            EXPECT_THAT(conversion, ::testing::ThrowsMessage<std::exception>(HasSubstr(input.failure)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AwkwardInputs,
    ::testing::Values(AwkwardInput{"EmptyFile", "empty.md", "", ""},
                      AwkwardInput{"MalformedMarkdown", "broken.md",
                                   "# *unclosed **bold\n\n```\nfence never closed\n<div><span>raw html\n\n"
                                   "| a | b |\n|---|\n| 1 | 2 | 3 |\n\n&#xFFFFFFFF; &bogus; [link](\n"
                                   "- - - - deeply\n        - nested\n\n" +
                                       std::string(200, '>') + " deep quote\n",
                                   ""},
                      AwkwardInput{"ControlCharacters", "controls.md", "nul \0 bell \a esc \x1b end\n"s, ""},
                      AwkwardInput{"BinaryInput", "binary.md", "\x89PNG\r\n\x1a\n\xff\x00\x01"s,
                                   "codec can't decode byte"},
                      AwkwardInput{"MissingFile", "missing.md", "", "No such file or directory"},
                      AwkwardInput{"RelativePath", "relative.md", "x", "path must be absolute, got 'relative.md'"}),
    [](const ::testing::TestParamInfo<AwkwardInput>& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta::convert
