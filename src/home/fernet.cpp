#include "home/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <time.h>

#include <array>
#include <memory>

namespace orvanta::fernet {
namespace {

constexpr std::size_t kHeader = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kTag = 32;
constexpr unsigned char kVersion = 0x80;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Key {
    std::array<unsigned char, 16> signing{};
    std::array<unsigned char, 16> encryption{};
};

Key split_key(std::string_view text) {
    std::string bytes;
    if (!base64url_decode(text, bytes) || bytes.size() != 32) {
        throw InvalidKey();
    }
    Key key;
    std::copy(bytes.begin(), bytes.begin() + 16, key.signing.begin());
    std::copy(bytes.begin() + 16, bytes.end(), key.encryption.begin());
    return key;
}

std::array<unsigned char, kTag> tag_of(const Key& key, std::string_view signed_part) {
    std::array<unsigned char, kTag> tag{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.signing.data(), static_cast<int>(key.signing.size()),
             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), tag.data(),
             &length) == nullptr ||
        length != kTag) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return tag;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS7 padding, appended to `out`; `encrypting` false decrypts. Returns false when the padding is
// wrong.
bool aes_cbc(bool encrypting, const Key& key, const unsigned char* iv, std::string_view in, std::string& out) {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.encryption.data(), iv,
                                      encrypting ? 1 : 0) != 1) {
        throw std::runtime_error("AES-128-CBC initialisation failed");
    }
    const std::size_t start = out.size();
    out.resize(start + in.size() + 16);
    auto* at = reinterpret_cast<unsigned char*>(out.data()) + start;
    int written = 0;
    if (EVP_CipherUpdate(context.get(), at, &written, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1) {
        return false;
    }
    int last = 0;
    if (EVP_CipherFinal_ex(context.get(), at + written, &last) != 1) {
        return false;
    }
    out.resize(start + static_cast<std::size_t>(written + last));
    return true;
}

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

std::string_view strip(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    // Written by index into a buffer sized once: a diary is tens of megabytes.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t n = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t(in[i]) << 16;
        if (rest == 2) {
            n |= std::uint32_t(in[i + 1]) << 8;
        }
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        if (rest == 2) {
            o[2] = kAlphabet[(n >> 6) & 63];
        }
    }
    return out;
}

bool base64url_decode(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool final_group = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=' && final_group && j >= 2) {
                values[j] = 0;
                ++padding;
            } else if (padding > 0 || (values[j] = sextet(c)) < 0) {
                return false;
            }
        }
        const std::uint32_t n = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        bytes += static_cast<char>((n >> 16) & 0xFF);
        if (padding < 2) {
            bytes += static_cast<char>((n >> 8) & 0xFF);
        }
        if (padding < 1) {
            bytes += static_cast<char>(n & 0xFF);
        }
    }
    return true;
}

std::string encrypt(std::string_view data, std::string_view key, std::string_view iv, std::uint64_t timestamp) {
    const Key parts = split_key(key);
    if (iv.size() != 16) {
        throw std::invalid_argument("a Fernet IV has 16 bytes");
    }
    std::string token;
    token.reserve(kHeader + data.size() + 16 + kTag);
    token += static_cast<char>(kVersion);
    for (int shift = 56; shift >= 0; shift -= 8) {
        token += static_cast<char>((timestamp >> shift) & 0xFF);
    }
    token.append(iv);
    if (!aes_cbc(true, parts, reinterpret_cast<const unsigned char*>(iv.data()), data, token)) {
        throw std::runtime_error("AES-128-CBC encryption failed");
    }
    const auto tag = tag_of(parts, token);
    token.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    return base64url_encode(token);
}

std::string encrypt(std::string_view data, std::string_view key) {
    std::array<unsigned char, 16> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw std::runtime_error("no secure random bytes for the Fernet IV");
    }
    const auto timestamp = static_cast<std::uint64_t>(::time(nullptr));
    return encrypt(data, key, std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()), timestamp);
}

std::string decrypt(std::string_view token, std::string_view key) {
    const Key parts = split_key(key);
    std::string raw;
    if (!base64url_decode(strip(token), raw) || raw.size() < kHeader + 16 + kTag ||
        (raw.size() - kHeader - kTag) % 16 != 0 || static_cast<unsigned char>(raw[0]) != kVersion) {
        throw InvalidToken();
    }
    const std::string_view signed_part(raw.data(), raw.size() - kTag);
    const auto expected = tag_of(parts, signed_part);
    if (CRYPTO_memcmp(expected.data(), raw.data() + signed_part.size(), kTag) != 0) {
        throw InvalidToken();
    }
    std::string data;
    const auto* iv = reinterpret_cast<const unsigned char*>(raw.data()) + 9;
    if (!aes_cbc(false, parts, iv, signed_part.substr(kHeader), data)) {
        throw InvalidToken();
    }
    return data;
}

}  // namespace orvanta::fernet
