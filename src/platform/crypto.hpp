#pragma once
// Cryptographic primitives over OpenSSL: the persona key derivation (PBKDF2),
// digests, the HMAC behind OAuth 1.0a signatures, and secure random numbers.
// Fernet tokens, which the diary is made of, live in home/fernet.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json_text.hpp"

namespace orvanta::crypto {

// Rounds of PBKDF2 for a persona key; fixed, because every diary ever written depends on it.
inline constexpr int kKeyIterations = 480000;

// Frees OpenSSL's state of the calling thread (its error queue and caches).
// Threads of a pool that outlives OpenSSL's own clean-up at exit call it after
// each piece of crypto work, so nothing of theirs is left behind.
void release_thread_state();

// PBKDF2-HMAC-SHA256 of `secret` with `salt`, 480000 rounds, 32 bytes, as
// URL-safe base64 with padding (44 characters): directly usable as a Fernet key.
// Takes about a tenth of a second: keep it off the event loop.
std::string derive_key(std::string_view secret, std::string_view salt);

// Lower-case hex SHA-256 of the bytes.
std::string sha256(std::string_view bytes);
// The same for any value: a JSON text is hashed as its UTF-8 bytes, anything
// else as its one-line JSON text.
std::string sha256_value(const Json& value);

// Standard base64 (with padding) of HMAC-SHA1 keyed with `key` over `message`.
std::string hmac_sha1(std::string_view message, std::string_view key);

// The first 6 hex characters of sha256 of `text`.
std::string generate_unique_id(std::string_view text);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// The bytes of standard base64 text (padding optional, line breaks allowed); none when it is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// `count` bytes from the operating system's secure random source.
std::string random_bytes(std::size_t count);
// A uniformly drawn number in [0, bound), from the secure source (no modulo bias). `bound` must be positive.
std::uint32_t random_below(std::uint32_t bound);

}  // namespace orvanta::crypto
