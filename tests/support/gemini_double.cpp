#include "support/gemini_double.hpp"

#include <nlohmann/json.hpp>

namespace orvanta::testing::gemini {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kModelVersion = "gemini-2.5-flash";
constexpr const char* kResponseId = "nvA4aP2rKuGbz7IPuZ7CkQU";

std::string dump(const json& value) { return value.dump(); }

json candidate(json parts) {
    return json{{"content", json{{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
}

json usage(int prompt_tokens, int output_tokens, int cached_tokens, int thoughts_tokens) {
    json counts{{"promptTokenCount", prompt_tokens}};
    if (output_tokens > 0) {
        counts["candidatesTokenCount"] = output_tokens;
    }
    if (cached_tokens > 0) {
        counts["cachedContentTokenCount"] = cached_tokens;
    }
    if (thoughts_tokens > 0) {
        counts["thoughtsTokenCount"] = thoughts_tokens;
    }
    counts["totalTokenCount"] = prompt_tokens + output_tokens + thoughts_tokens;
    return counts;
}

json answer_with(json candidates) {
    return json{{"candidates", std::move(candidates)}, {"modelVersion", kModelVersion}, {"responseId", kResponseId}};
}

}  // namespace

EventStream& EventStream::event(const std::string& json_text) {
    bytes_ += "data: " + json_text + "\r\n\r\n";  // the service ends its lines with CR LF
    return *this;
}

EventStream& EventStream::line(const std::string& raw) {
    bytes_ += raw + "\r\n";
    return *this;
}

EventStream& EventStream::text(const std::string& text, std::size_t pieces) {
    for (const std::string& piece : split_characters(text, pieces)) {
        json event = answer_with(json::array({candidate(json::array({json{{"text", piece}}}))}));
        event["usageMetadata"] = usage(20, 0, 0, 0);
        this->event(dump(event));
    }
    return *this;
}

EventStream& EventStream::function_call(const std::string& name, const std::string& args_json) {
    json call{{"name", name}};
    if (!args_json.empty()) {
        call["args"] = json::parse(args_json);
    }
    return event(dump(answer_with(json::array({candidate(json::array({json{{"functionCall", call}}}))}))));
}

EventStream& EventStream::finish(const std::string& reason, int prompt_tokens, int output_tokens, int cached_tokens,
                                 int thoughts_tokens) {
    json last = candidate(json::array({json{{"text", ""}}}));
    last["finishReason"] = reason;
    last["safetyRatings"] =
        json::array({json{{"category", "HARM_CATEGORY_HARASSMENT"}, {"probability", "NEGLIGIBLE"}}});
    json event = answer_with(json::array({last}));
    event["usageMetadata"] = usage(prompt_tokens, output_tokens, cached_tokens, thoughts_tokens);
    return this->event(dump(event));
}

EventStream& EventStream::blocked_prompt(const std::string& reason) {
    return event(dump(json{{"promptFeedback", json{{"blockReason", reason}}},
                           {"usageMetadata", usage(12, 0, 0, 0)},
                           {"modelVersion", kModelVersion}}));
}

Answer error(int status, const std::string& status_name, const std::string& message) {
    return Answer::json(status,
                        dump(json{{"error", json{{"code", status}, {"message", message}, {"status", status_name}}}}));
}

Answer inline_answer(std::string_view bytes, std::optional<std::string> mime_type) {
    json inline_data = json::object();
    if (mime_type) {
        inline_data["mimeType"] = *mime_type;
    }
    inline_data["data"] = base64(bytes);
    const json parts = json::array({json{{"text", "Here you are."}}, json{{"inlineData", inline_data}}});
    json last = candidate(parts);
    last["finishReason"] = "STOP";
    json answer = answer_with(json::array({last}));
    answer["usageMetadata"] = usage(9, 1290, 0, 0);
    return Answer::json(200, dump(answer));
}

Answer models() {
    const json model{{"name", "models/gemini-2.5-flash"},
                     {"displayName", "Gemini 2.5 Flash"},
                     {"supportedGenerationMethods", json::array({"generateContent", "countTokens"})}};
    return Answer::json(200, dump(json{{"models", json::array({model})}, {"nextPageToken", ""}}));
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace orvanta::testing::gemini
