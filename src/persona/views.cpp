#include "persona/views.hpp"

#include <exception>

#include "home/paths.hpp"
#include "runtime/bus.hpp"

namespace orvanta::views {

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

}  // namespace orvanta::views
