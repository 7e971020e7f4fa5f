#pragma once
// The file layer: the file tools a persona calls (every path must be absolute,
// failures are raised with a sentence she can act on) and the plain utility
// operations the rest of the system reads and writes its files with. ZIP
// packing and unpacking live in platform/archive.hpp.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace orvanta {

using Json = nlohmann::ordered_json;

namespace files {

// A failed file operation. what() is the plain message ("No such file or
// directory: '/tmp/x'", "path must be absolute, got 'notes.txt'"); code() and
// path1() say what failed for callers that branch on it.
class FileError : public std::filesystem::filesystem_error {
public:
    FileError(const std::string& message, const std::filesystem::path& path, std::error_code code);
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // shares its text on copy, so copying cannot throw
};

// An encoding name the system does not know, text that does not decode, or
// text the encoding cannot represent.
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- File tools (offered to personas as "filesystem.{name}") ----

// {"name", "size", "size_bytes"} of the file at `path`.
Json file_metadata(const std::string& path);
// Replaces the file's content with `content` in `encoding`, creating parent directories. "Written to {path}".
std::string write(const std::string& path, const std::string& content, const std::string& encoding = "utf-8");
// Appends `content` in `encoding`, creating the file and its parents. "Appended to {path}".
std::string append(const std::string& path, const std::string& content, const std::string& encoding = "utf-8");
// The file's text in UTF-8, every line break read as "\n".
std::string read(const std::string& path, const std::string& encoding = "utf-8");
// The tool "delete": removes one file (never a directory). "Deleted {path}".
std::string delete_file(const std::string& path);
// Creates the directory and its parents; an existing one is fine. "Created directory {path}".
std::string create_dir(const std::string& path);
// Removes the tree as far as it can and never fails on a missing or partly undeletable one.
// Symbolic links are removed, never followed. "Deleted directory {path}".
std::string delete_dir(const std::string& path);
// Copies the tree into `destination`, merging into an existing one and replacing files of the
// same name. "Copied {source} to {destination}".
std::string copy_dir(const std::string& source, const std::string& destination);

// "{n} B", "{x} KB" or "{x} MB" with one decimal.
std::string size_text(std::uintmax_t bytes);

// Text conversion between `encoding` (a name such as "utf-8", "latin-1", "cp1252", "utf-16") and
// UTF-8. Throw EncodingError for an unknown name, bytes that do not decode or text that cannot be
// encoded.
std::string decode(std::string_view bytes, std::string_view encoding);
std::string encode(std::string_view text, std::string_view encoding);

// ---- Utility operations (no absolute-path rule; failures raise FileError) ----

// The last path component ("b" for "/a/b" and "/a/b/").
std::string leaf(const std::filesystem::path& path);
// Creates the directory and its parents; an existing one is fine.
void ensure_dir(const std::filesystem::path& path);
// Whole-file JSON (2-space indentation, ASCII with \u escapes), replaced atomically, parents created.
void write_json(const std::filesystem::path& path, const Json& data, std::string_view encoding = "utf-8");
// Replaces the file atomically with `data`, parents created. An existing file keeps its mode.
void write_bytes(const std::filesystem::path& path, std::string_view data);
std::string read_bytes(const std::filesystem::path& path);
// The file's bytes as standard base64 text (with padding).
std::string read_base64(const std::filesystem::path& path);
// Throws nlohmann::json::parse_error when the text is not JSON.
Json read_json(const std::filesystem::path& path, std::string_view encoding = "utf-8");
// Renames the file, creating the destination's parent; both must be on the same file system.
void move(const std::filesystem::path& source, const std::filesystem::path& destination);
// Copies one file with its permissions and times, creating the destination's parent. The
// destination is replaced atomically. Call it qualified (files::copy_file): with path arguments an
// unqualified call also finds std::filesystem::copy_file.
void copy_file(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace files
}  // namespace orvanta
