#pragma once
// A leveled logger whose output goes to pluggable media. A message goes to the
// media named in the call, or else to the one default medium registered at
// start-up, or nowhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.hpp"

namespace orvanta::logger {

// Most severe first; "at or above info" means emergency through info.
enum class Level { emergency = 1, alert, critical, error, warning, notice, info, debug };

std::string_view level_text(Level level);

struct LogMessage {
    std::string id;
    std::int64_t time = 0;  // nanoseconds since the Unix epoch
    std::string title;
    Details context;
    Level level = Level::info;
};

using Medium = std::function<void(const LogMessage&)>;
using Media = std::vector<Medium>;

// Makes `medium` the default medium (an empty function clears it) and returns it.
Medium default_media(Medium medium);

// Creates `directory` and its missing parents, each new one owner-only (0700): logs carry what people told their
// personas. Existing directories are left as they are; failures are left to the writes that follow.
void create_log_directory(const std::filesystem::path& directory);

// A medium appending one JSON line per message to `path`; its parent directory is created at once.
Medium file_media(std::filesystem::path path);
// A medium appending to the path `path_of` answers at each write, so daily files roll over.
Medium file_media(std::function<std::filesystem::path()> path_of);

// The JSON line a file medium writes for `message` (without the line feed).
std::string log_line(const LogMessage& message);

// Whether debug messages are made at all. When off, debug() returns at once, and a caller whose details cost a copy of
// something large (a whole conversation) asks first. On until start-up says otherwise, so that tests see everything.
bool debugging();
void set_debugging(bool on);

void log(const LogMessage& message, const Media& media = {});
LogMessage make_message(Level level, std::string title, Details context);

void emergency(std::string title, Details context = {}, const Media& media = {});
void alert(std::string title, Details context = {}, const Media& media = {});
void critical(std::string title, Details context = {}, const Media& media = {});
void error(std::string title, Details context = {}, const Media& media = {});
void warning(std::string title, Details context = {}, const Media& media = {});
void notice(std::string title, Details context = {}, const Media& media = {});
void info(std::string title, Details context = {}, const Media& media = {});
void debug(std::string title, Details context = {}, const Media& media = {});

}  // namespace orvanta::logger
