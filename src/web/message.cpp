#include "web/message.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

namespace orvanta::web {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::pair<std::string, std::vector<std::pair<std::string, std::string>>> split_target(std::string_view target) {
    const std::size_t mark = target.find('?');
    std::string path = percent_decode(target.substr(0, mark));
    std::vector<std::pair<std::string, std::string>> query;
    if (mark != std::string_view::npos) {
        std::string_view rest = target.substr(mark + 1);
        while (!rest.empty()) {
            const std::size_t amp = rest.find('&');
            const std::string_view item = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
            if (item.empty()) {
                continue;
            }
            const std::size_t equals = item.find('=');
            query.emplace_back(percent_decode(item.substr(0, equals), true),
                               equals == std::string_view::npos ? "" : percent_decode(item.substr(equals + 1), true));
        }
    }
    return {std::move(path), std::move(query)};
}

std::optional<std::string> Request::query_value(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

SpilledFile::~SpilledFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);  // already gone when a handler kept it
}

std::string Part::content() const {
    if (!spilled) {
        return data;
    }
    std::ifstream in(spilled->path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

const std::string& Request::param(const std::string& name) const {
    static const std::string none;
    const auto found = params.find(name);
    return found == params.end() ? none : found->second;
}

const Part* Request::part(std::string_view name) const {
    for (const Part& item : parts) {
        if (item.name == name) {
            return &item;
        }
    }
    return nullptr;
}

std::string Request::url() const { return "http://" + header("Host").value_or("") + target; }

void Response::set_header(std::string name, std::string value) {
    std::erase_if(headers, [&](const auto& header) { return iequals(header.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

Response Response::json(int status, const Json& value) { return bytes(status, to_line(value), "application/json"); }

Response Response::error(int status, std::string_view detail) { return json(status, Json{{"detail", detail}}); }

Response Response::html(int status, std::string body) {
    return bytes(status, std::move(body), "text/html; charset=utf-8");
}

Response Response::bytes(int status, std::string body, std::string content_type) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", std::move(content_type));
    return response;
}

}  // namespace orvanta::web
