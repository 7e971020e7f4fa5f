#pragma once
// A reader of multipart/form-data bodies. It takes the body in pieces of any size (a delimiter may straddle two
// pieces) and keeps at most a delimiter's length beyond what it has handed to the current part, so it can be fed
// straight from the socket. Limits bound the number of parts, the size of a part's header block and the whole body.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "web/message.hpp"

namespace orvanta::web {

// A body that is not well-formed multipart/form-data, or one beyond the limits.
class MultipartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MultipartLimits {
    std::size_t max_parts = 100;
    std::size_t max_header_bytes = 16 * 1024;  // one part's header block
    std::size_t max_body_bytes = std::size_t(512) << 20;
};

// The boundary of a Content-Type value "multipart/form-data; boundary=..."; none for any other type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
public:
    explicit MultipartReader(std::string boundary, MultipartLimits limits = {});

    // Takes the next piece of the body. Throws MultipartError.
    void feed(std::string_view piece);
    // The parts, once the closing delimiter has been read. Throws MultipartError when it has not.
    std::vector<Part> finish();

private:
    enum class State { preamble, after_delimiter, headers, body, done };

    void step();
    void start_part(std::string_view header_block);

    std::string delimiter_;  // "\r\n--" + boundary
    MultipartLimits limits_;
    State state_ = State::preamble;
    std::string pending_;  // received and not yet consumed
    std::size_t received_ = 0;
    std::vector<Part> parts_;
};

// Reads a whole body at once.
std::vector<Part> parse_multipart(std::string_view content_type, std::string_view body, MultipartLimits limits = {});

// A name to store an upload under, from the file name a client announced: its last component (after any "/" or
// "\"); the empty text when nothing usable is left ("", ".", "..", a name holding NUL or control characters).
std::string upload_name(std::string_view announced);

}  // namespace orvanta::web
