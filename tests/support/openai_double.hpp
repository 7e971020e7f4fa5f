#pragma once
// The wire format of OpenAI's API (and xAI's, which speaks the same chat completions) on top of HttpDouble: the
// server-sent event streams of chat completions, the services' JSON error answers, image and speech answers, and an
// HTTPS front for a double.
//
//     HttpDouble server;
//     server.route("POST", "/v1/chat/completions",
//                  CompletionStream().content("Hel").content("lo").finish("stop").usage(9, 2).done().answer());
//     server.route("POST", "/v1/chat/completions", openai_error(429, "rate_limit_exceeded", "Slow down", 20));

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_double.hpp"

namespace orvanta::testing {

// A chat-completions event stream, built event by event.
class CompletionStream {
public:
    // A chunk whose delta carries `text` as its content.
    CompletionStream& content(const std::string& text);
    // A chunk whose delta carries a piece of a forced function call's arguments (the first carries its id and name).
    CompletionStream& arguments(const std::string& piece);
    CompletionStream& refusal(const std::string& text);
    // The last choice chunk: an empty delta with this finish reason.
    CompletionStream& finish(const std::string& reason);
    // The usage chunk with an empty choice list; `cached` none sends "prompt_tokens_details": null.
    CompletionStream& usage(int prompt_tokens, int completion_tokens, std::optional<int> cached = std::nullopt);
    // An event {"error": error} with `error` as JSON text.
    CompletionStream& error(const std::string& error_json);
    // `line` as it is, then the blank line ending an event.
    CompletionStream& raw(const std::string& line);
    CompletionStream& done();

    // The bytes on the wire.
    const std::string& wire() const { return wire_; }
    // A streamed answer sending the bytes in pieces of `piece` bytes, so events, "data: " prefixes and UTF-8
    // characters are split between reads; `cut` closes the connection after the last piece instead of ending the
    // body.
    Answer answer(std::size_t piece = 5, bool cut = false) const;

private:
    CompletionStream& event(const std::string& json_text);

    std::string wire_;
    int tool_pieces_ = 0;
};

// OpenAI's error answer: {"error": {"message", "type", "param": null, "code"}}; a Retry-After header when given.
Answer openai_error(int status, const std::string& code, const std::string& message,
                    std::optional<int> retry_after_seconds = std::nullopt);
// xAI's error answer: {"code": ..., "error": message}.
Answer xai_error(int status, const std::string& code, const std::string& message);

// An images answer: {"created", "data": [{"b64_json": ...}, ...]} with each image base64-encoded.
Answer image_answer(const std::vector<std::string>& images);
// The list of models a key test reads.
Answer model_list();
// Audio bytes as a speech endpoint sends them.
Answer audio_answer(std::string bytes);

// The standard base64 form of `bytes`.
std::string base64(const std::string& bytes);

// An HTTPS front on 127.0.0.1 for a plain double: it holds a fresh self-signed certificate for 127.0.0.1 (written to
// `cert_file()`, to name in SSL_CERT_FILE) and relays each connection's bytes to the double's port.
class TlsFront {
public:
    explicit TlsFront(unsigned short backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // "https://127.0.0.1:{port}" followed by `target`.
    std::string url(const std::string& target = "") const;
    const std::filesystem::path& cert_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
