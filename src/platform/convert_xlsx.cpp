// Excel workbooks written with libxlsxwriter in its constant-memory mode: each row goes to disk as soon as the next
// one starts, and the CSV is read one record at a time, so a long CSV never lives in memory as cells.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/convert.hpp"
#include "platform/files.hpp"
#include "platform/markdown_blocks.hpp"

namespace orvanta::convert {

namespace fs = std::filesystem;

namespace {

constexpr int kCellCharacters = 32767;  // the most a workbook cell holds

// Records of CSV text one at a time: comma-separated, double-quote quoting with doubled quotes inside, line feeds
// inside quotes kept. Lenient like the common readers: a quote inside an unquoted field is literal, text after a
// closing quote joins the field, and an unterminated quote runs to the end of the text.
class CsvRecords {
public:
    explicit CsvRecords(std::string_view text) : text_(text) {}

    // The next record into `fields`; false at the end of the text. An empty line is a record without fields.
    bool next(std::vector<std::string>& fields) {
        fields.clear();
        if (at_ >= text_.size()) {
            return false;
        }
        if (text_[at_] == '\n') {
            ++at_;
            return true;
        }
        std::string field;
        enum class State { start, unquoted, quoted, quote_in_quoted } state = State::start;
        for (; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            switch (state) {
                case State::start:
                case State::unquoted:
                    if (c == '"' && state == State::start) {
                        state = State::quoted;
                    } else if (c == ',' || c == '\n') {
                        fields.push_back(std::move(field));
                        field.clear();
                        state = State::start;
                    } else {
                        field += c;
                        state = State::unquoted;
                    }
                    break;
                case State::quoted:
                    if (c == '"') {
                        state = State::quote_in_quoted;
                    } else {
                        field += c;
                    }
                    break;
                case State::quote_in_quoted:
                    if (c == '"') {
                        field += c;
                        state = State::quoted;
                    } else if (c == ',' || c == '\n') {
                        fields.push_back(std::move(field));
                        field.clear();
                        state = State::start;
                    } else {
                        field += c;
                        state = State::unquoted;
                    }
                    break;
            }
            if (c == '\n' && state == State::start) {
                ++at_;
                return true;
            }
        }
        fields.push_back(std::move(field));
        return true;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// A temporary file beside `target`, removed unless released.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& target) {
        std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            const std::error_code code(errno, std::generic_category());
            throw files::FileError(code.message() + ": '" + target.string() + "'", target, code);
        }
        fchmod(fd, 0644);  // as readable as the other documents, not owner-only like a temporary file
        close(fd);
        path_ = name;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct WorkbookDeleter {
    void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};

[[noreturn]] void fail_write(lxw_error error) {
    throw std::runtime_error(fmt::format("could not write the workbook: {}", lxw_strerror(error)));
}

}  // namespace

std::string csv_to_xlsx(const std::string& path) {
    const std::string text = files::read(path);
    const fs::path target = target_path(path, ".xlsx");
    // The writer opens the file by name itself: it writes a temporary file that replaces the target when complete.
    const TemporaryFile staged(target);
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    std::unique_ptr<lxw_workbook, WorkbookDeleter> workbook(workbook_new_opt(staged.path().c_str(), &options));
    lxw_worksheet* sheet = workbook ? workbook_add_worksheet(workbook.get(), nullptr) : nullptr;
    if (sheet == nullptr) {
        throw std::runtime_error("could not start the workbook");
    }
    CsvRecords records(text);
    std::vector<std::string> fields;
    for (lxw_row_t row = 0; records.next(fields); ++row) {
        if (row >= LXW_ROW_MAX) {
            throw std::runtime_error(
                fmt::format("the CSV has more than the {} rows a worksheet can hold", LXW_ROW_MAX));
        }
        if (fields.size() > LXW_COL_MAX) {
            throw std::runtime_error(
                fmt::format("row {} has more than the {} columns a worksheet can hold", row + 1, LXW_COL_MAX));
        }
        for (std::size_t column = 0; column < fields.size(); ++column) {
            if (fields[column].empty()) {
                continue;
            }
            const std::string cell = printable(fields[column]);
            const lxw_error error =
                worksheet_write_string(sheet, row, static_cast<lxw_col_t>(column), cell.c_str(), nullptr);
            if (error == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) {
                throw std::runtime_error(
                    fmt::format("row {}, column {} holds more than the {} characters a workbook cell can hold", row + 1,
                                column + 1, kCellCharacters));
            }
            if (error != LXW_NO_ERROR) {
                fail_write(error);
            }
        }
    }
    const lxw_error closed = workbook_close(workbook.release());  // frees the workbook whatever the outcome
    if (closed != LXW_NO_ERROR) {
        fail_write(closed);
    }
    files::move(staged.path(), target);
    return target.string();
}

}  // namespace orvanta::convert
