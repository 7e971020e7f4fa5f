#include "web/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "runtime/text.hpp"

namespace orvanta::web {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The value before the first ";" of a header value, and its parameters by lower-cased name. Quoted values may hold
// ";" and backslash escapes.
std::pair<std::string, std::map<std::string, std::string>> parse_header_value(std::string_view value) {
    std::map<std::string, std::string> parameters;
    std::size_t at = 0;
    auto read_token = [&](std::string_view stops) {
        const std::size_t start = at;
        while (at < value.size() && stops.find(value[at]) == std::string_view::npos) {
            ++at;
        }
        return trim(value.substr(start, at - start));
    };
    const std::string head(read_token(";"));
    while (at < value.size()) {
        ++at;  // the ";"
        std::string name = lower(read_token("=;"));
        std::string item;
        if (at < value.size() && value[at] == '=') {
            ++at;
            while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) {
                ++at;
            }
            if (at < value.size() && value[at] == '"') {
                ++at;
                while (at < value.size() && value[at] != '"') {
                    if (value[at] == '\\' && at + 1 < value.size()) {
                        ++at;
                    }
                    item.push_back(value[at++]);
                }
                if (at < value.size()) {
                    ++at;  // the closing quote; an unterminated value simply ends with the text
                }
                read_token(";");
            } else {
                item = std::string(read_token(";"));
            }
        }
        if (!name.empty()) {
            parameters[name] = std::move(item);
        }
    }
    return {head, std::move(parameters)};
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto [type, parameters] = parse_header_value(content_type);
    if (!iequals(type, "multipart/form-data")) {
        return std::nullopt;
    }
    const auto boundary = parameters.find("boundary");
    // RFC 2046 allows 1 to 70 characters.
    if (boundary == parameters.end() || boundary->second.empty() || boundary->second.size() > 70) {
        return std::nullopt;
    }
    return boundary->second;
}

MultipartReader::MultipartReader(std::string boundary, MultipartLimits limits, SpillOptions spill)
    : delimiter_("\r\n--" + boundary), limits_(limits), pending_("\r\n"), spill_(std::move(spill)) {}
// The leading CRLF lets a body that opens with its first delimiter be read like every later one.

MultipartReader::~MultipartReader() { end_part(); }

void MultipartReader::feed(std::string_view piece) {
    received_ += piece.size();
    if (received_ > limits_.max_body_bytes) {
        throw MultipartError("multipart body too large");
    }
    if (state_ == State::done) {
        return;  // the epilogue is ignored
    }
    pending_.append(piece);
    step();
}

void MultipartReader::step() {
    for (;;) {
        switch (state_) {
            case State::preamble: {
                const std::size_t found = pending_.find(delimiter_);
                if (found == std::string::npos) {
                    if (pending_.size() >= delimiter_.size()) {
                        pending_.erase(0, pending_.size() - (delimiter_.size() - 1));
                    }
                    return;
                }
                pending_.erase(0, found + delimiter_.size());
                state_ = State::after_delimiter;
                break;
            }
            case State::after_delimiter: {
                // Transport padding (spaces and tabs) may follow a delimiter.
                std::size_t at = 0;
                while (at < pending_.size() && (pending_[at] == ' ' || pending_[at] == '\t')) {
                    ++at;
                }
                if (pending_.size() < at + 2) {
                    return;
                }
                if (pending_.compare(at, 2, "--") == 0) {
                    pending_.clear();
                    state_ = State::done;
                    return;
                }
                if (pending_.compare(at, 2, "\r\n") != 0) {
                    throw MultipartError("malformed multipart delimiter");
                }
                pending_.erase(0, at + 2);
                state_ = State::headers;
                break;
            }
            case State::headers: {
                std::size_t end = std::string::npos;
                std::size_t skip = 0;
                if (pending_.starts_with("\r\n")) {
                    end = 0;
                    skip = 2;
                } else if (const std::size_t found = pending_.find("\r\n\r\n"); found != std::string::npos) {
                    end = found;
                    skip = 4;
                }
                if (end == std::string::npos ? pending_.size() > limits_.max_header_bytes + 4
                                             : end > limits_.max_header_bytes) {
                    throw MultipartError("multipart part headers too large");
                }
                if (end == std::string::npos) {
                    return;
                }
                start_part(std::string_view(pending_).substr(0, end));
                pending_.erase(0, end + skip);
                state_ = State::body;
                break;
            }
            case State::body: {
                const std::size_t found = pending_.find(delimiter_);
                if (found == std::string::npos) {
                    // Keep what could be the start of a delimiter split across pieces.
                    if (pending_.size() >= delimiter_.size()) {
                        const std::size_t take = pending_.size() - (delimiter_.size() - 1);
                        append_to_part(std::string_view(pending_).substr(0, take));
                        pending_.erase(0, take);
                    }
                    return;
                }
                append_to_part(std::string_view(pending_).substr(0, found));
                end_part();
                pending_.erase(0, found + delimiter_.size());
                state_ = State::after_delimiter;
                break;
            }
            case State::done:
                return;
        }
    }
}

