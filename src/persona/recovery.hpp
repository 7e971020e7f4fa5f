#pragma once
// The recovery phrase of a persona and the key it opens the diary with: 24
// words drawn from the BIP-39 English list, kept in the system's secret store
// under the persona id, and stretched with PBKDF2 (salted with the persona id)
// into a Fernet key.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/records.hpp"

namespace orvanta::persona {

namespace asio = boost::asio;

inline constexpr std::string_view kUnsupportedOs = "Orvanta requires Linux, macOS, or Windows";
inline constexpr std::string_view kSaveFailed = "Failed to save encryption phrase to secure storage";
inline constexpr std::string_view kRetrieveFailed = "Failed to retrieve encryption phrase from secure storage";

// The 2048 words of data/wordlist/english.txt under the installation root, read
// once. Throws std::runtime_error when the file is missing or does not hold
// 2048 distinct words.
const std::vector<std::string>& wordlist();

// `count` words drawn independently and uniformly from the word list with the
// secure random source, joined by single spaces. No checksum word is added.
std::string choose(std::size_t count);

// A new 24-word phrase.
std::string generate_recovery_phrases();

// Throws UnsupportedOS "Orvanta requires Linux, macOS, or Windows" when
// `platform` (the supported platform's name, as os::get_supported gives it) is none.
void require_supported_os(const std::optional<std::string>& platform);

// Stores the phrase in the secret store under the persona id. Throws
// UnsupportedOS, or SecretStorageError "Failed to save encryption phrase to
// secure storage" for any failure of the store.
asio::awaitable<void> save_phrases(const Persona& persona, std::string phrase);

// The phrase stored for the persona. Throws UnsupportedOS, or
// SecretStorageError "Failed to retrieve encryption phrase from secure
// storage" when the store fails or holds none.
asio::awaitable<std::string> get_phrases(const Persona& persona);

// The persona key (44 characters, a Fernet key) of the phrase and persona id,
// derived on the blocking pool. Nothing caches it.
asio::awaitable<std::string> persona_key(std::string phrase, std::string persona_id);

// Whether `program` is on this machine. Throws UnsupportedOS as above.
asio::awaitable<bool> is_installed(std::string program);

}  // namespace orvanta::persona
