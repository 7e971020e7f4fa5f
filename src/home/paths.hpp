#pragma once
// The persona home: the one authority on where every persona
// file lives, how it is named, and the few read, write and naming rules that
// several Parts share.
//
// Rules kept by every operation here:
// - The root is ORVANTA_HOME (re-read at every call; a relative value is made
//   absolute against the current directory) or else ~/.orvanta.
// - Path operations never touch the disk. They refuse a persona id that could
//   leave its directory (empty, ".", "..", or holding "/", "\" or NUL) with
//   std::invalid_argument.
// - File operations refuse a relative path with PathNotAbsolute ("path must
//   be absolute, got '{path}'"), before touching anything.
// - Directories this module creates are owner-only (0700) and files it
//   creates are owner-only (0600): config.json holds credentials in full.
// - Whole-file writes (save_as_json, save_as_string, save_as_binary,
//   add_routine, copies over existing files) replace the file atomically
//   through write_file_atomic: a crash or a full disk leaves the old or the
//   new file, and a failure raises std::filesystem::filesystem_error naming
//   the file while the earlier file stays as it was.
// - A JSON-lines append is one write call; when it fails part-way the file is
//   cut back to its earlier length, so no torn line is left behind.
// - Named entries (history entries, training batches, destiny entries) never
//   replace an existing file. The first choice is the plain name
//   ({event}-{date}.md, batch-{date}.json, {type}-{trigger}-{created}.md);
//   when it is taken, "-2" is added before the extension, then "-3", and so
//   on: the first free name wins. A name is claimed atomically (complete file
//   or none, no overwrite even under a race), so a second conversation
//   archived on the same day lands in conversation-{date}-2.md, which still
//   begins with {event}-{date} for date-based readers and the calendar view.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/json_text.hpp"
#include "runtime/records.hpp"
#include "runtime/time.hpp"

