#pragma once
// The diary: the persona's whole home as a ZIP archive inside one Fernet
// token, under the key derived from the recovery phrase and the persona id.
// One file per persona, diary/{id}/{id}.diary, replaced atomically on every
// write: a failed or interrupted write leaves the earlier diary as it was.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/records.hpp"

namespace orvanta::persona {

namespace asio = boost::asio;

inline constexpr std::string_view kDiaryUnsupportedOs = "Your operating system is not supported.";
inline constexpr std::string_view kDiarySecretStorage =
    "Could not access secure storage. Please check your system keyring is available.";
inline constexpr std::string_view kDiaryFailed = "Could not save the persona diary.";

struct WriteDiaryData {
    std::string diary_path;
};
Json storage(const WriteDiaryData& data);
Json safe(const WriteDiaryData& data);

// diary/{id}/{id}.diary under the root.
std::filesystem::path diary_file(std::string_view persona_id);

// Encrypts `archive` under `key` and writes the token as the persona's diary,
// replacing the earlier one atomically (temporary file, flush, rename); returns
// the file. Blocking.
std::filesystem::path store_diary(std::string_view persona_id, std::string_view archive, std::string_view key);

// Archives the persona's home and writes it, encrypted, as its diary. Signals
// "Saving diary", then "Diary saved" or "Diary failed" (reason
// "unsupported_os", "secret_storage" or "diary").
asio::awaitable<Outcome<WriteDiaryData>> write_diary(std::shared_ptr<Persona> persona);

// Opens the diary file with the phrase and the persona id and unpacks the
// archive into the persona's staging directory, which it returns. Throws
// fernet::InvalidToken when the phrase or id does not open it.
asio::awaitable<std::filesystem::path> read_diary(std::string phrase, std::string persona_id,
                                                  std::filesystem::path file);

}  // namespace orvanta::persona
