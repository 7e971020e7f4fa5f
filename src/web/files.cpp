#include "web/files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

namespace orvanta::web {

namespace fs = std::filesystem;

std::optional<fs::path> confine(const fs::path& directory, std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const fs::path relative(name);
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
        return std::nullopt;
    }
    std::error_code error;
    const fs::path base = fs::weakly_canonical(fs::absolute(directory, error), error);
    if (error) {
        return std::nullopt;
    }
    const fs::path resolved = fs::weakly_canonical(base / relative, error);
    if (error) {
        return std::nullopt;
    }
    // weakly_canonical keeps a trailing separator as an empty last component; it names the same place.
    auto end = resolved.end();
    if (end != resolved.begin() && std::prev(end)->empty()) {
        --end;
    }
    auto base_end = base.end();
    if (base_end != base.begin() && std::prev(base_end)->empty()) {
        --base_end;
    }
    const auto [at_base, at_resolved] = std::mismatch(base.begin(), base_end, resolved.begin(), end);
    if (at_base != base_end) {
        return std::nullopt;
    }
    return resolved;
}

std::optional<fs::path> file_inside(const fs::path& directory, std::string_view name) {
    const auto resolved = confine(directory, name);
    std::error_code error;
    if (!resolved || !fs::is_regular_file(*resolved, error)) {
        return std::nullopt;
    }
    return resolved;
}

std::string content_type_for(const fs::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 34> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/x-wav"},
        {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"},
        {".opus", "audio/ogg"},
        {".flac", "audio/flac"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".webm", "video/webm"},
        {".mp4", "video/mp4"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    }};
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& [known, type] : types) {
        if (known == extension) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

namespace {

bool renders_inline_safely(std::string_view type) {
    const bool media = type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/") ||
                       type == "application/pdf";
    return media && type != "image/svg+xml";  // SVG carries script
}

// RFC 5987 encoding of a header parameter value: attr-chars stay, every other byte is percent-encoded.
std::string encode_parameter(std::string_view text) {
    static constexpr std::string_view kKept = "!#$&+-.^_`|~";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 && byte < 0x80) {
            out.push_back(c);
        } else if (kKept.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace

Response untrusted_file(const fs::path& file, std::string bytes) {
    const std::string type = content_type_for(file);
    if (renders_inline_safely(type)) {
        return Response::bytes(200, std::move(bytes), type);
    }
    Response download = Response::bytes(200, std::move(bytes), "application/octet-stream");
    download.set_header("Content-Disposition",
                        "attachment; filename*=UTF-8''" + encode_parameter(file.filename().string()));
    return download;
}

}  // namespace orvanta::web
