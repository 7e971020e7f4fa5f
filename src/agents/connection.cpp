#include "agents/connection.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/http_client.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::agents {

namespace fs = std::filesystem;

std::vector<std::string> message_pieces(std::string_view text, std::size_t limit) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        // Walk up to the limit, remembering the last good places to cut.
        std::size_t units = 0;
        std::size_t at = 0;
        std::size_t after_break = 0;
        std::size_t after_space = 0;
        while (at < text.size()) {
            std::uint32_t cp = 0;
            const std::size_t size = std::max<std::size_t>(1, utf8_sequence(text, at, cp));
            const std::size_t width = cp >= 0x10000 ? 2 : 1;
            if (units + width > limit) {
                break;
            }
            units += width;
            at += size;
            if (cp == '\n') {
                after_break = at;
            } else if (cp == ' ') {
                after_space = at;
            }
        }
        std::size_t cut = at;
        if (at < text.size()) {
            if (after_break > at / 2) {
                cut = after_break;
            } else if (after_space > at / 2) {
                cut = after_space;
            }
        }
        pieces.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    return pieces;
}

bool safe_name(std::string_view name) {
    return !name.empty() && name.size() <= 200 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
}

std::string image_type(const fs::path& file) {
    std::string extension = lower(file.extension().string());
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    if (extension.empty() || extension == "jpg" || extension == "jpeg") {
        return "image/jpeg";
    }
    return "image/" + extension;
}

asio::awaitable<bool> download_to(http::Request request, const fs::path& file, std::size_t limit) {
    bool saved = false;
    try {
        http::Response response = co_await http::open(std::move(request));
        if (response.status() < 400) {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            std::size_t written = 0;
            while (std::optional<std::string> piece = co_await response.next_chunk()) {
                written += piece->size();
                if (written > limit || !out.write(piece->data(), static_cast<std::streamsize>(piece->size()))) {
                    break;
                }
            }
            out.close();
            saved = out.good() && written <= limit;
        }
    } catch (const http::Error&) {
        saved = false;
    }
    if (!saved) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    co_return saved;
}

}  // namespace orvanta::agents
