// Writing the diary of a 20 MB home: the whole write_diary, split into the key
// derivation (480000 PBKDF2 rounds, fixed by design) and everything else
// (archiving, encrypting, writing). Goal: everything else under 0.5 s.
// Then bringing the persona back from that diary onto an empty home (migrate:
// open, unpack, merge, a fresh diary), again beyond its key derivations.
//
// The whole write_diary needs the system's secret store (run it under a D-Bus
// session with an unlocked keyring, as scripts/test.sh does); without one the
// driver reports the steps only.

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "home/paths.hpp"
#include "persona/diary.hpp"
#include "persona/records.hpp"
#include "persona/recovery.hpp"
#include "platform/crypto.hpp"
#include "runtime/loop.hpp"
#include "support/run_coro.hpp"

namespace fs = std::filesystem;
using namespace orvanta;

namespace {

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A home like a year-old persona's: photos and voice notes (incompressible) and
// text (conversation history, knowledge files, memory), 20 MB in all.
void fill_home(const std::string& id) {
    for (int i = 0; i < 12; ++i) {
        write(paths::media(id) / ("photo-" + std::to_string(i) + ".jpg"), crypto::random_bytes(1024 * 1024));
    }
    std::string line;
    for (int i = 0; i < 80; ++i) {
        line += "[2026-04-17T09:30:12+02:00] person: a sentence about the day, the weather and tea " +
                std::to_string(i) + "\n";
    }
    std::string text;
    while (text.size() < 1024 * 1024) {
        text += line;
    }
    for (int i = 0; i < 8; ++i) {
        write(paths::history(id) / ("conversation-2026-01-0" + std::to_string(i + 1) + ".md"), text);
    }
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "orvanta-diary-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path scratch = pattern;
    ::setenv("ORVANTA_HOME", (scratch / "root").c_str(), 1);

    auto persona = std::make_shared<Persona>(Persona{.name = "Bench", .thinking = {.name = "orvanta-bench"}});
    const std::string& id = persona->id;
    fill_home(id);
    paths::save_as_json(id, paths::persona_identity(id), *persona);
    std::uintmax_t home_bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(paths::home(id))) {
        if (entry.is_regular_file()) {
            home_bytes += entry.file_size();
        }
    }
    const std::string phrase = persona::generate_recovery_phrases();

    std::string key;
    std::string archive;
    std::string token;
    const double derive = seconds([&] { key = crypto::derive_key(phrase, id); });
    const double zip = seconds([&] { archive = paths::zip_home(id); });
    const double encrypt = seconds([&] { token = paths::encrypt(archive, key); });
    const double store = seconds([&] { persona::store_diary(id, archive, key); });  // encrypts again, then writes
    std::printf("home: %.1f MB, archive %.1f MB, diary %.1f MB\n", home_bytes / 1e6, archive.size() / 1e6,
                token.size() / 1e6);
    std::printf("key derivation:          %.3f s\n", derive);
    std::printf("zip_home:                %.3f s\n", zip);
    std::printf("encrypt:                 %.3f s\n", encrypt);
    std::printf("encrypt + atomic write:  %.3f s\n", store);
    std::printf("beyond key derivation:   %.3f s (zip + encrypt + write; goal < 0.5 s)\n", zip + store);

    boost::asio::io_context io;
    bool stored = false;
    try {
        testing::run_coro(io, [](Persona p, std::string words) -> boost::asio::awaitable<bool> {
            co_await persona::save_phrases(p, std::move(words));
            co_return true;
        }(*persona, phrase));
        stored = true;
    } catch (const std::exception& e) {
        std::printf("write_diary: skipped, the secret store is not available (%s)\n", e.what());
    }
    if (stored) {
        Outcome<persona::WriteDiaryData> outcome;
        const double total = seconds([&] { outcome = testing::run_coro(io, persona::write_diary(persona)); });
        std::printf("write_diary total:       %.3f s (%s)\n", total,
                    outcome.success ? "saved" : outcome.message.c_str());
        std::printf("write_diary beyond key:  %.3f s (total minus the key derivation measured above)\n",
                    total - derive);

        // Her home gone, the diary brings her back. A cloud thinking model keeps the engine out of the figure.
        const fs::path diary = scratch / (id + ".diary");
        fs::copy_file(persona::diary_file(id), diary);
        fs::remove_all(paths::home(id).parent_path());
        persona::MigrateRequest request{
            .diary_path = diary,
            .phrase = phrase,
            .thinking = Model{.name = "bench-model", .provider = "openai", .api_key = "bench-key"}};
        Outcome<persona::MigrateData> restored;
        const double migrated =
            seconds([&] { restored = testing::run_coro(io, persona::migrate(std::move(request))); });
        std::printf("migrate total:           %.3f s (%s)\n", migrated,
                    restored.success ? "restored" : restored.message.c_str());
        std::printf(
            "migrate beyond keys:     %.3f s (total minus two key derivations: opening the diary and the "
            "fresh one; goal < 0.5 s)\n",
            migrated - 2 * derive);
        if (restored.success) {
            // The steps of opening a diary into a home that already holds it, each timed alone.
            std::string opened;
            const fs::path staging = paths::staging(id);
            const double decrypt = seconds([&] { opened = paths::decrypt(diary, key); });
            const double unzip = seconds([&] { paths::unzip(id, opened); });
            const double move = seconds([&] { paths::move_recursively(staging, paths::home(id)); });
            const double remove = seconds([&] { paths::delete_recursively(staging); });
            std::printf("  read + decrypt:        %.3f s\n", decrypt);
            std::printf("  unzip to staging:      %.3f s\n", unzip);
            std::printf("  move into the home:    %.3f s\n", move);
            std::printf("  remove the staging:    %.3f s\n", remove);
        }
        std::system(("secret-tool clear application orvanta key '" + id + "' 2>/dev/null").c_str());
    }
    fs::remove_all(scratch);
    return 0;
}
