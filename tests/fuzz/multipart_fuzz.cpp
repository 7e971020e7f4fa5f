// The multipart reader on any body and any boundary, whole and in pieces: it may refuse with MultipartError and
// nothing else, and reading in pieces must give what reading whole gives. The file name a part announces, made fit
// for display, is never a path, holds no control character and stays well-formed and short.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "web/multipart.hpp"

namespace {

using orvanta::web::MultipartError;
using orvanta::web::MultipartReader;
using orvanta::web::Part;

bool same(const std::vector<Part>& a, const std::vector<Part>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].filename != b[i].filename || a[i].content_type != b[i].content_type ||
            a[i].data != b[i].data) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Input: a Content-Type header line, "\n", then the body. The first body byte also picks the piece size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos) {
        orvanta::web::multipart_boundary(input);
        return 0;
    }
    const std::string_view content_type = input.substr(0, newline);
    const std::string_view body = input.substr(newline + 1);
    const auto boundary = orvanta::web::multipart_boundary(content_type);
    if (!boundary) {
        return 0;
    }
    const orvanta::web::MultipartLimits limits{.max_parts = 8, .max_header_bytes = 512, .max_body_bytes = 1 << 16};
    std::vector<Part> whole;
    bool whole_ok = true;
    try {
        whole = orvanta::web::parse_multipart(content_type, body, limits);
    } catch (const MultipartError&) {
        whole_ok = false;
    }
    const std::size_t piece = body.empty() ? 1 : static_cast<unsigned char>(body[0]) % 17 + 1;
    std::vector<Part> pieces;
    bool pieces_ok = true;
    try {
        MultipartReader reader(*boundary, limits);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            reader.feed(body.substr(at, piece));
        }
        pieces = reader.finish();
    } catch (const MultipartError&) {
        pieces_ok = false;
    }
    if (whole_ok != pieces_ok || (whole_ok && !same(whole, pieces))) {
        __builtin_trap();
    }
    for (const Part& part : whole) {
        const std::string name = orvanta::display_file_name(part.filename.value_or(""));
        const bool control = std::any_of(name.begin(), name.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
        if (name.find_first_of("/\\") != std::string::npos || name == ".." || name == "." || control ||
            name.size() > orvanta::kDisplayNameBytes || orvanta::invalid_utf8_offset(name)) {
            __builtin_trap();
        }
    }
    return 0;
}
