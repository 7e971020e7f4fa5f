#include "persona/views.hpp"

#include <array>
#include <exception>
#include <utility>

#include "home/paths.hpp"
#include "mind/meanings.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta::views {

namespace fs = std::filesystem;

Outcome<ConversationData> conversation(const std::shared_ptr<Persona>& persona) {
    bus::propose("Reading conversation", {{"persona", persona}});
    try {
        ConversationData data{.messages = paths::read_jsonl(paths::conversation(persona->id))};
        bus::broadcast("Conversation read", {{"persona", persona}});
        return Outcome<ConversationData>{.success = true, .message = "", .data = std::move(data)};
    } catch (const std::exception& error) {
        bus::broadcast("Conversation read failed", {{"persona", persona}, {"error", error.what()}});
        return Outcome<ConversationData>{.success = false, .message = error.what(), .failure = Failure::not_found};
    }
}

namespace {

// A stored channel's credentials in the form signals show them: "***" when set, empty when not.
void mask_credentials(Json& message) {
    if (!message.is_object()) {
        return;
    }
    const auto channel = message.find("channel");
    if (channel == message.end() || !channel->is_object()) {
        return;
    }
    if (const auto credentials = channel->find("credentials"); credentials != channel->end()) {
        const bool set = !credentials->is_null() && !(credentials->is_string() && credentials->empty());
        *credentials = set ? "***" : "";
    }
}

// The mind state of memory.json (its first element), with every message's channel credentials masked.
Json stored_mind(const std::shared_ptr<Persona>& persona) {
    Json stored;
    try {
        stored = paths::read_json(paths::memory(persona->id));
    } catch (const std::exception& error) {
        logger::warning("Could not read memory file", {{"persona", persona}, {"error", error.what()}});
        return Json::object();
    }
    if (!stored.is_array() || stored.empty()) {
        return Json::object();
    }
    Json mind = std::move(stored.front());
    if (const auto messages = mind.find("messages"); messages != mind.end() && messages->is_array()) {
        for (Json& message : *messages) {
            mask_credentials(message);
        }
    }
    if (const auto archive = mind.find("archive"); archive != mind.end() && archive->is_array()) {
        for (Json& batch : *archive) {
            if (batch.is_array()) {
                for (Json& message : batch) {
                    mask_credentials(message);
                }
            }
        }
    }
    return mind;
}

}  // namespace

Outcome<KnowledgeData> knowledge(const std::shared_ptr<Persona>& persona) {
    bus::propose("Reading persona knowledge", {{"persona", persona}});
    try {
        const std::string& id = persona->id;
        const std::array<std::pair<const char*, fs::path>, 6> files{{{"person", paths::person_identity(id)},
                                                                     {"traits", paths::person_traits(id)},
                                                                     {"persona-trait", paths::persona_trait(id)},
                                                                     {"wishes", paths::wishes(id)},
                                                                     {"struggles", paths::struggles(id)},
                                                                     {"permissions", paths::permissions(id)}}};
        KnowledgeData data{.memory = Json::object(), .instruction = Json::array()};
        for (const auto& [key, file] : files) {
            std::string text = paths::read(file);
            if (!trim(text).empty()) {
                data.memory[key] = std::move(text);
            }
        }
        const auto list = [&data](const Catalogue& catalogue, const char* source) {
            for (const Meaning& meaning : catalogue) {
                data.instruction.push_back(
                    Json{{"intention", meaning.intention}, {"body", meaning.path}, {"source", source}});
            }
        };
        list(meanings::builtin(), "builtin");
        list(meanings::custom(id), "custom");
        bus::broadcast("Persona knowledge read",
                       {{"persona", persona}, {"memory", data.memory}, {"instruction", data.instruction}});
        return Outcome<KnowledgeData>{.success = true, .message = "", .data = std::move(data)};
    } catch (const std::exception& error) {
        logger::warning("Could not read persona knowledge", {{"persona", persona}, {"error", error.what()}});
        bus::broadcast("Persona knowledge read failed", {{"persona", persona}, {"error", error.what()}});
        return Outcome<KnowledgeData>{.success = false, .message = "Could not read knowledge."};
    }
}

Outcome<DiagnoseData> diagnose(const std::shared_ptr<Persona>& persona) {
    bus::propose("Diagnosing persona", {{"persona", persona}});
    try {
        DiagnoseData data{.status = persona->status, .mind = stored_mind(persona)};
        try {
            data.health = paths::read_jsonl(paths::health_log(persona->id));
        } catch (const std::exception& error) {
            logger::warning("Could not read health log", {{"persona", persona}, {"error", error.what()}});
        }
        bus::broadcast("Persona diagnosed", {{"persona", persona}});
        return Outcome<DiagnoseData>{.success = true, .message = "", .data = std::move(data)};
    } catch (const std::exception& error) {
        bus::broadcast("Diagnose failed", {{"persona", persona}, {"error", error.what()}});
        return Outcome<DiagnoseData>{.success = false, .message = error.what()};
    }
}

}  // namespace orvanta::views
