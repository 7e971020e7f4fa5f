#include "mind/memory.hpp"

#include "home/keyed_store.hpp"
#include "home/paths.hpp"
#include "mind/meanings.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"

namespace orvanta {
namespace {

std::string text_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool non_empty_object(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_object() && !found->empty();
}

Json batch_json(const Batch& batch) {
    Json out = Json::array();
    for (const auto& message : batch) {
        out.push_back(message->to_json(false));  // channel secrets never enter the memory file
    }
    return out;
}

Batch batch_from(const Json& stored) {
    Batch batch;
    if (stored.is_array()) {
        for (const auto& message : stored) {
            if (message.is_object()) {
                batch.push_back(message_from_storage(message));
            }
        }
    }
    return batch;
}

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

void mix_text(std::size_t& seed, std::string_view text) { mix(seed, std::hash<std::string_view>{}(text)); }

// A hash of every field a message writes to the memory file.
std::size_t fingerprint(const Message& message) {
    std::size_t seed = 0;
    mix_text(seed, message.content);
    mix_text(seed, message.id);
    mix(seed, message.profound ? 1 : 2);
    if (message.channel) {
        mix_text(seed, message.channel->type);
        mix_text(seed, message.channel->name);
        mix_text(seed, message.channel->verified_at.value_or("\x01"));
    }
    if (message.prompt) {
        mix_text(seed, message.prompt->role);
        mix(seed, message.prompt->content.is_string()
                      ? std::hash<std::string_view>{}(message.prompt->content.get_ref<const std::string&>())
                      : std::hash<Json>{}(message.prompt->content));
        mix(seed, message.prompt->cache_point ? 3 : 4);
    }
    if (message.media) {
        mix_text(seed, message.media->source);
        mix_text(seed, message.media->caption);
        mix_text(seed, message.media->question);
    }
    if (const auto* call = dynamic_cast<const ToolCall*>(&message)) {
        mix_text(seed, call->selector);
        mix(seed, std::hash<Json>{}(call->value));
    } else if (const auto* result = dynamic_cast<const ToolResult*>(&message)) {
        mix_text(seed, result->tool);
        mix_text(seed, result->status);
        mix_text(seed, result->result);
    }
    return seed;
}

// The installation's built-in meanings, read once and shared by every persona's memory.
const std::shared_ptr<const Catalogue>& installed_meanings() {
    static const auto shared = std::make_shared<const Catalogue>(meanings::builtin());
    return shared;
}

}  // namespace

MessagePtr message_from_storage(const Json& stored) {
    MessageFields fields;
    fields.content = text_of(stored, "content");
    if (non_empty_object(stored, "channel")) {
        const Json& channel = stored["channel"];
        const std::string verified = text_of(channel, "verified_at");
        fields.channel = Channel{.type = text_of(channel, "type"),
                                 .name = text_of(channel, "name"),
                                 .credentials = nullptr,
                                 .verified_at = verified.empty() ? std::nullopt : std::optional(verified)};
    }
    if (non_empty_object(stored, "prompt")) {
        const Json& prompt = stored["prompt"];
        const auto content = prompt.find("content");
        fields.prompt = Prompt{.role = text_of(prompt, "role"),
                               .content = content != prompt.end() && !content->is_null() ? *content : Json(""),
                               .cache_point = false};
    }
    if (non_empty_object(stored, "media")) {
        const Json& media = stored["media"];
        fields.media = Media{.source = text_of(media, "source"),
                             .caption = text_of(media, "caption"),
                             .question = text_of(media, "question")};
    }
    const auto profound = stored.find("profound");
    fields.profound = profound != stored.end() && profound->is_boolean() && profound->get<bool>();
    fields.id = text_of(stored, "id");
    return std::make_shared<Message>(std::move(fields));
}

Json memory_state(const std::vector<MessagePtr>& messages, const std::vector<Batch>& archive,
                  const std::optional<std::string>& context) {
    Json batches = Json::array();
    for (const auto& batch : archive) {
        batches.push_back(batch_json(batch));
    }
    return Json{{"messages", batch_json(messages)},
                {"archive", std::move(batches)},
                {"context", context ? Json(*context) : Json(nullptr)}};
}

Memory::Memory(std::shared_ptr<Persona> persona)
    : persona_(std::move(persona)),
      storage_id_("mind:" + persona_->id),
      builtin_(installed_meanings()),
      custom_(meanings::custom(persona_->id)) {
    load();
}

Memory::Memory(std::shared_ptr<Persona> persona, Catalogue builtin, Catalogue custom)
    : persona_(std::move(persona)),
      storage_id_("mind:" + persona_->id),
      builtin_(std::make_shared<const Catalogue>(std::move(builtin))),
      custom_(std::move(custom)) {
    load();
}

Memory::Memory(Sandboxed, std::shared_ptr<Persona> persona)
    : persona_(std::move(persona)),
      sandboxed_(true),
      storage_id_("mind:" + persona_->id),
      builtin_(std::make_shared<const Catalogue>()) {}

void Memory::load() {
    const auto file = paths::memory(persona_->id);
    paths::ensure_directory(file.parent_path());
    const Json& content = store::instance().ensure_loaded(storage_id_, file);
    if (content.empty() || !content.front().is_object()) {
        return;
    }
    const Json& state = content.front();
    if (const auto messages = state.find("messages"); messages != state.end()) {
        messages_ = batch_from(*messages);
        exposed_.assign(messages_.size(), false);
    }
    if (const auto archive = state.find("archive"); archive != state.end() && archive->is_array()) {
        for (const auto& batch : *archive) {
            archive_.push_back(batch_from(batch));
        }
    }
    if (const auto context = state.find("context"); context != state.end() && context->is_string()) {
        context_ = context->get<std::string>();
    }
}

void Memory::persist() {
    trace("memory._persist");
    if (sandboxed_) {
        return;
    }
    store::KeyedStore& stored = store::instance();
    const bool unchanged_since_our_write = stored.revision(storage_id_) == written_revision_;
    Json& content = stored.content(storage_id_);
    if (!unchanged_since_our_write || content.size() != 1 || !content[0].is_object()) {
        content = Json::array();
        content.push_back(memory_state(messages_, archive_, context_));
        written_.clear();
        written_text_.truncate(0);
        const Json& list = content[0]["messages"];
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            exposed_[i] = messages_[i].use_count() > 1;
            written_.push_back(fingerprint(*messages_[i]));
            written_text_.set(i, list[i]);
        }
    } else {
        Json& state = content[0];
        Json& list = state["messages"];
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            if (i < written_.size() && !exposed_[i]) {
                continue;  // has not left this memory since it was written
            }
            // Looked at now; one that nobody else holds cannot change until messages() hands it out again.
            exposed_[i] = messages_[i].use_count() > 1;
            const std::size_t print = fingerprint(*messages_[i]);
            if (i < written_.size() && written_[i] == print) {
                continue;
            }
            Json message = messages_[i]->to_json(false);
            written_text_.set(i, message);
            if (i < list.size()) {
                list[i] = std::move(message);
                written_[i] = print;
            } else {
                list.push_back(std::move(message));
                written_.push_back(print);
            }
        }
        while (list.size() > messages_.size()) {
            list.erase(list.size() - 1);
        }
        written_.resize(messages_.size());
        written_text_.truncate(messages_.size());
        if (archive_changed_) {
            state["archive"] = memory_state({}, archive_, std::nullopt)["archive"];
        }
        state["context"] = context_ ? Json(*context_) : Json(nullptr);
    }
    archive_changed_ = false;
    stored.save(storage_id_, written_text_.cache(content[0].at("messages")));
    written_revision_ = stored.revision(storage_id_);
}

