#pragma once
// The shared records: a persona and its model and channel bindings, prompt and
// memory entries, structured-reply declarations and operation outcomes. Each
// has a storage form (every field, credentials included) and a safe form
// (credentials masked) as JSON, fields in declaration order.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/failure.hpp"
#include "runtime/json_text.hpp"
#include "runtime/time.hpp"

namespace orvanta {

// A model bound to one role of a persona.
struct Model {
    std::string name;
    std::optional<std::string> provider;  // none means the local engine
    std::optional<std::string> api_key;   // sensitive
    std::optional<std::string> url;
};

// One way of reaching the person.
struct Channel {
    std::string type;  // "web", "telegram" or "discord"
    std::string name;
    Json credentials = nullptr;  // sensitive; a map such as {"token": ...} or null
    std::optional<std::string> verified_at;
};

// A persona's identity and configuration; shared between its holders.
struct Persona {
    std::string id = new_id();
    std::string name;
    Model thinking;
    std::string version = "v1";
    std::string base_model;
    std::string birthday = date_stamp(now());
    std::string status = "active";
    long idle_timeout = 3600;
    std::optional<Model> imagination;
    std::optional<Model> mouth;
    std::optional<Model> eye;
    std::optional<Model> ear;
    std::optional<Model> teacher;
    std::optional<Model> researcher;
    std::optional<std::vector<Channel>> channels;
};

// One block of a model conversation.
struct Prompt {
    std::string role;
    Json content;  // text, or a list of content parts
    bool cache_point = false;
};

// A file attached to a memory entry.
struct Media {
    std::string source;
    std::string caption;
    std::string question;
};

// The fields every memory entry has; used to construct one by name.
struct MessageFields {
    std::string content;
    std::optional<Channel> channel;
    std::optional<Prompt> prompt;
    std::optional<Media> media;
    bool profound = false;
    std::string id = new_id();
};

// One entry of a persona's memory. Entries are shared and may be changed in place.
class Message : public MessageFields {
public:
    explicit Message(MessageFields fields) : MessageFields(std::move(fields)) {}
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
    virtual ~Message() = default;

    // A copy of the same kind, id included.
    virtual std::shared_ptr<Message> clone() const { return std::make_shared<Message>(*this); }
    // Storage form; `with_credentials` false writes channel credentials as null.
    virtual Json to_json(bool with_credentials = true) const;
    virtual Json to_safe_json() const;
};

using MessagePtr = std::shared_ptr<Message>;

// A capability call the persona made: content and an assistant prompt hold
// the one-line JSON text of {selector: value}.
class ToolCall : public Message {
public:
    ToolCall(std::string selector, Json value, MessageFields fields = {});

    std::string selector;
    Json value;

    std::shared_ptr<Message> clone() const override { return std::make_shared<ToolCall>(*this); }
    Json to_json(bool with_credentials = true) const override;
    Json to_safe_json() const override;
};

// What a tool, ability or sense did: content and a user prompt hold the
// "TOOL_RESULT" text.
class ToolResult : public Message {
public:
    ToolResult(std::string tool, std::string status, std::string result, MessageFields fields = {});

    std::string tool;
    std::string status;
    std::string result;

    std::shared_ptr<Message> clone() const override { return std::make_shared<ToolResult>(*this); }
    Json to_json(bool with_credentials = true) const override;
    Json to_safe_json() const override;
};

// The JSON a cognitive function expects from the model; recursive.
struct Action {
    std::string name;
    std::string type = "object";
    std::string description;
    std::vector<Action> fields;
    bool required = false;
    std::shared_ptr<const Action> items;
    bool one_of = false;
    bool freeform = false;

    bool has_freeform() const;
};

// The result of a business operation. `failure` says what kind of failure an unsuccessful one is; it is not part of
// the stored form.
template <typename Data = Json>
struct Outcome {
    bool success = false;
    std::string message;
    std::optional<Data> data;
    Failure failure = Failure::invalid;
};

Json storage(const Model& model);
Json safe(const Model& model);
Json storage(const Channel& channel);
Json safe(const Channel& channel);
Json storage(const Persona& persona);
Json safe(const Persona& persona);
Json storage(const Prompt& prompt);
Json safe(const Prompt& prompt);
Json storage(const Media& media);
Json safe(const Media& media);
Json storage(const Message& message);
Json safe(const Message& message);
Json storage(const Action& action);
Json safe(const Action& action);

inline Json storage(const Json& value) { return value; }

template <typename Data>
Json storage(const Outcome<Data>& outcome) {
    return Json{{"success", outcome.success},
                {"message", outcome.message},
                {"data", outcome.data ? storage(*outcome.data) : Json(nullptr)}};
}
template <typename Data>
Json safe(const Outcome<Data>& outcome) {
    return Json{{"success", outcome.success},
                {"message", outcome.message},
                {"data", outcome.data ? safe(*outcome.data) : Json(nullptr)}};
}

}  // namespace orvanta
