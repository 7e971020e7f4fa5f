#pragma once
// A byte-by-byte reader of JSON text that tells structure from string content, for the scans that look for
// brackets in text that may be JSON only in part (a model's prose around an object, a reply still arriving).

namespace orvanta {

class JsonScanner {
public:
    enum class Byte {
        string,  // inside a string literal, its quotes and escapes included
        open,    // "{" or "[" outside strings
        close,   // "}" or "]" outside strings
        other,   // anything else outside strings
    };

    // Classifies the next byte of the text; bytes must be fed in order, from the start of the text or from any
    // point outside a string.
    Byte next(char c) noexcept {
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            return Byte::string;
        }
        switch (c) {
            case '"':
                in_string_ = true;
                return Byte::string;
            case '{':
            case '[':
                return Byte::open;
            case '}':
            case ']':
                return Byte::close;
            default:
                return Byte::other;
        }
    }

private:
    bool in_string_ = false;
    bool escaped_ = false;
};

}  // namespace orvanta
