#include "persona/diary.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "home/fernet.hpp"
#include "home/paths.hpp"
#include "persona/persona_fixture.hpp"
#include "persona/recovery.hpp"
#include "platform/crypto.hpp"

namespace orvanta {
namespace {

using testing::FileSizeLimit;
using testing::PersonaTest;
using testing::slurp;
using testing::spit;
using testing::tree;
namespace fs = std::filesystem;

// Replaces the n-th word of the phrase by another word of the list.
std::string with_word_changed(const std::string& phrase, std::size_t n) {
    std::vector<std::string> words;
    std::istringstream in(phrase);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    words.at(n) = words.at(n) == "zoo" ? "abandon" : "zoo";
    std::string out;
    for (const std::string& word : words) {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

class DiaryTest : public PersonaTest {
public:
    void SetUp() override {
        PersonaTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = {.name = "orvanta-x"}});
        spit(paths::persona_identity(persona->id), "{\"id\": \"" + persona->id + "\"}");
        spit(paths::history(persona->id) / "conversation-2026-04-17.md", "[t] person: hi\n");
        phrase = persona::generate_recovery_phrases();
    }

    // Stores the phrase in the real secret store (skips the test without one).
    void store_phrase() {
        require_keyring();
        forget_later(persona->id);
        run(persona::save_phrases(*persona, phrase));
    }

    // The files inside the diary, opened with the phrase and id.
    std::vector<std::string> opened(const std::string& with_phrase, const std::string& with_id) {
        fs::path staging = run(persona::read_diary(with_phrase, with_id, persona::diary_file(persona->id)));
        return tree(staging);
    }

    std::shared_ptr<Persona> persona;
    std::string phrase;
};

TEST_F(DiaryTest, WritesTheHomeEncryptedUnderThePhraseAndId) {
    store_phrase();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    const Outcome<persona::WriteDiaryData> outcome = run(persona::write_diary(persona));
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.message, "Diary saved successfully");
    const fs::path file = root / "diary" / persona->id / (persona->id + ".diary");
    EXPECT_EQ(outcome.data->diary_path, file.string());
    EXPECT_EQ(slurp(file).rfind("gAAAAA", 0), 0u);  // a Fernet token
    EXPECT_EQ(titles(), (std::vector<std::string>{"Saving diary", "Diary saved"}));
    EXPECT_EQ(titled("Diary saved")[0]->about<Persona>(), persona);

    EXPECT_EQ(opened(phrase, persona->id),
              (std::vector<std::string>{"config.json", "history", "history/conversation-2026-04-17.md"}));
    const std::string other_id = new_id();
    EXPECT_THROW(opened(phrase, other_id), fernet::InvalidToken);
    for (std::size_t n : {0u, 23u}) {
        EXPECT_THROW(opened(with_word_changed(phrase, n), persona->id), fernet::InvalidToken) << n;
    }
}

TEST_F(DiaryTest, WritingTwiceLeavesOneFileWithTheNewerHome) {
    store_phrase();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    ASSERT_TRUE(run(persona::write_diary(persona)).success);
    spit(paths::person_identity(persona->id), "The person likes tea.");
    ASSERT_TRUE(run(persona::write_diary(persona)).success);
    EXPECT_EQ(tree(root / "diary"),
              (std::vector<std::string>{persona->id, persona->id + "/" + persona->id + ".diary"}));
    const std::vector<std::string> files = opened(phrase, persona->id);
    EXPECT_NE(std::find(files.begin(), files.end(), "person.md"), files.end());
}

struct DiaryFailure {
    std::string name;
    std::function<void(DiaryTest&)> arrange;
    std::string reason;
    std::string message;
    friend void PrintTo(const DiaryFailure& c, std::ostream* os) { *os << c.name; }
};

class DiaryFailures : public DiaryTest, public ::testing::WithParamInterface<DiaryFailure> {
protected:
    void TearDown() override {
        limit.reset();
        DiaryTest::TearDown();
    }

public:
    std::optional<FileSizeLimit> limit;
};

TEST_P(DiaryFailures, ReportTheReasonAndKeepTheEarlierDiary) {
    // An earlier diary, written without the secret store.
    const fs::path file = persona::diary_file(persona->id);
    const std::string key = crypto::derive_key(phrase, persona->id);
    persona::store_diary(persona->id, "the earlier archive", key);
    const std::string earlier = slurp(file);

    GetParam().arrange(*this);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    signals.clear();
    const Outcome<persona::WriteDiaryData> outcome = run(persona::write_diary(persona));
    limit.reset();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, GetParam().message);
    EXPECT_FALSE(outcome.data.has_value());
    ASSERT_EQ(titles(), (std::vector<std::string>{"Saving diary", "Diary failed"}));
    const Signal& failed = *titled("Diary failed")[0];
    EXPECT_EQ(failed.details.find("reason")->json(), GetParam().reason);
    EXPECT_EQ(failed.about<Persona>(), persona);
    EXPECT_FALSE(failed.details.find("error")->json().get<std::string>().empty());

    EXPECT_EQ(slurp(file), earlier);
    EXPECT_EQ(paths::decrypt(file, key), "the earlier archive");
    EXPECT_EQ(tree(file.parent_path()), std::vector<std::string>{file.filename().string()});  // no stray temporary
}

INSTANTIATE_TEST_SUITE_P(
    Diary, DiaryFailures,
    ::testing::Values(DiaryFailure{"PhraseNotInTheStore", [](DiaryTest&) {}, "secret_storage",
                                   "Could not access secure storage. Please check your system keyring is available."},
                      DiaryFailure{"KeyringLocked", [](DiaryTest& t) { t.lock_keyring(); }, "secret_storage",
                                   "Could not access secure storage. Please check your system keyring is available."},
                      DiaryFailure{"HomeIsGone",
                                   [](DiaryTest& t) {
                                       t.store_phrase();
                                       fs::remove_all(paths::home(t.persona->id));
                                   },
                                   "diary", "Could not save the persona diary."},
                      DiaryFailure{"DiskFullWhileWriting",
                                   [](DiaryTest& t) {
                                       t.store_phrase();
                                       // A home larger than what the disk still takes.
                                       spit(paths::media(t.persona->id) / "photo.bin", crypto::random_bytes(64 * 1024));
                                       static_cast<DiaryFailures&>(t).limit.emplace(32 * 1024);
                                   },
                                   "diary", "Could not save the persona diary."}),
    [](const auto& info) { return info.param.name; });

TEST_F(DiaryTest, CrashWhileWritingLeavesTheEarlierDiaryWhole) {
    store_phrase();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    ASSERT_TRUE(run(persona::write_diary(persona)).success);
    const fs::path file = persona::diary_file(persona->id);
    const std::string earlier = slurp(file);
    const std::string key = crypto::derive_key(phrase, persona->id);
    const std::string bigger = crypto::random_bytes(256 * 1024);

    // The child dies of SIGXFSZ part-way through writing the new diary, as a
    // process does that is killed mid-write.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{64 * 1024, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        persona::store_diary(persona->id, bigger, key);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write did not reach the limit";
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    EXPECT_EQ(slurp(file), earlier);
    EXPECT_NO_THROW(paths::decrypt(file, key));
    // The next write replaces it as usual, whatever the crash left beside it.
    ASSERT_TRUE(run(persona::write_diary(persona)).success);
    EXPECT_NO_THROW(paths::decrypt(file, key));
}

}  // namespace
}  // namespace orvanta
