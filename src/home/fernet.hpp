#pragma once
// Fernet tokens (the published format the diary uses): version
// byte 0x80, 64-bit big-endian timestamp, 128-bit IV, AES-128-CBC ciphertext
// with PKCS7 padding and an HMAC-SHA256 tag over all of it, URL-safe base64
// with padding. The key is the URL-safe base64 text of 32 bytes: the first 16
// sign, the last 16 encrypt. Tokens never expire here (no TTL).

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta::fernet {

// A key that is not 32 URL-safe base64-encoded bytes.
class InvalidKey : public std::invalid_argument {
public:
    InvalidKey() : std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.") {}
};

// A token that the key does not open: another key, an altered or truncated token.
class InvalidToken : public std::runtime_error {
public:
    InvalidToken() : std::runtime_error("Invalid Fernet token: the key does not open it or it was altered") {}
};

// Takes a token's text piece by piece.
using TokenSink = std::function<void(std::string_view)>;

// Writes the token of data given piece by piece, without holding the data, the
// ciphertext or the token whole: a diary is tens of megabytes. The key is checked
// when it is made (InvalidKey); the token is complete once `finish` returns.
class Encryptor {
public:
    // Stamped with the current time, under a fresh random IV.
    Encryptor(std::string_view key, TokenSink sink);
    // With a given IV (16 bytes) and timestamp, for reproducible tests.
    Encryptor(std::string_view key, std::string_view iv, std::uint64_t timestamp, TokenSink sink);
    ~Encryptor();
    Encryptor(const Encryptor&) = delete;
    Encryptor& operator=(const Encryptor&) = delete;

    void update(std::string_view data);
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The token (ASCII text) of `data` under `key`, stamped with the current time.
std::string encrypt(std::string_view data, std::string_view key);
// As encrypt, with a given IV (16 bytes) and timestamp, for reproducible tests.
std::string encrypt(std::string_view data, std::string_view key, std::string_view iv, std::uint64_t timestamp);
// The data inside `token`; surrounding whitespace of the token is ignored.
std::string decrypt(std::string_view token, std::string_view key);

// URL-safe base64 with padding, and its inverse (InvalidToken-free: returns false on bad text).
std::string base64url_encode(std::string_view bytes);
bool base64url_decode(std::string_view text, std::string& bytes);

}  // namespace orvanta::fernet
