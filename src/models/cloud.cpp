#include "models/cloud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "platform/crypto.hpp"
#include "runtime/bus.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::models::cloud {
namespace {

constexpr std::size_t kPreviewCharacters = 80;
constexpr auto kVerifyReadTimeout = std::chrono::seconds(15);

// The answer limit setting as a bound: none when it is 0 or less.
std::size_t answer_limit() {
    const int limit = settings().model_answer_limit;
    return limit > 0 ? static_cast<std::size_t>(limit) : std::numeric_limits<std::size_t>::max();
}

// The first segment of `path` ("/v1" of "/v1/chat/completions").
std::string_view first_segment(std::string_view path) {
    const std::size_t end = path.find('/', 1);
    return end == std::string_view::npos ? path : path.substr(0, end);
}

// Hands one chunk on: its message first, awaited, so every subscriber saw it before the gateway does.
asio::awaitable<void> hand_on(StreamReport& report, std::string chunk, const ChunkSink& sink) {
    co_await bus::send(report.chunk(chunk));
    sink(std::move(chunk));
}

}  // namespace

std::string join(std::string_view base_url, std::string_view path) {
    while (base_url.ends_with('/')) {
        base_url.remove_suffix(1);
    }
    const std::string_view segment = first_segment(path);
    if (segment.size() > 1 && base_url.ends_with(segment)) {
        base_url.remove_suffix(segment.size());
    }
    return std::string(base_url) + std::string(path);
}

std::string preview(std::string_view text) {
    if (code_point_count(text) <= kPreviewCharacters) {
        return std::string(text);
    }
    return first_characters(text, kPreviewCharacters) + "...";
}

std::string body_text(std::string_view bytes) { return with_replacement_characters(bytes); }

Json Call::shown_headers() const {
    Json shown = Json::object();
    for (const auto& [name, value] : headers) {
        shown[name] = value;
    }
    return masked_headers(shown);
}

http::Request Call::request() const {
    http::Request request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    request.origin_only_headers = secret;
    if (body) {
        request.body = to_line(*body);
    }
    request.connect_timeout = connect_timeout;
    // A call without a limit of its own still ends when the provider falls silent, never hangs for good.
    request.read_timeout = read_timeout;
    if (!request.read_timeout) {
        if (const int seconds = settings().model_read_timeout; seconds > 0) {
            request.read_timeout = std::chrono::seconds(seconds);
        }
    }
    return request;
}

asio::awaitable<void> stream(StreamReport& report, const Call& call, EventReader& reader, ChunkSink sink,
                             std::optional<Json> shown_body) {
    http::Request request = call.request();
    if (shown_body) {
        report.request(call.url, call.shown_headers(), std::move(*shown_body));
    } else if (call.body) {
        // Shown from the text just written for the request: a long conversation is not written twice.
        report.request(call.url, call.shown_headers(),
                       Value(*call.body, std::make_shared<const std::string>(*request.body)));
    } else {
        report.request(call.url, call.shown_headers(), Json::object());
    }
    std::optional<http::Response> response;
    std::string error_body;
    try {
        response.emplace(co_await http::open(std::move(request)));
        if (response->status() >= 400) {
            error_body = co_await response->read_all();
        }
    } catch (const http::Error& e) {
        throw report.transport_error(e.what());
    }
    if (response->status() >= 400) {
        throw report.http_error(response->status(), body_text(error_body));
    }
    report.set_http_status(response->status());

    const std::size_t limit = answer_limit();
    std::size_t received = 0;
    std::optional<std::string> broken;  // the transport's message when the stream broke
    std::exception_ptr failure;
    try {
        std::vector<std::string> chunks;
        bool reading = true;
        while (reading) {
            std::optional<std::string> line = co_await response->next_line(limit);
            if (!line) {
                break;
            }
            received += line->size();
            if (received > limit) {
                throw ServiceError(fmt::format("the answer grew past {} bytes", limit));
            }
            SseLine event = read_sse_line(*line);
            if (event.kind == SseLine::Kind::done) {
                break;
            }
            if (event.kind == SseLine::Kind::skip || !event.payload.is_object()) {
                continue;
            }
            chunks.clear();
            reading = reader.read(event.payload, report, chunks);
            for (std::string& chunk : chunks) {
                if (!chunk.empty()) {
                    co_await hand_on(report, std::move(chunk), sink);
                }
            }
        }
        for (std::string& chunk : reader.after_events(report.chunks())) {
            if (!chunk.empty()) {
                co_await hand_on(report, std::move(chunk), sink);
            }
        }
    } catch (const http::Error& e) {
        broken = e.what();
    } catch (...) {
        failure = std::current_exception();  // a stream error, a cancellation, a failing handler: reported, passed on
    }
    report.finished(reader.end());
    if (broken) {
        throw report.transport_error(*broken);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (report.chunks() == 0) {
        reader.check_empty();
    }
}

asio::awaitable<http::Reply> exchange(const Call& call) {
    try {
        co_return co_await http::fetch(call.request());
    } catch (const http::Error& e) {
        throw TransportError(e.what());
    }
}

asio::awaitable<void> verify(std::string_view label, Call call) {
    call.method = "GET";
    call.body.reset();
    call.read_timeout = kVerifyReadTimeout;
    const http::Reply reply = co_await exchange(call);
    if (reply.status >= 400) {
        throw ServiceError(fmt::format("{} HTTP {}: {}", label, reply.status, body_text(reply.body)));
    }
}

std::string text_of(const Json& content) {
    if (content.is_string()) {
        return content.get<std::string>();
    }
    std::string text;
    if (!content.is_array()) {
        return text;
    }
    bool first = true;
    for (const Json& block : content) {
        const Json& piece = member(block, "text");
        if (member(block, "type") != "text" || !piece.is_string()) {
            continue;
        }
        if (!first) {
            text += '\n';
        }
        text += piece.get_ref<const std::string&>();
        first = false;
    }
    return text;
}

const Json& member(const Json& object, std::string_view key) {
    static const Json none;
    if (!object.is_object()) {
        return none;
    }
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

std::int64_t count_of(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    if (value.is_number_unsigned()) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    }
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

std::string decode_base64(std::string_view data, const std::string& error) {
    std::optional<std::string> bytes = crypto::base64_decode(data);
    if (!bytes) {
        throw ServiceError(error);
    }
    return std::move(*bytes);
}

}  // namespace orvanta::models::cloud
