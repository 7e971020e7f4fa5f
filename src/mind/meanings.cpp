#include "mind/meanings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "home/paths.hpp"
#include "mind/tools.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"
#include "runtime/time.hpp"

namespace orvanta::meanings {
namespace {

namespace fs = std::filesystem;

// The verbs a plan may name beside tools and abilities: handled by cognition itself.
constexpr std::array<std::string_view, 9> COGNITIVE_VERBS{"say",   "done",   "draw",         "send",          "stop",
                                                          "write", "notify", "clear_memory", "remove_meaning"};

// One file name inside the meanings directory, never a way out of it.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path body_file(std::string_view persona_id, std::string_view name) {
    return paths::meanings(persona_id) / fmt::format("{}.md", name);
}

bool regular_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// The tool name inside a plan's entry: "tools.OS.execute(command)" → "OS.execute".
std::string_view tool_name(std::string_view entry) {
    std::string_view name = trim(entry);
    if (name.starts_with("tools.")) {
        name.remove_prefix(std::string_view("tools.").size());
    }
    return trim(name.substr(0, name.find('(')));
}

bool contains(const auto& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Catalogue builtin(const fs::path& directory) {
    const fs::path absolute = fs::absolute(directory);
    Catalogue catalogue;
    for (const Builtin& entry : BUILTIN) {
        const std::string stem(entry.stem);
        catalogue.set(stem, Meaning{.name = stem,
                                    .intention = std::string(entry.intention),
                                    .path = paths::read(absolute / fmt::format("{}.md", stem))});
    }
    return catalogue;
}

const Catalogue& builtin() {
    static const Catalogue installed = builtin(installation_root() / "data" / "meanings");
    return installed;
}

Catalogue custom(std::string_view persona_id) {
    Catalogue catalogue;
    std::error_code ignored;
    if (!fs::is_directory(paths::meanings(persona_id), ignored)) {
        return catalogue;
    }
    const Json learned = read_learned(persona_id);
    for (const auto& [intention, id] : learned.items()) {
        if (!id.is_string() || !plain_name(id.get_ref<const std::string&>())) {
            continue;
        }
        const std::string& file_id = id.get_ref<const std::string&>();
        const fs::path file = body_file(persona_id, file_id);
        if (!regular_file(file)) {
            continue;
        }
        catalogue.set(file_id, Meaning{.name = file_id, .intention = intention, .path = paths::read(file)});
    }
    return catalogue;
}

Json read_learned(std::string_view persona_id) {
    const fs::path file = paths::learned(persona_id);
    const std::optional<std::string> text = paths::read_file(file);
    if (!text || trim(*text).empty()) {
        return Json::object();
    }
    Json learned;
    try {
        learned = parse_json(*text);
    } catch (const nlohmann::json::exception& e) {
        throw paths::JsonParseError(file, 0, e.what());
    }
    return learned.is_object() ? learned : Json::object();
}

void write_learned(std::string_view persona_id, const Json& learned) {
    paths::save_as_json(persona_id, paths::learned(persona_id), learned);
}

std::string save_lesson(std::string_view persona_id, std::string_view intention, std::string_view body) {
    const std::string_view heading = trim(intention);
    const std::string_view text = trim(body);
    if (heading.empty()) {
        throw std::invalid_argument("lesson intention is empty");
    }
    if (text.empty()) {
        throw std::invalid_argument("lesson body is empty");
    }
    std::string id = new_id();
    paths::save_as_string(paths::lessons(persona_id) / fmt::format("{}.md", id),
                          fmt::format("# {}\n\n{}\n", heading, text));
    return id;
}

void save_meaning(std::string_view persona_id, const Meaning& meaning) {
    if (!plain_name(meaning.name)) {
        throw std::invalid_argument(fmt::format("invalid meaning name: '{}'", meaning.name));
    }
    // Read first: a learned.json that does not parse fails the call before anything is written.
    Json learned = read_learned(persona_id);
    // The body before the entry, so an entry never points at a missing file.
    paths::save_as_string(body_file(persona_id, meaning.name), fmt::format("{}\n", trim(meaning.path)));
    learned[meaning.intention] = meaning.name;
    write_learned(persona_id, learned);
}

bool remove_meaning(std::string_view persona_id, std::string_view name) {
    if (!plain_name(name)) {
        return false;
    }
    const fs::path file = body_file(persona_id, name);
    if (!regular_file(file)) {
        return false;
    }
    Json learned = read_learned(persona_id);
    fs::remove(file);
    Json kept = Json::object();
    for (const auto& [intention, id] : learned.items()) {
        if (!(id.is_string() && id.get_ref<const std::string&>() == name)) {
            kept[intention] = id;
        }
    }
    write_learned(persona_id, kept);
    return true;
}

std::vector<std::string> platform_tool_names() {
    std::vector<std::string> names;
    for (const tools::Tool& tool : tools::registry().tools()) {
        names.push_back(tool.name);
    }
    return names;
}

bool is_valid(std::string_view instruction, const Json& tools, const KnownTools& known) {
    if (trim(instruction).empty() || !tools.is_array()) {
        return false;
    }
    std::vector<std::string_view> names;
    for (const Json& entry : tools) {
        if (!entry.is_string()) {
            return false;
        }
        const std::string_view name = tool_name(entry.get_ref<const std::string&>());
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    bool acts = false;
    for (const std::string_view name : names) {
        if (contains(known.platform, name)) {
            acts = true;
        } else if (!contains(known.abilities, name) && !contains(COGNITIVE_VERBS, name)) {
            return false;
        }
    }
    return acts;
}

}  // namespace orvanta::meanings
