#pragma once
// A reader of multipart/form-data bodies. It takes the body in pieces of any size (a delimiter may straddle two
// pieces) and keeps at most a delimiter's length beyond what it has handed to the current part, so it can be fed
// straight from the socket. Limits bound the number of parts, the size of a part's header block and the whole body.

#include <cstddef>
#include <filesystem>
#include <functional>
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

// Where a reader puts parts too large to hold in memory. `new_file` makes a new empty file only this process can read
// and returns its path; a part that outgrows `threshold` bytes continues there (Part::spilled).
struct SpillOptions {
    std::function<std::filesystem::path()> new_file;
    std::size_t threshold = std::size_t(1) << 20;
};

class MultipartReader {
public:
    // Without `spill.new_file` every part is held in memory.
    explicit MultipartReader(std::string boundary, MultipartLimits limits = {}, SpillOptions spill = {});
    ~MultipartReader();
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // Takes the next piece of the body. Throws MultipartError, and std::system_error when a spilled part cannot be
    // written.
    void feed(std::string_view piece);
    // The parts, once the closing delimiter has been read. Throws MultipartError when it has not.
    std::vector<Part> finish();

private:
    enum class State { preamble, after_delimiter, headers, body, done };

    void step();
    void start_part(std::string_view header_block);
    void append_to_part(std::string_view bytes);
    void end_part();

    std::string delimiter_;  // "\r\n--" + boundary
    MultipartLimits limits_;
    State state_ = State::preamble;
    std::string pending_;  // received and not yet consumed
    std::size_t received_ = 0;
    std::vector<Part> parts_;
    SpillOptions spill_;
    int spill_fd_ = -1;  // the file the current part is written to, once spilled
};

// The answer to a body that is not the multipart/form-data its Content-Type says.
Response unreadable_multipart();

// Reads a whole body at once.
std::vector<Part> parse_multipart(std::string_view content_type, std::string_view body, MultipartLimits limits = {});

}  // namespace orvanta::web