void Memory::trace(std::string title, Details context) const {
    context.set("persona", persona_);
    logger::debug(std::move(title), std::move(context));
}

std::vector<Prompt> Memory::prompts() const {
    std::vector<Prompt> prompts;
    for (const auto& message : messages_) {
        if (message->prompt) {
            prompts.push_back(Prompt{.role = message->prompt->role, .content = message->prompt->content});
        }
    }
    if (!prompts.empty()) {
        prompts.back().cache_point = true;
    }
    return prompts;
}

void Memory::set_context(std::optional<std::string> context) {
    context_ = std::move(context);
    trace("memory.context", {{"value", context_ ? Json(*context_) : Json(nullptr)}});
    persist();
}

std::vector<Prompt> Memory::context_prompt() const {
    const std::string_view trimmed = context_ ? trim(*context_) : std::string_view();
    if (trimmed.empty()) {
        return {};
    }
    return {Prompt{.role = "system", .content = "## Recent Context\n\n" + std::string(trimmed), .cache_point = true}};
}

std::vector<MessagePtr> Memory::messages() const {
    exposed_.assign(messages_.size(), true);
    return messages_;
}

std::vector<MessagePtr> Memory::unprompted() const {
    std::vector<MessagePtr> found;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (!messages_[i]->prompt) {
            exposed_[i] = true;
            found.push_back(messages_[i]);
        }
    }
    return found;
}

void Memory::remember(MessagePtr message) { remember_all({std::move(message)}); }

void Memory::remember_all(std::vector<MessagePtr> messages) {
    for (MessagePtr& message : messages) {
        trace("memory.remember", {{"message", message}});
        messages_.push_back(std::move(message));
        exposed_.push_back(true);
    }
    persist();
}

void Memory::forget() {
    trace("memory.forget");
    messages_.clear();
    exposed_.clear();
    persist();
}

Catalogue Memory::meanings() const {
    Catalogue merged = *builtin_;
    for (const auto& meaning : custom_) {
        merged.set(meaning.name, meaning);
    }
    return merged;
}

void Memory::learn(std::string stem, Meaning meaning) {
    trace("memory.learn", {{"stem", stem}});
    custom_.set(std::move(stem), std::move(meaning));
}

void Memory::unlearn(const std::string& stem) {
    trace("memory.unlearn", {{"stem", stem}});
    custom_.erase(stem);
}

bool Memory::stash_messages() {
    if (messages_.empty()) {
        return false;
    }
    // Copies, so that a record changed later in place leaves the batch as it was filed.
    Batch copy;
    for (const auto& message : messages_) {
        copy.push_back(message->clone());
    }
    archive_.push_back(std::move(copy));
    archive_changed_ = true;
    return true;
}

void Memory::archive_messages() {
    trace("memory.archive_messages");
    if (stash_messages()) {
        persist();
    }
}

void Memory::archive_and_forget() {
    trace("memory.archive_messages");
    stash_messages();
    trace("memory.forget");
    messages_.clear();
    exposed_.clear();
    persist();
}

std::optional<Batch> Memory::pull_archive() {
    trace("memory.pull_archive");
    if (archive_.empty()) {
        return std::nullopt;
    }
    Batch oldest = std::move(archive_.front());
    archive_.erase(archive_.begin());
    archive_changed_ = true;
    persist();
    return oldest;
}

}  // namespace orvanta
