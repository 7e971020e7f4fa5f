#include "persona/recovery.hpp"

#include <fstream>
#include <set>
#include <stdexcept>

#include "platform/blocking.hpp"
#include "platform/crypto.hpp"
#include "platform/os.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"

namespace orvanta::persona {
namespace {

constexpr std::size_t kWordCount = 2048;
constexpr std::size_t kPhraseWords = 24;

std::vector<std::string> load_wordlist() {
    const std::filesystem::path file = installation_root() / "data" / "wordlist" / "english.txt";
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("The recovery word list is missing: " + file.string());
    }
    std::vector<std::string> words;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (!line.empty()) {
            words.push_back(line);
        }
    }
    // A damaged list would silently weaken every phrase drawn from it.
    if (words.size() != kWordCount || std::set<std::string>(words.begin(), words.end()).size() != kWordCount) {
        throw std::runtime_error("The recovery word list must hold 2048 distinct words: " + file.string());
    }
    return words;
}

}  // namespace

const std::vector<std::string>& wordlist() {
    static const std::vector<std::string> words = load_wordlist();
    return words;
}

std::string choose(std::size_t count) {
    const std::vector<std::string>& words = wordlist();
    std::string phrase;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            phrase += ' ';
        }
        phrase += words[crypto::random_below(static_cast<std::uint32_t>(words.size()))];
    }
    return phrase;
}

std::string generate_recovery_phrases() {
    logger::info("Generating recovery phrase");
    return choose(kPhraseWords);
}

void require_supported_os(const std::optional<std::string>& platform) {
    if (!platform) {
        throw UnsupportedOS(std::string(kUnsupportedOs));
    }
}

asio::awaitable<void> save_phrases(const Persona& persona, std::string phrase) {
    require_supported_os(os::get_supported());
    logger::info("Saving encryption phrase", {{"persona_id", persona.id}});
    std::exception_ptr failure;
    try {
        co_await os::store_secret(persona.id, std::move(phrase));
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        // The store's own words go to the log only; the caller gets the fixed message.
        logger::error("Secret store failed", {{"persona_id", persona.id}, {"error", failure_text(failure)}});
        throw SecretStorageError(std::string(kSaveFailed));
    }
}

asio::awaitable<std::string> get_phrases(const Persona& persona) {
    require_supported_os(os::get_supported());
    logger::info("Retrieving encryption phrase", {{"persona_id", persona.id}});
    std::exception_ptr failure;
    std::string phrase;
    try {
        phrase = co_await os::retrieve_secret(persona.id);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        logger::error("Secret store failed", {{"persona_id", persona.id}, {"error", failure_text(failure)}});
        throw SecretStorageError(std::string(kRetrieveFailed));
    }
    if (phrase.empty()) {
        throw SecretStorageError(std::string(kRetrieveFailed));
    }
    co_return phrase;
}

asio::awaitable<std::string> persona_key(std::string phrase, std::string persona_id) {
    logger::info("Deriving persona key", {{"persona_id", persona_id}});
    co_return co_await run_blocking([phrase = std::move(phrase), persona_id = std::move(persona_id)] {
        return crypto::derive_key(phrase, persona_id);
    });
}

asio::awaitable<bool> is_installed(std::string program) {
    require_supported_os(os::get_supported());
    logger::info("Checking if program is installed", {{"program", program}});
    co_return co_await os::is_installed(std::move(program));
}

}  // namespace orvanta::persona
