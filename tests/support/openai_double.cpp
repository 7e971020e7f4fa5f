#include "support/openai_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvanta::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kCompletionId = "chatcmpl-9x2Lq";
constexpr long kCreated = 1718000000;

std::string dump(const json& value) { return value.dump(); }

// One choice chunk of the stream, as the service frames it.
json choice_chunk(json delta, json finish_reason = nullptr) {
    return json{{"id", kCompletionId},
                {"object", "chat.completion.chunk"},
                {"created", kCreated},
                {"model", "gpt-4o-2024-08-06"},
                {"choices", json::array({json{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"logprobs", nullptr},
                                              {"finish_reason", std::move(finish_reason)}}})}};
}

}  // namespace

CompletionStream& CompletionStream::event(const std::string& json_text) {
    wire_ += "data: " + json_text + "\n\n";
    return *this;
}

CompletionStream& CompletionStream::content(const std::string& text) {
    return event(dump(choice_chunk(json{{"content", text}})));
}

CompletionStream& CompletionStream::arguments(const std::string& piece) {
    json call = {{"index", 0}};
    if (tool_pieces_++ == 0) {
        call["id"] = "call_7Hq2";
        call["type"] = "function";
        call["function"] = json{{"name", "deciding"}, {"arguments", piece}};
    } else {
        call["function"] = json{{"arguments", piece}};
    }
    return event(dump(choice_chunk(json{{"tool_calls", json::array({call})}})));
}

CompletionStream& CompletionStream::refusal(const std::string& text) {
    return event(dump(choice_chunk(json{{"content", nullptr}, {"refusal", text}})));
}

CompletionStream& CompletionStream::finish(const std::string& reason) {
    return event(dump(choice_chunk(json::object(), reason)));
}

CompletionStream& CompletionStream::usage(int prompt_tokens, int completion_tokens, std::optional<int> cached) {
    json usage = {{"prompt_tokens", prompt_tokens},
                  {"completion_tokens", completion_tokens},
                  {"total_tokens", prompt_tokens + completion_tokens},
                  {"prompt_tokens_details", cached ? json{{"cached_tokens", *cached}} : json(nullptr)}};
    return event(dump(json{{"id", kCompletionId},
                           {"object", "chat.completion.chunk"},
                           {"created", kCreated},
                           {"choices", json::array()},
                           {"usage", std::move(usage)}}));
}

CompletionStream& CompletionStream::error(const std::string& error_json) {
    return event("{\"error\": " + error_json + "}");
}

CompletionStream& CompletionStream::raw(const std::string& line) {
    wire_ += line + "\n\n";
    return *this;
}

CompletionStream& CompletionStream::done() { return event("[DONE]"); }

Answer CompletionStream::answer(std::size_t piece, bool cut) const {
    Answer answer = Answer::stream(200, "text/event-stream; charset=utf-8");
    for (std::size_t at = 0; at < wire_.size(); at += piece) {
        answer.chunk(wire_.substr(at, piece));
    }
    if (cut) {
        answer.cut();
    }
    return answer;
}

Answer openai_error(int status, const std::string& code, const std::string& message,
                    std::optional<int> retry_after_seconds) {
    const char* type = status == 401 ? "invalid_request_error" : status == 429 ? "requests" : "server_error";
    Answer answer = Answer::json(
        status, dump(json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}}));
    if (retry_after_seconds) {
        answer.header("retry-after", std::to_string(*retry_after_seconds));
        answer.header("x-ratelimit-remaining-requests", "0");
    }
    return answer;
}

Answer xai_error(int status, const std::string& code, const std::string& message) {
    return Answer::json(status, dump(json{{"code", code}, {"error", message}}));
}

std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

Answer image_answer(const std::vector<std::string>& images) {
    json data = json::array();
    for (const std::string& image : images) {
        data.push_back(json{{"b64_json", base64(image)}, {"revised_prompt", "A quiet harbour at dawn"}});
    }
    return Answer::json(200, dump(json{{"created", kCreated}, {"data", std::move(data)}}));
}

Answer model_list() {
    return Answer::json(
        200, dump(json{{"object", "list"},
                       {"data",
                        json::array({json{
                            {"id", "gpt-4o"}, {"object", "model"}, {"created", kCreated}, {"owned_by", "system"}}})}}));
}

Answer audio_answer(std::string bytes) { return Answer::text(200, std::move(bytes), "audio/mpeg"); }

// --- TLS front ---------------------------------------------------------------------------------------------------

struct TlsFront::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SSL_CTX* context = nullptr;
    std::filesystem::path cert_file;
    int listener = -1;
    unsigned short port = 0;
    unsigned short backend_port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    void make_certificate() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "IP:127.0.0.1"},
                                                          {NID_basic_constraints, "critical,CA:TRUE"},
                                                          {NID_key_usage, "critical,digitalSignature,keyCertSign"}};
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert, key, EVP_sha256());
        cert_file = std::filesystem::temp_directory_path() /
                    ("orvanta-openai-tls-" + std::to_string(::getpid()) + "-" + std::to_string(port) + ".pem");
        FILE* out = std::fopen(cert_file.c_str(), "w");
        if (out == nullptr) {
            throw std::runtime_error("cannot write the certificate file");
        }
        PEM_write_X509(out, cert);
        std::fclose(out);
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, cert);
        SSL_CTX_use_PrivateKey(context, key);
    }

    void listen() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 8) != 0) {
            throw std::runtime_error("the TLS front cannot listen");
        }
        socklen_t length = sizeof(address);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }

    int connect_backend() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(backend_port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Relays bytes both ways until either side closes.
    void relay(SSL* ssl, int client, int backend) {
        char buffer[16 * 1024];
        while (!stop) {
            pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 20) <= 0) {
                continue;
            }
            if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const int n = SSL_read(ssl, buffer, sizeof(buffer));
                if (n <= 0 || ::send(backend, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                    return;
                }
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(backend, buffer, sizeof(buffer), 0);
                if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) != n) {
                    return;
                }
            }
        }
    }

    void serve() {
        while (!stop) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            const timeval limit{5, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, client);
            if (SSL_accept(ssl) == 1) {
                if (const int backend = connect_backend(); backend >= 0) {
                    relay(ssl, client, backend);
                    ::close(backend);
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(client);
        }
    }
};

TlsFront::TlsFront(unsigned short backend_port) : impl_(std::make_unique<Impl>()) {
    impl_->backend_port = backend_port;
    impl_->listen();
    impl_->make_certificate();
    impl_->thread = std::thread([impl = impl_.get()] {
        // OpenSSL writes to the socket with write(): a client that hangs up first (one that refused the certificate)
        // would raise SIGPIPE and end the whole test binary. Blocked on this thread, the write fails with EPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        impl->serve();
    });
}

TlsFront::~TlsFront() {
    impl_->stop = true;
    impl_->thread.join();
    ::close(impl_->listener);
    SSL_CTX_free(impl_->context);
    X509_free(impl_->cert);
    EVP_PKEY_free(impl_->key);
    std::filesystem::remove(impl_->cert_file);
}

std::string TlsFront::url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + target;
}

const std::filesystem::path& TlsFront::cert_file() const { return impl_->cert_file; }

}  // namespace orvanta::testing
