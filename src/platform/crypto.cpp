#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace orvanta::crypto {
namespace {

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string base64_with(std::string_view bytes, const char* alphabet) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                    static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string hex(const unsigned char* data, std::size_t size) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace

void release_thread_state() { OPENSSL_thread_stop(); }

std::string derive_key(std::string_view secret, std::string_view salt) {
    std::array<unsigned char, 32> key{};
    if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), bytes_of(salt), static_cast<int>(salt.size()),
                          kKeyIterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
        throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
    }
    return base64_with(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), kUrlSafe);
}

std::string sha256(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return hex(digest.data(), length);
}

std::string sha256_value(const Json& value) {
    if (value.is_string()) {
        return sha256(std::string_view(value.get_ref<const std::string&>()));
    }
    return sha256(std::string_view(to_line(value)));
}

std::string hmac_sha1(std::string_view message, std::string_view key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> tag{};
    unsigned int length = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(), tag.data(),
             &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    return base64_with(std::string_view(reinterpret_cast<const char*>(tag.data()), length), kStandard);
}

std::string generate_unique_id(std::string_view text) { return sha256(text).substr(0, 6); }

std::string base64_encode(std::string_view bytes) { return base64_with(bytes, kStandard); }

std::optional<std::string> base64_decode(std::string_view text) {
    // OpenSSL's streaming decoder takes padding, white space and line breaks as base64 text carries them.
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!context) {
        throw std::runtime_error("out of memory for base64 decoding");
    }
    EVP_DecodeInit(context.get());
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    int written = 0;
    std::size_t produced = 0;
    constexpr std::size_t kPiece = 1 << 20;  // EVP_DecodeUpdate takes an int length
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        const std::string_view piece = text.substr(at, kPiece);
        if (EVP_DecodeUpdate(context.get(), out + produced, &written, bytes_of(piece), static_cast<int>(piece.size())) <
            0) {
            return std::nullopt;
        }
        produced += static_cast<std::size_t>(written);
    }
    if (EVP_DecodeFinal(context.get(), out + produced, &written) < 0) {
        return std::nullopt;
    }
    produced += static_cast<std::size_t>(written);
    bytes.resize(produced);
    return bytes;
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    return bytes;
}

std::uint32_t random_below(std::uint32_t bound) {
    if (bound == 0) {
        throw std::invalid_argument("random_below needs a positive bound");
    }
    // Rejection sampling: draws at or above the largest multiple of `bound` would favour small numbers.
    const std::uint64_t span = std::uint64_t{1} << 32;
    const std::uint64_t limit = span - span % bound;
    while (true) {
        const std::string raw = random_bytes(4);
        const std::uint32_t draw = (static_cast<std::uint32_t>(static_cast<unsigned char>(raw[0])) << 24) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(raw[1])) << 16) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(raw[2])) << 8) |
                                   static_cast<std::uint32_t>(static_cast<unsigned char>(raw[3]));
        if (draw < limit) {
            return draw % bound;
        }
    }
}

}  // namespace orvanta::crypto
