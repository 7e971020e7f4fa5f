#pragma once
// What a route handler sees of an HTTP request and what it answers. Plain data, free of the transport, so routes and
// their tests need no sockets.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/json_text.hpp"

namespace orvanta::web {

// Header lines in order; names keep the case they came in, lookups ignore it.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name` (compared case-insensitively).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// One part of a multipart/form-data body. `filename` is what the client announced and never a path to use: see
// `display_file_name`.
// A part's content that arrived on disk rather than in memory (a large upload). The file goes with the last copy of
// its part, unless a handler moved it away to keep it.
class SpilledFile {
public:
    explicit SpilledFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~SpilledFile();
    SpilledFile(const SpilledFile&) = delete;
    SpilledFile& operator=(const SpilledFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;                            // the content, unless it was spilled
    std::shared_ptr<const SpilledFile> spilled;  // where the content is instead, for a large part

    // The content wherever it is; a spilled part is read from its file.
    std::string content() const;
};

struct Request {
    std::string method;                                      // upper case as sent: "GET", "POST"
    std::string target;                                      // as sent: path and query
    std::string path;                                        // the target's path, percent-decoded
    std::map<std::string, std::string> params;               // named segments of the matched route, decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    Headers headers;
    std::string body;
    std::vector<Part> parts;  // the parts of a multipart/form-data body, in order
    bool parts_read = false;  // the parts were read from the body as it arrived, and `body` is left empty

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    // The first query value called `name`.
    std::optional<std::string> query_value(std::string_view name) const;
    // The route parameter `name`; the empty text when the route has none of that name.
    const std::string& param(const std::string& name) const;
    // The first part called `name`, or null.
    const Part* part(std::string_view name) const;
    // "http://{Host}{target}", the request's full URL as the client addressed it.
    std::string url() const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    // Sets the header `name`, replacing every earlier one of that name.
    void set_header(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }

    // `value` as one-line JSON with Content-Type application/json.
    static Response json(int status, const Json& value);
    // {"detail": text}, the shape of every error answer.
    static Response error(int status, std::string_view detail);
    static Response html(int status, std::string body);
    static Response bytes(int status, std::string body, std::string content_type);
};

// Splits a request target into its percent-decoded path and query pairs ("+" in the query is a space).
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> split_target(std::string_view target);
// Percent-decoding; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace orvanta::web
