#include "runtime/records.hpp"

#include "runtime/organs.hpp"
#include "runtime/value.hpp"

namespace orvanta {
namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A sensitive field in the safe form: empty text for null, "***" otherwise.
Json masked(bool present) { return present ? "***" : ""; }

template <typename R, typename Convert>
Json optional_record(const std::optional<R>& record, Convert convert) {
    return record ? convert(*record) : Json(nullptr);
}

Json model_json(const Model& model, bool masked_key) {
    return Json{{"name", model.name},
                {"provider", optional_text(model.provider)},
                {"api_key", masked_key ? masked(model.api_key.has_value()) : optional_text(model.api_key)},
                {"url", optional_text(model.url)}};
}

enum class Credentials { kKeep, kMask, kDrop };

Json channel_json(const Channel& channel, Credentials credentials) {
    Json value;
    switch (credentials) {
        case Credentials::kKeep: value = channel.credentials; break;
        case Credentials::kMask: value = masked(!channel.credentials.is_null()); break;
        case Credentials::kDrop: value = nullptr; break;
    }
    return Json{{"type", channel.type},
                {"name", channel.name},
                {"credentials", std::move(value)},
                {"verified_at", optional_text(channel.verified_at)}};
}

Json persona_json(const Persona& persona, bool masked_secrets) {
    const auto model = [&](const Model& m) { return model_json(m, masked_secrets); };
    Json channels = nullptr;
    if (persona.channels) {
        channels = Json::array();
        for (const auto& channel : *persona.channels) {
            channels.push_back(channel_json(channel, masked_secrets ? Credentials::kMask : Credentials::kKeep));
        }
    }
    Json record{{"id", persona.id},
                {"name", persona.name},
                {"thinking", model(persona.thinking)},
                {"version", persona.version},
                {"base_model", persona.base_model},
                {"birthday", persona.birthday},
                {"status", persona.status},
                {"idle_timeout", persona.idle_timeout}};
    for (const OrganInfo& organ : kOrgans) {
        record[organ.name] = optional_record(organ_model(persona, organ.kind), model);
    }
    record["channels"] = std::move(channels);
    return record;
}

Json message_json(const MessageFields& message, Credentials credentials) {
    const auto channel = [&](const Channel& c) { return channel_json(c, credentials); };
    const auto prompt = [](const Prompt& p) { return storage(p); };
    const auto media = [](const Media& m) { return storage(m); };
    return Json{{"content", message.content},
                {"channel", optional_record(message.channel, channel)},
                {"prompt", optional_record(message.prompt, prompt)},
                {"media", optional_record(message.media, media)},
                {"profound", message.profound},
                {"id", message.id}};
}

Json action_json(const Action& action) {
    Json fields = Json::array();
    for (const auto& field : action.fields) {
        fields.push_back(action_json(field));
    }
    return Json{{"name", action.name},
                {"type", action.type},
                {"description", action.description},
                {"fields", std::move(fields)},
                {"required", action.required},
                {"items", action.items ? action_json(*action.items) : Json(nullptr)},
                {"one_of", action.one_of},
                {"freeform", action.freeform}};
}

std::string tool_call_text(const std::string& selector, const Json& value) {
    Json call = Json::object();
    call[selector] = value;
    return to_line(call);
}

MessageFields with_text(MessageFields fields, std::string text, const char* role) {
    fields.content = text;
    fields.prompt = Prompt{.role = role, .content = std::move(text)};
    return fields;
}

}  // namespace

Json Message::to_json(bool with_credentials) const {
    return message_json(*this, with_credentials ? Credentials::kKeep : Credentials::kDrop);
}

Json Message::to_safe_json() const { return message_json(*this, Credentials::kMask); }

ToolCall::ToolCall(std::string selector_, Json value_, MessageFields fields)
    : Message(with_text(std::move(fields), tool_call_text(selector_, value_), "assistant")),
      selector(std::move(selector_)),
      value(std::move(value_)) {}

Json ToolCall::to_json(bool with_credentials) const {
    Json out = Message::to_json(with_credentials);
    out["selector"] = selector;
    out["value"] = value;
    return out;
}

Json ToolCall::to_safe_json() const {
    Json out = Message::to_safe_json();
    out["selector"] = selector;
    out["value"] = orvanta::safe(value);
    return out;
}

ToolResult::ToolResult(std::string tool_, std::string status_, std::string result_, MessageFields fields)
    : Message(with_text(std::move(fields), "TOOL_RESULT\ntool: " + tool_ + "\nstatus: " + status_ + "\nresult: " + result_,
                        "user")),
      tool(std::move(tool_)),
      status(std::move(status_)),
      result(std::move(result_)) {}

Json ToolResult::to_json(bool with_credentials) const {
    Json out = Message::to_json(with_credentials);
    out["tool"] = tool;
    out["status"] = status;
    out["result"] = result;
    return out;
}

Json ToolResult::to_safe_json() const {
    Json out = Message::to_safe_json();
    out["tool"] = tool;
    out["status"] = status;
    out["result"] = result;
    return out;
}

bool Action::has_freeform() const {
    if (freeform || (items && items->has_freeform())) {
        return true;
    }
    for (const auto& field : fields) {
        if (field.has_freeform()) {
            return true;
        }
    }
    return false;
}

Json storage(const Model& model) { return model_json(model, false); }
Json safe(const Model& model) { return model_json(model, true); }
Json storage(const Channel& channel) { return channel_json(channel, Credentials::kKeep); }
Json safe(const Channel& channel) { return channel_json(channel, Credentials::kMask); }
Json storage(const Persona& persona) { return persona_json(persona, false); }
Json safe(const Persona& persona) { return persona_json(persona, true); }
Json storage(const Prompt& prompt) {
    return Json{{"role", prompt.role}, {"content", prompt.content}, {"cache_point", prompt.cache_point}};
}
Json safe(const Prompt& prompt) { return orvanta::safe(storage(prompt)); }
Json storage(const Media& media) {
    return Json{{"source", media.source}, {"caption", media.caption}, {"question", media.question}};
}
Json safe(const Media& media) { return storage(media); }
Json storage(const Message& message) { return message.to_json(); }
Json safe(const Message& message) { return message.to_safe_json(); }
Json storage(const Action& action) { return action_json(action); }
Json safe(const Action& action) { return action_json(action); }

}  // namespace orvanta
