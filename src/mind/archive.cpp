// Archive: the second step of the night. Every conversation consolidation moved aside is pulled out of memory, and
// each medium the persona perceived in it (images she looked at, voices she heard, documents she read, drawings she
// made) is filed as a line of her gallery, where recalling history finds it later.
//
// A batch is filed exactly once, even across a crash. Its lines reach the gallery (flushed to disk) before the batch
// is pulled, and a small journal beside the gallery, written first, records the gallery's length and which batch was
// being filed. The journal is removed only once the pulled memory is on disk. So a journal found at the start of a
// run means the last filing was cut short: when that batch is still at the head of the archive, the lines it may
// have left are cut off and it is filed again; when it is gone, its lines are complete.
#include "mind/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "home/keyed_store.hpp"
#include "home/paths.hpp"
#include "mind/cognition.hpp"
#include "mind/memory.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/settings.hpp"

namespace orvanta::cognition {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResult = "result: ";

std::uintmax_t size_of(const fs::path& file) {
    std::error_code code;
    const std::uintmax_t size = fs::file_size(file, code);
    return code ? 0 : size;
}

// Flushes the file's content to disk; raises like the other file writes when it cannot.
void flush_to_disk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int error = fd < 0 || ::fsync(fd) != 0 ? errno : 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (error != 0) {
        throw fs::filesystem_error("cannot flush", file, std::error_code(error, std::generic_category()));
    }
}

// Whether the report in `content` ended with status "ok".
bool succeeded(std::string_view content) {
    if (!content.starts_with("TOOL_RESULT\n")) {
        return false;
    }
    const std::size_t status = content.find("\nstatus: ");
    if (status == std::string_view::npos) {
        return false;
    }
    const std::size_t from = status + 9;
    const std::size_t end = content.find('\n', from);
    return content.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from) == "ok";
}

std::string_view kind_of(const std::string& source) {
    switch (sense_of(fs::path(source).extension().string())) {
        case Sense::audio:
            return "audio";
        case Sense::document:
            return "document";
        case Sense::image:
        case Sense::none:
            break;
    }
    return "image";
}

// Cuts off what an interrupted filing may have left in the gallery, when its batch is still waiting to be filed.
void resume_interrupted_filing(const std::string& persona_id, const Memory& memory, const fs::path& gallery) {
    const fs::path journal = filing_journal(gallery);
    std::error_code code;
    if (!fs::exists(journal, code)) {
        return;
    }
    Json entry;
    try {
        entry = Json::parse(paths::read_file(journal).value_or(""));
    } catch (const std::exception&) {
        entry = nullptr;  // unreadable or not JSON: set aside below, the gallery left as it is
    }
    const std::vector<Batch> waiting = memory.archive();
    if (entry.is_object() && entry.value("batches", Json()).is_number_unsigned() &&
        entry.value("gallery", Json()).is_number_unsigned() && entry.value("head", Json()).is_string()) {
        const std::uintmax_t length = entry["gallery"].get<std::uintmax_t>();
        if (waiting.size() >= entry["batches"].get<std::size_t>() && !waiting.empty() &&
            batch_fingerprint(waiting.front()) == entry["head"].get<std::string>()) {
            if (size_of(gallery) > length) {
                fs::resize_file(gallery, length);
            }
            logger::warning("brain.archive filing again a batch whose filing was cut short",
                            {{"persona_id", persona_id}});
        }
    } else {
        logger::warning("brain.archive ignored an unreadable filing journal", {{"persona_id", persona_id}});
    }
    fs::remove(journal, code);
}

}  // namespace

fs::path filing_journal(const fs::path& gallery) { return fs::path(gallery.string() + ".filing"); }

std::string batch_fingerprint(const Batch& batch) {
    return store::content_hash(memory_state({}, {batch}, std::nullopt)["archive"]);
}

std::vector<Json> gallery_lines(std::string_view persona_id, const Batch& batch, TimePoint at) {
    const std::string home = paths::home(persona_id).string() + "/";
    const std::string time = iso_8601(at);
    std::vector<Json> lines;
    for (const MessagePtr& message : batch) {
        if (!message->profound || !message->media || message->media->source.empty()) {
            continue;
        }
        const std::string& stored = message->media->source;
        const std::string source = stored.starts_with(home) ? stored.substr(home.size()) : stored;
        std::string answer;
        if (succeeded(message->content)) {
            const std::size_t result = message->content.find(kResult);
            if (result != std::string::npos) {
                answer = message->content.substr(result + kResult.size());
            }
        }
        lines.push_back(Json{{"source", source},
                             {"kind", kind_of(source)},
                             {"question", message->media->question},
                             {"answer", std::move(answer)},
                             {"time", time}});
    }
    return lines;
}

asio::awaitable<Thought> archive(Living& living) {
    const std::shared_ptr<Persona> persona = living.pulse->persona();
    const std::shared_ptr<Memory> memory = living.memory;
    bus::dispatch(brain::tick("archive", persona));  // inward work: the person is not shown her composing
    logger::debug("brain.archive", {{"archive", memory_state({}, memory->archive(), std::nullopt)["archive"]}});
    const fs::path gallery = paths::gallery(persona->id);
    paths::ensure_directory(gallery.parent_path());
    resume_interrupted_filing(persona->id, *memory, gallery);

    for (std::vector<Batch> waiting = memory->archive(); !waiting.empty(); waiting = memory->archive()) {
        const std::vector<Json> lines = gallery_lines(persona->id, waiting.front(), now());
        if (lines.empty()) {
            memory->pull_archive();
            continue;
        }
        const fs::path journal = filing_journal(gallery);
        paths::save_as_string(journal, to_line(Json{{"batches", waiting.size()},
                                                    {"head", batch_fingerprint(waiting.front())},
                                                    {"gallery", size_of(gallery)}}));
        std::string text;
        for (const Json& line : lines) {
            if (!text.empty()) {
                text += '\n';
            }
            text += to_line(line);
        }
        paths::append_line(gallery, text);
        flush_to_disk(gallery);
        memory->pull_archive();
        co_await store::on_disk();
        fs::remove(journal);
    }
    bus::dispatch(brain::tock("archive", persona));
    co_return Json::array();
}

}  // namespace orvanta::cognition
