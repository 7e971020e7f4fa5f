#include "persona/recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "persona/persona_fixture.hpp"
#include "platform/os.hpp"
#include "runtime/errors.hpp"

namespace orvanta {
namespace {

using testing::PersonaTest;

std::vector<std::string> words_of(const std::string& phrase) {
    std::vector<std::string> words;
    std::istringstream in(phrase);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

TEST(WordList, IsTheBip39EnglishList) {
    const std::vector<std::string>& words = persona::wordlist();
    ASSERT_EQ(words.size(), 2048u);
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), 2048u);
    EXPECT_EQ(words.front(), "abandon");
    EXPECT_EQ(words.back(), "zoo");
}

TEST(RecoveryPhrase, HasTwentyFourLowerCaseListWordsSeparatedBySingleSpaces) {
    const std::vector<std::string>& list = persona::wordlist();
    const std::set<std::string> known(list.begin(), list.end());
    const std::string phrase = persona::generate_recovery_phrases();
    const std::vector<std::string> words = words_of(phrase);
    ASSERT_EQ(words.size(), 24u);
    for (const std::string& word : words) {
        EXPECT_TRUE(known.contains(word)) << word;
        EXPECT_EQ(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << word;
    }
    EXPECT_EQ(phrase.find("  "), std::string::npos);
    EXPECT_NE(phrase.front(), ' ');
    EXPECT_NE(phrase.back(), ' ');
    EXPECT_NE(persona::generate_recovery_phrases(), phrase);
}

TEST(RecoveryPhrase, DrawsFromTheWholeList) {
    // 200 draws of 24 words: a draw confined to part of the list (a bias in
    // the index arithmetic) would miss both ends of it.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        for (const std::string& word : words_of(persona::choose(24))) {
            seen.insert(word);
        }
    }
    EXPECT_GT(seen.size(), 1500u);
    EXPECT_EQ(persona::choose(0), "");
}

TEST(SupportedOs, AnythingButLinuxMacOsOrWindowsIsRefused) {
    try {
        persona::require_supported_os(std::nullopt);
        FAIL() << "expected UnsupportedOS";
    } catch (const UnsupportedOS& e) {
        EXPECT_STREQ(e.what(), "Orvanta requires Linux, macOS, or Windows");
    }
    EXPECT_NO_THROW(persona::require_supported_os(std::string("linux")));
}

TEST_F(PersonaTest, PersonaKeyIsStableAndSaltedWithThePersonaId) {
    const std::string key = run(persona::persona_key("alpha bravo", "id-one"));
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(run(persona::persona_key("alpha bravo", "id-one")), key);
    EXPECT_NE(run(persona::persona_key("alpha bravo", "id-two")), key);
    ASSERT_EQ(entries("Deriving persona key").size(), 3u);
    EXPECT_EQ(entries("Deriving persona key")[0].context, (Json{{"persona_id", "id-one"}}));
}

TEST_F(PersonaTest, PhraseRoundTripsThroughTheSecretStore) {
    require_keyring();
    Persona persona{.name = "Ada", .thinking = {.name = "llama3"}};
    forget_later(persona.id);
    const std::string phrase = persona::generate_recovery_phrases();
    run(persona::save_phrases(persona, phrase));
    EXPECT_EQ(testing::shell("timeout 20 secret-tool lookup application orvanta key '" + persona.id + "'"), phrase);
    EXPECT_EQ(run(persona::get_phrases(persona)), phrase);
    EXPECT_EQ(entries("Saving encryption phrase").size(), 1u);
    EXPECT_EQ(entries("Retrieving encryption phrase").size(), 1u);
}

TEST_F(PersonaTest, StoreFailuresBecomeSecretStorageErrorsWithFixedMessages) {
    lock_keyring();
    Persona persona{.name = "Ada", .thinking = {.name = "llama3"}};
    try {
        run(persona::save_phrases(persona, "some words"));
        FAIL() << "expected SecretStorageError";
    } catch (const SecretStorageError& e) {
        EXPECT_STREQ(e.what(), "Failed to save encryption phrase to secure storage");
    }
    Persona stranger{.name = "Bea", .thinking = {.name = "llama3"}};
    try {
        run(persona::get_phrases(stranger));
        FAIL() << "expected SecretStorageError";
    } catch (const SecretStorageError& e) {
        EXPECT_STREQ(e.what(), "Failed to retrieve encryption phrase from secure storage");
    }
    // The store's own complaint reaches the log, never the phrase.
    ASSERT_FALSE(entries("Secret store failed").empty());
    EXPECT_THAT(entries("Secret store failed")[0].context.dump(), ::testing::HasSubstr("locked collection"));
    EXPECT_THAT(entries("Secret store failed")[0].context.dump(), ::testing::Not(::testing::HasSubstr("some words")));
}

TEST_F(PersonaTest, MissingPhraseIsAFailure) {
    require_keyring();
    Persona persona{.name = "Ada", .thinking = {.name = "llama3"}};
    EXPECT_THROW(run(persona::get_phrases(persona)), SecretStorageError);
}

TEST_F(PersonaTest, IsInstalledAsksThePlatform) {
    EXPECT_TRUE(run(persona::is_installed("sh")));
    EXPECT_FALSE(run(persona::is_installed("orvanta-no-such-program")));
    EXPECT_EQ(entries("Checking if program is installed").size(), 2u);
}

}  // namespace
}  // namespace orvanta
