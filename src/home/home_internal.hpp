#pragma once
// Pieces of the persona home shared by its naming, its file operations and its destiny calendar.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvanta::paths::internal {

namespace fs = std::filesystem;

// Whether `name` is one non-empty path component: no "/", "\\" or NUL in it.
inline bool is_component(std::string_view name) {
    return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// What a new file is written from: bytes, or a file copied a piece at a time.
using NewContent = std::variant<std::string_view, fs::path>;

// Writes `content` under the first free name of `directory`: "{stem}{extension}",
// then "{stem}-2{extension}", "{stem}-3{extension}"... Never replaces a file:
// the complete content is written to a temporary file first and then moved
// into place under a name that must not exist yet.
fs::path write_new_file(const fs::path& directory, const std::string& stem, std::string_view extension,
                        const NewContent& content);

// The .md regular files of `directory` in name order; [] when it does not exist.
std::vector<fs::path> markdown_in(const fs::path& directory);

}  // namespace orvanta::paths::internal
