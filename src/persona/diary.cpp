#include "persona/diary.hpp"

#include <exception>
#include <functional>

#include "home/fernet.hpp"
#include "home/keyed_store.hpp"
#include "home/paths.hpp"
#include "persona/recovery.hpp"
#include "platform/blocking.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"

namespace orvanta::persona {
namespace {

Outcome<WriteDiaryData> diary_failed(const std::shared_ptr<Persona>& persona, std::string reason, std::string error,
                                     std::string_view message) {
    bus::broadcast("Diary failed", {{"reason", std::move(reason)}, {"persona", persona}, {"error", std::move(error)}});
    return {false, std::string(message), std::nullopt};
}

using Sink = std::function<void(std::string_view)>;

// Writes as the persona's diary the token of the archive that `archive` hands to its sink in pieces, replacing the
// earlier diary atomically. The archive is encrypted and written as it comes: neither it nor its token is held whole.
std::filesystem::path seal(std::string_view persona_id, std::string_view key,
                           const std::function<void(const Sink&)>& archive) {
    const std::filesystem::path file = diary_file(persona_id);
    logger::info("Encrypting archive");
    paths::save_as_binary(file, [&](const Sink& write) {
        fernet::Encryptor encryptor(key, write);
        archive([&encryptor](std::string_view piece) { encryptor.update(piece); });
        encryptor.finish();
    });
    return file;
}

}  // namespace

Json storage(const WriteDiaryData& data) { return Json{{"diary_path", data.diary_path}}; }
Json safe(const WriteDiaryData& data) { return storage(data); }

std::filesystem::path diary_file(std::string_view persona_id) {
    return paths::diary(persona_id) / (std::string(persona_id) + ".diary");
}

std::filesystem::path store_diary(std::string_view persona_id, std::string_view archive, std::string_view key) {
    return seal(persona_id, key, [archive](const Sink& sink) { sink(archive); });
}

asio::awaitable<Outcome<WriteDiaryData>> write_diary(std::shared_ptr<Persona> persona) {
    bus::propose("Saving diary", {{"persona", persona}});
    std::string phrase;
    try {
        phrase = co_await get_phrases(*persona);
    } catch (const UnsupportedOS& e) {
        co_return diary_failed(persona, "unsupported_os", e.what(), kDiaryUnsupportedOs);
    } catch (const SecretStorageError& e) {
        co_return diary_failed(persona, "secret_storage", e.what(), kDiarySecretStorage);
    }

    const std::string id = persona->id;
    std::exception_ptr failure;
    std::string written;
    try {
        std::string key = co_await persona_key(std::move(phrase), id);
        // Archiving, encrypting and writing a large home is work for the pool, done as one stream.
        written = co_await run_blocking([id, key = std::move(key)] {
            store::instance().wait();  // the memory file saved last, not the one before it
            return seal(id, key, [&id](const Sink& sink) { paths::zip_home(id, sink); }).string();
        });
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancellation(failure);
    if (failure) {
        co_return diary_failed(persona, "diary", failure_text(failure), kDiaryFailed);
    }

    bus::broadcast("Diary saved", {{"persona", persona}});
    co_return Outcome<WriteDiaryData>{true, "Diary saved successfully", WriteDiaryData{written}};
}

asio::awaitable<std::filesystem::path> read_diary(std::string phrase, std::string persona_id,
                                                  std::filesystem::path file) {
    std::string key = co_await persona_key(std::move(phrase), persona_id);
    co_return co_await run_blocking([persona_id = std::move(persona_id), file = std::move(file), key = std::move(key)] {
        return paths::unzip(persona_id, paths::decrypt(file, key));
    });
}

}  // namespace orvanta::persona