namespace orvanta::paths {

namespace fs = std::filesystem;

// A file operation was given a relative path.
class PathNotAbsolute : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A destiny trigger that is not "YYYY-MM-DD HH:MM" or not a real date and time.
class MalformedTrigger : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A JSON (or JSON-lines) file that does not parse; `line` is 1-based, 0 for a whole file.
class JsonParseError : public std::runtime_error {
public:
    JsonParseError(fs::path path_, std::size_t line_, const std::string& detail);
    fs::path path;
    std::size_t line;
};

// Something that must exist does not (zip_home of a missing home).
class NotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Path operations: no disk access -------------------------------------------------------------

fs::path orvanta_home();
fs::path personas_home();
fs::path home(std::string_view persona_id);
fs::path workspace(std::string_view persona_id);
fs::path diary(std::string_view persona_id);
fs::path lora_adapter(std::string_view persona_id);
// fine_tune/{id}/: holds adapter/ and adapter.gguf (the fine-tuned local model).
fs::path fine_tune(std::string_view persona_id);
// temp/{id}/: the staging directory `unzip` extracts into.
fs::path staging(std::string_view persona_id);

fs::path persona_identity(std::string_view persona_id);  // config.json
fs::path memory(std::string_view persona_id);            // memory.json
fs::path conversation(std::string_view persona_id);      // conversation.jsonl
fs::path health_log(std::string_view persona_id);        // health.jsonl
fs::path routines(std::string_view persona_id);          // routines.json
fs::path person_identity(std::string_view persona_id);   // person.md
fs::path person_traits(std::string_view persona_id);     // traits.md
fs::path persona_trait(std::string_view persona_id);     // persona-trait.md
fs::path wishes(std::string_view persona_id);            // wishes.md
fs::path struggles(std::string_view persona_id);         // struggles.md
fs::path permissions(std::string_view persona_id);       // permissions.md
fs::path history(std::string_view persona_id);           // history/
fs::path history_briefing(std::string_view persona_id);  // history/briefing.md
fs::path destiny(std::string_view persona_id);           // destiny/
fs::path training_set(std::string_view persona_id);      // training/
fs::path media(std::string_view persona_id);             // media/
fs::path gallery(std::string_view persona_id);           // media/gallery.jsonl
fs::path screenshots(std::string_view persona_id);       // media/screenshots/
fs::path meanings(std::string_view persona_id);          // meanings/
fs::path learned(std::string_view persona_id);           // meanings/learned.json
fs::path lessons(std::string_view persona_id);           // lessons/
// How far a chat gateway of `channel_type` has read each paired chat: {type}-read.json
fs::path read_positions(std::string_view persona_id, std::string_view channel_type);

// ---- File operations ------------------------------------------------------------------------------

// Creates the directory and its missing parents (0700); an existing directory is fine.
void create_directory(const fs::path& path);

// Writes the storage form of `value` as 2-space JSON, replacing the file atomically.
void save_as_json(std::string_view persona_id, const fs::path& path, const Json& value);
template <typename R>
requires requires(const R& record) {
    { storage(record) } -> std::same_as<Json>;
}
void save_as_json(std::string_view persona_id, const fs::path& path, const R& record) {
    save_as_json(persona_id, path, storage(record));
}

void save_as_binary(const fs::path& path, std::string_view bytes);
// The same with the bytes produced piece by piece (each handed to the sink given), never held whole.
void save_as_binary(const fs::path& path,
                    const std::function<void(const std::function<void(std::string_view)>&)>& produce);
void save_as_string(const fs::path& path, std::string_view text);
// Appends `line` and a newline in one write.
void append_line(const fs::path& path, std::string_view line);
// Appends the one-line JSON form of `map` and a newline in one write; no log line.
void append_jsonl(const fs::path& path, const Json& map);

// The file's text without surrounding whitespace; "" (and a warning) for a missing file.
std::string read(const fs::path& path);
// The parsed file; null (and a warning) for a missing file; JsonParseError for bad JSON.
Json read_json(const fs::path& path);
// One JSON object per non-blank line; [] for a missing file. A line that is not
// a JSON object fails the whole read with JsonParseError (nothing is returned).
std::vector<Json> read_jsonl(const fs::path& path);
// Regular files ending in ".md", sorted by name; [] (and a warning) for a missing directory.
std::vector<fs::path> md_files(const fs::path& directory);
// "File: {name}\n{content}" for every regular file of `directory` whose name
// matches the glob `pattern` (a leading "." must be matched explicitly) and
// whose text is not empty, in name order; [] for a missing directory.
std::vector<std::string> read_files_matching(std::string_view persona_id, const fs::path& directory,
                                             std::string_view pattern);
// Removes the tree, ignoring every error (a missing path is fine).
void delete_recursively(const fs::path& path);
// Copies the tree, merging into an existing destination; each copied file
// replaces one of the same name atomically. Symbolic links are not copied, so
// an untrusted tree (a diary being restored) cannot plant links in a home.
void copy_recursively(const fs::path& source, const fs::path& destination);
// The same, moving each file by a rename (flushed to disk first) instead of writing it again; files the move
// leaves behind (links and the like) and the emptied directories stay in `source`.
void move_recursively(const fs::path& source, const fs::path& destination);

// Reads routines.json (or starts from {"routines": []}), appends the entry and
// writes it back. A routines.json that is not valid JSON, or whose "routines"
// is not a list, fails with nothing written.
void add_routine(std::string_view persona_id, std::string_view spec, std::string_view time,
                 std::string_view recurrence);
// Writes media/{stem}{extension} (or the first free "{stem}-N{extension}" name, never replacing a file) and
// returns its path; creates media/ when missing.
fs::path add_media_file(std::string_view persona_id, const std::string& stem, std::string_view extension,
                        std::string_view content);
// The same with the content of the file `source`, copied without holding it in memory.
fs::path copy_media_file(std::string_view persona_id, const std::string& stem, std::string_view extension,
                         const fs::path& source);
// Writes training/batch-{date}.json (or the first free "-N" name) and returns its path.
fs::path add_training_set(std::string_view persona_id, std::string_view text);
// Writes history/{event}-{date}.md (or the first free "-N" name) and returns
// the file name relative to history/. `event` must be one file-name component.
std::string add_history_entry(std::string_view persona_id, std::string_view event, std::string_view text);
// Writes destiny/{event}-{YYYY-MM-DD-HH-MM}-{YYYYMMDDHHMMSS}.md and returns its
// path. A trigger that is not strictly "YYYY-MM-DD HH:MM" fails with
// MalformedTrigger before anything is written.
fs::path save_destiny_entry(std::string_view persona_id, std::string_view event, std::string_view trigger,
                            std::string_view text);
// Scheduled events of a day ("YYYY-MM-DD") or month ("YYYY-MM") with recurring
// entries projected forward, as "- YYYY-MM-DD HH:MM — {body}[ [recurring: {r}]]".
std::vector<std::string> destinies_in(std::string_view persona_id, std::string_view date);
// Non-empty destiny entries whose trigger is at or before `time` (read as local
// wall time), in file-name order.
std::vector<std::pair<fs::path, std::string>> due_destiny_entries(std::string_view persona_id, TimePoint time);

// A ZIP archive (deflate) of every regular file under the home, stored under
// its path relative to the home; directories get no entries. A missing home
// logs the error "Persona home directory not found" and raises NotFound.
std::string zip_home(std::string_view persona_id);
// The same archive handed to `sink` in pieces.
void zip_home(std::string_view persona_id, const std::function<void(std::string_view)>& sink);
// Extracts the archive into temp/{id}/ under the root (created if missing,
// merged into when present) and returns that directory. Entry names are
// confined to it: leading separators and ".." components are dropped.
// Symbolic-link entries are refused; a damaged archive raises ArchiveError
// (platform/archive.hpp) and leaves the directory as it was.
fs::path unzip(std::string_view persona_id, std::string_view bytes);

// The Fernet token of `bytes` under `key` (the persona key's URL-safe base64 text).
std::string encrypt(std::string_view bytes, std::string_view key);
// Reads the file and returns the Fernet-decrypted bytes; fernet::InvalidToken
// when the key does not open the token, a filesystem error for a missing file.
std::string decrypt(const fs::path& path, std::string_view key);

// True when the name ends in ".mp3", ignoring case.
bool mp3(std::string_view file_name);

// Transcodes any audio file to a mono MP3 (see audio::convert_to_mp3), logging
// "Converting audio to mp3". Blocking: call it off the event loop.
void convert_to_mp3(const fs::path& source, const fs::path& destination);

// ---- Destiny triggers -----------------------------------------------------------------------------

// A local wall-clock minute without zone.
struct WallTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;

    auto operator<=>(const WallTime&) const = default;
    // "YYYY-MM-DD HH:MM".
    std::string text() const;
};

// Parses "YYYY-MM-DD HH:MM" strictly; MalformedTrigger otherwise.
WallTime parse_trigger(std::string_view trigger);
// The trigger of a destiny file: the first dddd-dd-dd-dd-dd run of its name
// without extension; none when there is no run or it is not a valid time.
std::optional<WallTime> destiny_trigger(const fs::path& file);

// ---- Helpers shared with the keyed store ----------------------------------------------------------

// Creates the directory and its missing parents, each new one 0700, without a log line.
void ensure_directory(const fs::path& path);
// The whole file's bytes, or none when it does not exist; any other failure
// raises std::filesystem::filesystem_error naming the file. No log line.
std::optional<std::string> read_file(const fs::path& path);

}  // namespace orvanta::paths
