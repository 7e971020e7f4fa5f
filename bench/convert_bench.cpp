// Document conversion at size: a Markdown document of about 50 PDF pages to PDF, and a CSV of 100,000 rows by 10
// columns to an Excel workbook. Prints the time of each conversion, the pages of the PDF and the peak memory beyond
// what the process held before, measured as the growth of the resident set's high-water mark. Goals: the PDF under
// 1 s and the workbook under 2 s, with memory bounded because both stream their output.

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/convert.hpp"
#include "platform/files.hpp"
#include "proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvanta;
using Clock = std::chrono::steady_clock;

// The CPU time this process has used, in seconds: on a busy machine it tells the work from the wait.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts the high-water mark again from the current resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A report of `sections` sections, each a heading, three paragraphs, a list, a small table and a code block: about
// two and a half sections to a PDF page.
std::string report(int sections) {
    std::string md = "# Annual report\n\n";
    for (int s = 1; s <= sections; ++s) {
        md += "## Section " + std::to_string(s) + "\n\n";
        for (int p = 0; p < 3; ++p) {
            md +=
                "This paragraph talks about **results**, *plans* and `numbers` of section " + std::to_string(s) +
                ", with a little text in other scripts: caf\u00e9, \u65e5\u672c\u8a9e, \u0645\u0631\u062d\u0628\u0627. "
                "It goes on long enough to wrap over several lines of the page, as prose does in a report that "
                "somebody actually wrote for a person to read.\n\n";
        }
        md += "- first point\n- second point with [a link](https://example.org)\n- third point\n\n";
        md += "| Quarter | Revenue | Cost |\n|---|---|---|\n| Q1 | 100 | 80 |\n| Q2 | 120 | 90 |\n\n";
        md += "```\nfor (int i = 0; i < n; ++i) {\n    total += value[i];\n}\n```\n\n";
    }
    return md;
}

std::string csv(int rows, int columns) {
    std::string text;
    for (int row = 1; row <= rows; ++row) {
        for (int column = 1; column <= columns; ++column) {
            text += "\"value " + std::to_string(row) + "," + std::to_string(column) + "\"";
            text += column < columns ? "," : "\n";
        }
    }
    return text;
}

int pdf_pages(const std::string& pdf) {
    const std::string command = "pdfinfo '" + pdf + "' 2>/dev/null | sed -n 's/^Pages: *//p'";
    FILE* pipe = popen(command.c_str(), "r");
    int pages = 0;
    if (pipe != nullptr) {
        if (std::fscanf(pipe, "%d", &pages) != 1) {
            pages = 0;
        }
        pclose(pipe);
    }
    return pages;
}

void measure(const char* name, const std::function<std::string()>& convert) {
    malloc_trim(0);  // memory freed earlier (the generated inputs) must not hide what the conversion takes
    reset_peak();
    const double before = bench::status_mib("VmRSS");
    const Clock::time_point start = Clock::now();
    const double cpu_start = cpu_seconds();
    const std::string output = convert();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    const double peak_mb = bench::status_mib("VmHWM") - before;
    std::printf("%s: %.3f s (%.3f s of CPU), peak +%.1f MB, output %.1f MB\n", name, took, cpu, peak_mb,
                static_cast<double>(fs::file_size(output)) / (1 << 20));
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / "orvanta-convert-bench";
    fs::create_directories(dir);
    const std::string md = (dir / "report.md").string();
    const std::string table = (dir / "table.csv").string();
    files::write_bytes(md, report(125));  // about 50 pages
    files::write_bytes(table, csv(100'000, 10));

    // The first conversion loads the font configuration; the figures are those of a warm process.
    convert::md_to_pdf(md);
    measure("markdown to PDF", [&] { return convert::md_to_pdf(md); });
    std::printf("  pages: %d\n", pdf_pages((dir / "report.pdf").string()));
    measure("markdown to Word", [&] { return convert::md_to_docx(md); });
    measure("CSV 100,000 x 10 to Excel", [&] { return convert::csv_to_xlsx(table); });
    std::printf("  CSV: %.1f MB\n", static_cast<double>(fs::file_size(table)) / (1 << 20));
    fs::remove_all(dir);
}
