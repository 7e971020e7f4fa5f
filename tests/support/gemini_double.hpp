#pragma once
// Answers of Google's Gemini API for the HTTP double (support/http_double.hpp): streamGenerateContent event streams
// built event by event, generateContent answers carrying inline media (images, speech samples), its JSON error
// bodies and the model list.
//
//     server.route("POST", "/v1beta/models/gemini-2.5-flash:streamGenerateContent",
//                  gemini::EventStream().text("Hello there", 3).finish("STOP").answer());
//     server.route("POST", "/v1beta/models/imagen:generateContent", gemini::inline_answer(png, "image/png"));

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_double.hpp"
#include "support/sse_answer.hpp"

namespace orvanta::testing::gemini {

class EventStream {
public:
    // `text` in `pieces` events of one text part each, split between characters.
    EventStream& text(const std::string& text, std::size_t pieces = 1);
    // One event whose part is a function call with these arguments (`args_json` empty: no "args" member).
    EventStream& function_call(const std::string& name, const std::string& args_json);
    // The last event: no parts, the finish reason, safety ratings and the usage.
    EventStream& finish(const std::string& reason = "STOP", int prompt_tokens = 20, int output_tokens = 10,
                        int cached_tokens = 0, int thoughts_tokens = 0);
    // The answer to a blocked prompt: prompt feedback with `reason`, usage, no candidates.
    EventStream& blocked_prompt(const std::string& reason);
    // An event carrying `json` as it is.
    EventStream& event(const std::string& json);
    // A line as it is, then a line break.
    EventStream& line(const std::string& raw);

    const std::string& bytes() const { return bytes_; }
    // The stream as a 200 answer sent in small pieces; with `cut_at`, cut off after that many bytes.
    Answer answer(std::size_t cut_at = std::string::npos) const { return sse_answer(bytes_, kSsePiece, cut_at); }

private:
    std::string bytes_;
};

// The service's error answer: {"error": {"code", "message", "status"}}.
Answer error(int status, const std::string& status_name, const std::string& message);
// A generateContent answer whose one candidate has a text part and then `bytes` as inline data of `mime_type`
// (`mime_type` none leaves the member out).
Answer inline_answer(std::string_view bytes, std::optional<std::string> mime_type);
// The answer to GET /v1beta/models.
Answer models();

std::string base64(std::string_view bytes);

}  // namespace orvanta::testing::gemini
