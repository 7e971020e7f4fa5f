#include "models/history.hpp"

#include "runtime/errors.hpp"
#include "runtime/json_scan.hpp"
#include "runtime/json_text.hpp"
#include "runtime/logger.hpp"

namespace orvanta::models {

namespace {

[[noreturn]] void unreadable() { throw ModelError(std::string(kUnreadableHistory)); }

// The member `key` of `object`, or null when it is absent or null.
const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Claude: `chat_messages` in order; a sender of "human" speaks as the user, "assistant" as the assistant, any other
// sender (or none) is passed over. A message without text says the empty text.
HistoryConversation claude_messages(const Json& conversation) {
    HistoryConversation messages;
    const Json* list = member(conversation, "chat_messages");
    if (list == nullptr) {
        return messages;
    }
    if (!list->is_array()) {
        unreadable();
    }
    for (const Json& message : *list) {
        if (!message.is_object()) {
            unreadable();
        }
        const Json* sender = member(message, "sender");
        if (sender == nullptr || !sender->is_string()) {
            continue;
        }
        const std::string& who = sender->get_ref<const std::string&>();
        if (who != "human" && who != "assistant") {
            continue;
        }
        const Json* text = member(message, "text");
        if (text != nullptr && !text->is_string()) {
            unreadable();
        }
        messages.push_back({who == "human" ? "user" : "assistant", text ? text->get<std::string>() : std::string()});
    }
    return messages;
}

// ChatGPT: the nodes of `mapping` in file order. A node without a message, or whose message has no text parts, is
// passed over, and so is every author but the user and the assistant; the parts of a kept node are its text, joined
// by one space. A part that is not text (an image) makes the export unreadable: it cannot be told as text.
HistoryConversation chatgpt_messages(const Json& conversation) {
    HistoryConversation messages;
    const Json* mapping = member(conversation, "mapping");
    if (mapping == nullptr) {
        return messages;
    }
    if (!mapping->is_object()) {
        unreadable();
    }
    for (const auto& [id, node] : mapping->items()) {
        if (!node.is_object()) {
            unreadable();
        }
        const Json* message = member(node, "message");
        if (message == nullptr) {
            continue;
        }
        if (!message->is_object()) {
            unreadable();
        }
        const Json* content = member(*message, "content");
        if (content == nullptr) {
            continue;
        }
        if (!content->is_object()) {
            unreadable();
        }
        const Json* parts = member(*content, "parts");
        if (parts == nullptr || (parts->is_array() && parts->empty())) {
            continue;
        }
        if (!parts->is_array()) {
            unreadable();
        }
        const Json* author = member(*message, "author");
        const Json* role = author != nullptr && author->is_object() ? member(*author, "role") : nullptr;
        if (role == nullptr || !role->is_string()) {
            unreadable();
        }
        const std::string& who = role->get_ref<const std::string&>();
        if (who != "user" && who != "assistant") {
            continue;
        }
        std::string text;
        for (const Json& part : *parts) {
            if (!part.is_string()) {
                unreadable();
            }
            if (&part != &parts->front()) {
                text += ' ';
            }
            text += part.get_ref<const std::string&>();
        }
        messages.push_back({who, std::move(text)});
    }
    return messages;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

HistoryReader::HistoryReader(std::string_view data, std::string_view source)
    : data_(data), claude_(source == "claude") {
    // A byte order mark is not part of the text.
    if (data_.starts_with("\xEF\xBB\xBF")) {
        data_.remove_prefix(3);
    }
}

void HistoryReader::skip_space() {
    while (at_ < data_.size() && is_space(data_[at_])) {
        ++at_;
    }
}

std::optional<std::string_view> HistoryReader::next_element() {
    if (closed_) {
        return std::nullopt;
    }
    skip_space();
    if (!opened_) {
        if (at_ == data_.size() || data_[at_] != '[') {
            unreadable();  // not JSON, or a top level that is not an array
        }
        ++at_;
        opened_ = true;
        skip_space();
        if (at_ < data_.size() && data_[at_] == ']') {
            ++at_;
            closed_ = true;
        }
    } else if (at_ < data_.size() && data_[at_] == ',') {
        ++at_;
        skip_space();
    } else if (at_ < data_.size() && data_[at_] == ']') {
        ++at_;
        closed_ = true;
    } else {
        unreadable();
    }
    if (closed_) {
        skip_space();
        if (at_ != data_.size()) {
            unreadable();  // something after the array
        }
        return std::nullopt;
    }
    // Each element must be an object; its extent is found by bracket depth outside strings, and the JSON parser
    // checks the rest when it reads the element.
    if (at_ == data_.size() || data_[at_] != '{') {
        unreadable();
    }
    const std::size_t start = at_;
    JsonScanner scanner;
    std::size_t depth = 0;
    for (; at_ < data_.size(); ++at_) {
        const JsonScanner::Byte byte = scanner.next(data_[at_]);
        if (byte == JsonScanner::Byte::open) {
            ++depth;
        } else if (byte == JsonScanner::Byte::close && --depth == 0) {
            ++at_;
            return data_.substr(start, at_ - start);
        }
    }
    unreadable();  // cut off inside the element
}

std::optional<HistoryConversation> HistoryReader::next() {
    while (const std::optional<std::string_view> element = next_element()) {
        const Json conversation = Json::parse(element->begin(), element->end(), nullptr, false);
        if (conversation.is_discarded() || !conversation.is_object()) {
            unreadable();
        }
        HistoryConversation messages = claude_ ? claude_messages(conversation) : chatgpt_messages(conversation);
        if (!messages.empty()) {
            return messages;
        }
    }
    return std::nullopt;
}

std::vector<HistoryConversation> read_external_history(std::string_view data, std::string_view source) {
    logger::info("models.read_external_history", {{"source", std::string(source)}});
    std::vector<HistoryConversation> conversations;
    HistoryReader reader(data, source);
    while (std::optional<HistoryConversation> conversation = reader.next()) {
        conversations.push_back(std::move(*conversation));
    }
    return conversations;
}

std::size_t check_external_history(std::string_view data, std::string_view source) {
    logger::info("models.read_external_history", {{"source", std::string(source)}});
    std::size_t count = 0;
    HistoryReader reader(data, source);
    while (reader.next()) {
        ++count;
    }
    return count;
}

}  // namespace orvanta::models