void MultipartReader::start_part(std::string_view header_block) {
    if (parts_.size() >= limits_.max_parts) {
        throw MultipartError("too many multipart parts");
    }
    Part part;
    bool named = false;
    while (!header_block.empty()) {
        const std::size_t end = header_block.find("\r\n");
        const std::string_view line = header_block.substr(0, end);
        header_block = end == std::string_view::npos ? std::string_view() : header_block.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            throw MultipartError("malformed multipart header");
        }
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
            auto [disposition, parameters] = parse_header_value(value);
            if (!iequals(disposition, "form-data")) {
                throw MultipartError("multipart part is not form-data");
            }
            if (const auto found = parameters.find("name"); found != parameters.end()) {
                part.name = found->second;
                named = true;
            }
            if (const auto found = parameters.find("filename*"); found != parameters.end()) {
                // RFC 5987: charset'language'percent-encoded.
                const std::size_t quote = found->second.find('\'', found->second.find('\'') + 1);
                part.filename = percent_decode(
                    quote == std::string::npos ? found->second : std::string_view(found->second).substr(quote + 1));
            } else if (const auto plain = parameters.find("filename"); plain != parameters.end()) {
                part.filename = plain->second;
            }
        } else if (iequals(name, "Content-Type")) {
            part.content_type = std::string(value);
        }
    }
    if (!named) {
        throw MultipartError("multipart part without a name");
    }
    parts_.push_back(std::move(part));
}

void MultipartReader::append_to_part(std::string_view bytes) {
    Part& part = parts_.back();
    if (spill_fd_ < 0 && spill_.new_file && part.data.size() + bytes.size() > spill_.threshold) {
        const std::filesystem::path file = spill_.new_file();
        spill_fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (spill_fd_ < 0) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            throw std::system_error(errno, std::generic_category(), "cannot store an upload");
        }
        part.spilled = std::make_shared<const SpilledFile>(file);
        const std::string held = std::exchange(part.data, std::string());
        append_to_part(held);
    }
    if (spill_fd_ < 0) {
        part.data.append(bytes);
        return;
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(spill_fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot store an upload");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void MultipartReader::end_part() {
    if (spill_fd_ >= 0) {
        ::close(spill_fd_);
        spill_fd_ = -1;
    }
}

std::vector<Part> MultipartReader::finish() {
    if (state_ != State::done) {
        throw MultipartError("multipart body ended early");
    }
    return std::move(parts_);
}

Response unreadable_multipart() { return Response::error(400, "There was an error parsing the body"); }

std::vector<Part> parse_multipart(std::string_view content_type, std::string_view body, MultipartLimits limits) {
    const auto boundary = multipart_boundary(content_type);
    if (!boundary) {
        throw MultipartError("not a multipart/form-data body");
    }
    MultipartReader reader(*boundary, limits);
    reader.feed(body);
    return reader.finish();
}

}  // namespace orvanta::web
