#pragma once
// Server-sent event streams for the provider doubles: the stream's bytes sent in small pieces, so that piece
// boundaries fall inside "data: " prefixes, inside JSON and inside multi-byte characters, as a real network may cut
// them.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_double.hpp"

namespace orvanta::testing {

inline constexpr std::size_t kSsePiece = 7;

// A 200 text/event-stream answer carrying `bytes` in pieces of `piece` bytes; with `cut_at`, the server closes the
// connection once that many bytes are out.
inline Answer sse_answer(std::string_view bytes, std::size_t piece = kSsePiece,
                         std::size_t cut_at = std::string_view::npos) {
    Answer answer = Answer::stream(200, "text/event-stream");
    const std::string_view sent = bytes.substr(0, std::min(cut_at, bytes.size()));
    for (std::size_t at = 0; at < sent.size(); at += piece) {
        answer.chunk(std::string(sent.substr(at, piece)));
    }
    if (cut_at != std::string_view::npos) {
        answer.cut();
    }
    return answer;
}

// One "data: " line carrying `json`, with the blank line that ends an event.
inline std::string sse_data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// `text` in `pieces` parts of about equal length, cut between characters (never inside one), none of them empty
// unless `text` is.
inline std::vector<std::string> split_characters(std::string_view text, std::size_t pieces) {
    std::vector<std::size_t> starts;  // where each character begins
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            starts.push_back(i);
        }
    }
    pieces = std::max<std::size_t>(1, std::min(pieces, starts.size()));
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t from = starts.empty() ? 0 : starts[k * starts.size() / pieces];
        const std::size_t to = k + 1 == pieces ? text.size() : starts[(k + 1) * starts.size() / pieces];
        parts.emplace_back(text.substr(from, to - from));
    }
    return parts;
}

}  // namespace orvanta::testing
