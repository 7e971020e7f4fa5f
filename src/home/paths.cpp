// Where every file of a persona's home lives; these functions never touch the disk.
#include "home/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "home/home_internal.hpp"

namespace orvanta::paths {
namespace {

// The persona id as one path component; anything that could leave its directory is refused.
std::string check_id(std::string_view persona_id) {
    if (!internal::is_component(persona_id) || persona_id == "." || persona_id == "..") {
        throw std::invalid_argument(fmt::format("invalid persona id: '{}'", persona_id));
    }
    return std::string(persona_id);
}

fs::path persona_root(std::string_view persona_id) { return personas_home() / check_id(persona_id); }

}  // namespace

fs::path orvanta_home() {
    const char* value = std::getenv("ORVANTA_HOME");
    if (value != nullptr && *value != '\0') {
        return fs::absolute(fs::path(value));
    }
    const char* user_home = std::getenv("HOME");
    if (user_home != nullptr && *user_home != '\0') {
        return fs::path(user_home) / ".orvanta";
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return fs::path(found->pw_dir) / ".orvanta";
    }
    throw std::runtime_error("cannot find the user's home directory for ~/.orvanta");
}

fs::path personas_home() { return orvanta_home() / "personas"; }
fs::path home(std::string_view persona_id) { return persona_root(persona_id) / "home"; }
fs::path workspace(std::string_view persona_id) { return persona_root(persona_id) / "workspace"; }

fs::path diary(std::string_view persona_id) { return orvanta_home() / "diary" / check_id(persona_id); }

fs::path fine_tune(std::string_view persona_id) { return orvanta_home() / "fine_tune" / check_id(persona_id); }

fs::path lora_adapter(std::string_view persona_id) { return fine_tune(persona_id) / "adapter"; }

fs::path staging(std::string_view persona_id) { return orvanta_home() / "temp" / check_id(persona_id); }

fs::path persona_identity(std::string_view persona_id) { return home(persona_id) / "config.json"; }
fs::path memory(std::string_view persona_id) { return home(persona_id) / "memory.json"; }
fs::path conversation(std::string_view persona_id) { return home(persona_id) / "conversation.jsonl"; }
fs::path health_log(std::string_view persona_id) { return home(persona_id) / "health.jsonl"; }
fs::path routines(std::string_view persona_id) { return home(persona_id) / "routines.json"; }
fs::path person_identity(std::string_view persona_id) { return home(persona_id) / "person.md"; }
fs::path person_traits(std::string_view persona_id) { return home(persona_id) / "traits.md"; }
fs::path persona_trait(std::string_view persona_id) { return home(persona_id) / "persona-trait.md"; }
fs::path wishes(std::string_view persona_id) { return home(persona_id) / "wishes.md"; }
fs::path struggles(std::string_view persona_id) { return home(persona_id) / "struggles.md"; }
fs::path permissions(std::string_view persona_id) { return home(persona_id) / "permissions.md"; }
fs::path history(std::string_view persona_id) { return home(persona_id) / "history"; }
fs::path history_briefing(std::string_view persona_id) { return history(persona_id) / "briefing.md"; }
fs::path destiny(std::string_view persona_id) { return home(persona_id) / "destiny"; }
fs::path training_set(std::string_view persona_id) { return home(persona_id) / "training"; }
fs::path media(std::string_view persona_id) { return home(persona_id) / "media"; }
fs::path gallery(std::string_view persona_id) { return media(persona_id) / "gallery.jsonl"; }
fs::path screenshots(std::string_view persona_id) { return media(persona_id) / "screenshots"; }
fs::path meanings(std::string_view persona_id) { return home(persona_id) / "meanings"; }
fs::path learned(std::string_view persona_id) { return meanings(persona_id) / "learned.json"; }
fs::path lessons(std::string_view persona_id) { return home(persona_id) / "lessons"; }
fs::path read_positions(std::string_view persona_id, std::string_view channel_type) {
    return home(persona_id) / (std::string(channel_type) + "-read.json");
}

}  // namespace orvanta::paths
