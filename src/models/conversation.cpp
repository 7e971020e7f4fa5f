#include "models/conversation.hpp"

namespace orvanta::models {
namespace {

// Blocks are maps built by the caller; anything else reads as empty rather than failing.
std::string text_member(const Json& map, const char* key) {
    if (!map.is_object()) {
        return "";
    }
    const auto found = map.find(key);
    return found != map.end() && found->is_string() ? found->get<std::string>() : "";
}

std::string block_type(const Json& block) { return text_member(block, "type"); }

const Json& source_of(const Json& block) {
    static const Json none = Json::object();
    if (!block.is_object()) {
        return none;
    }
    const auto found = block.find("source");
    return found != block.end() && found->is_object() ? *found : none;
}

std::string media_type_or(const Json& source, const char* fallback) {
    std::string media_type = text_member(source, "media_type");
    return media_type.empty() ? fallback : media_type;
}

std::string data_url(const std::string& media_type, const std::string& data) {
    return "data:" + media_type + ";base64," + data;
}

bool is_empty_content(const Json& content) {
    return content.is_null() || (content.is_string() && content.get_ref<const std::string&>().empty()) ||
           (content.is_array() && content.empty());
}

Json image_url_block(const Json& block) {
    const Json& source = source_of(block);
    const std::string url = data_url(media_type_or(source, "image/jpeg"), text_member(source, "data"));
    return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}};
}

Json input_audio_block(const Json& block) {
    const Json& source = source_of(block);
    std::string format = media_type_or(source, "audio/wav");
    constexpr std::string_view kPrefix = "audio/";
    if (format.starts_with(kPrefix)) {
        format.erase(0, kPrefix.size());
    }
    return Json{{"type", "input_audio"},
                {"input_audio", Json{{"data", text_member(source, "data")}, {"format", format}}}};
}

Json file_block(const Json& block) {
    const Json& source = source_of(block);
    const std::string file_data = data_url(media_type_or(source, "application/pdf"), text_member(source, "data"));
    return Json{{"type", "file"}, {"file", Json{{"filename", "document.pdf"}, {"file_data", file_data}}}};
}

// The local engine takes plain text plus a list of base64 images.
void prepare_for_ollama(Json& message) {
    Json& content = message["content"];
    if (!content.is_array()) {
        return;
    }
    std::string text;
    bool first_text = true;
    Json images = Json::array();
    for (const Json& block : content) {
        const std::string type = block_type(block);
        if (type == "text") {
            if (!first_text) {
                text += "\n";
            }
            text += text_member(block, "text");
            first_text = false;
        } else if (type == "image") {
            std::string data = text_member(source_of(block), "data");
            if (!data.empty()) {
                images.push_back(std::move(data));
            }
        }
    }
    content = std::move(text);
    if (!images.empty()) {
        message["images"] = std::move(images);
    }
}

// Rewrites the blocks of a list content through `rewrite`, which answers the
// new block or null to drop it.
template <typename Rewrite>
void rewrite_blocks(Json& message, Rewrite rewrite) {
    Json& content = message["content"];
    if (!content.is_array()) {
        return;
    }
    Json blocks = Json::array();
    for (const Json& block : content) {
        Json rewritten = rewrite(block);
        if (!rewritten.is_null()) {
            blocks.push_back(std::move(rewritten));
        }
    }
    content = std::move(blocks);
}

void prepare_message(Json& message, AdapterKind kind, Purpose purpose) {
    const bool cache_point = message.contains("cache_point") && message["cache_point"] == true;
    message.erase("cache_point");
    const bool for_chat = purpose == Purpose::chat;
    switch (kind) {
        case AdapterKind::ollama:
            prepare_for_ollama(message);
            break;
        case AdapterKind::anthropic:
            if (cache_point) {
                message["cache_control"] = "ephemeral";
            }
            if (for_chat) {
                rewrite_blocks(message,
                               [](const Json& block) { return block_type(block) == "audio" ? Json() : block; });
            }
            break;
        case AdapterKind::xai:
            rewrite_blocks(message, [for_chat](const Json& block) {
                const std::string type = block_type(block);
                if (type == "image") {
                    return image_url_block(block);
                }
                return for_chat && type == "audio" ? Json() : block;
            });
            break;
        case AdapterKind::gemini:
            break;  // the Gemini adapter translates blocks itself
        case AdapterKind::openai:
            rewrite_blocks(message, [for_chat](const Json& block) {
                const std::string type = block_type(block);
                if (type == "image") {
                    return image_url_block(block);
                }
                if (for_chat && type == "audio") {
                    return input_audio_block(block);
                }
                if (for_chat && type == "document") {
                    return file_block(block);
                }
                return block;
            });
            break;
    }
}

}  // namespace

Json build_conversation(std::vector<Prompt> prompts, std::string question) {
    Json messages = Json::array();
    for (Prompt& prompt : prompts) {
        if (is_empty_content(prompt.content)) {
            continue;
        }
        Json message = Json::object();
        message["role"] = std::move(prompt.role);
        message["content"] = std::move(prompt.content);
        if (prompt.cache_point) {
            message["cache_point"] = true;
        }
        messages.push_back(std::move(message));
    }
    messages.push_back(Json{{"role", "user"}, {"content", std::move(question)}});
    return messages;
}

Json prepare_conversation(Json messages, AdapterKind kind, Purpose purpose) {
    for (Json& message : messages) {
        prepare_message(message, kind, purpose);
    }
    return messages;
}

}  // namespace orvanta::models
