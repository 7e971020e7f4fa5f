#include "agents/chat_messages.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "agents/connection.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::agents {

std::string text_of(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return "";
    }
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return "";
    }
    return found->is_string() ? found->get<std::string>() : to_line(*found);
}

const Json& member(const Json& object, std::string_view key) {
    static const Json kEmpty = Json::object();
    if (!object.is_object()) {
        return kEmpty;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? *found : kEmpty;
}

namespace {

// The message's words: its text, or its caption when the text is empty.
std::string words_of(const Json& message) {
    std::string text = text_of(message, "text");
    return text.empty() ? text_of(message, "caption") : text;
}

// The byte range of UTF-16 code units [offset, offset + length) in UTF-8 `text`; none when it lies outside.
std::optional<std::string> utf16_slice(std::string_view text, std::size_t offset, std::size_t length) {
    std::size_t units = 0;
    std::optional<std::size_t> begin;
    for (std::size_t at = 0; at <= text.size();) {
        if (units == offset && !begin) {
            begin = at;
        }
        if (begin && units == offset + length) {
            return std::string(text.substr(*begin, at - *begin));
        }
        if (at == text.size()) {
            break;
        }
        std::uint32_t cp = 0;
        const std::size_t size = std::max<std::size_t>(1, utf8_sequence(text, at, cp));
        units += cp >= 0x10000 ? 2 : 1;
        at += size;
    }
    return std::nullopt;
}

// The file a message carries, the extension it takes when Telegram's path has none and the name it was sent with
// (empty for photos and voice notes): the largest photo size, a voice note or audio file, or a document.
struct TelegramFile {
    std::string id;
    std::string default_extension;
    std::string name;
};

std::optional<TelegramFile> attachment_of(const Json& message) {
    if (const auto photo = message.find("photo"); photo != message.end() && photo->is_array() && !photo->empty()) {
        return TelegramFile{.id = text_of(photo->back(), "file_id"), .default_extension = "jpg", .name = ""};
    }
    for (const char* kind : {"voice", "audio"}) {
        if (const Json& file = member(message, kind); !file.empty()) {
            return TelegramFile{
                .id = text_of(file, "file_id"), .default_extension = "ogg", .name = text_of(file, "file_name")};
        }
    }
    if (const Json& document = member(message, "document"); !document.empty()) {
        return TelegramFile{
            .id = text_of(document, "file_id"), .default_extension = "bin", .name = text_of(document, "file_name")};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> bot_command(const Json& message) {
    const auto entities = message.find("entities");
    if (entities == message.end() || !entities->is_array()) {
        return std::nullopt;
    }
    for (const Json& entity : *entities) {
        if (!entity.is_object() || text_of(entity, "type") != "bot_command") {
            continue;
        }
        const Json offset = entity.value("offset", Json());
        const Json length = entity.value("length", Json());
        if (!offset.is_number_unsigned() || !length.is_number_unsigned()) {
            return std::nullopt;
        }
        std::optional<std::string> command =
            utf16_slice(text_of(message, "text"), offset.get<std::size_t>(), length.get<std::size_t>());
        if (!command) {
            return std::nullopt;
        }
        if (command->starts_with('/')) {
            command->erase(0, 1);
        }
        if (const std::size_t at = command->find('@'); at != std::string::npos) {
            command->resize(at);
        }
        return command;
    }
    return std::nullopt;
}

bool direct_or_mentioned(const Json& message, std::string_view name) {
    const std::string type = text_of(member(message, "chat"), "type");
    if (type != "group" && type != "supergroup") {
        return true;
    }
    return lower(words_of(message)).find(lower(name)) != std::string::npos;
}

std::optional<long long> next_offset(const Json& updates) {
    if (!updates.is_array() || updates.empty() || !updates.back().is_object()) {
        return std::nullopt;
    }
    const Json last_id = updates.back().value("update_id", Json());
    if (!last_id.is_number_integer() || last_id.get<long long>() == std::numeric_limits<long long>::max()) {
        return std::nullopt;
    }
    return last_id.get<long long>() + 1;
}

std::optional<TelegramMessage> read_update(const Json& update, std::string_view persona_name) {
    const Json& message = update.is_object() ? member(update, "message") : Json::object();
    TelegramMessage read{.chat = text_of(member(message, "chat"), "id")};
    // Updates that are not a new message in a chat have nothing to answer.
    if (read.chat.empty()) {
        return std::nullopt;
    }
    if (!persona_name.empty() && !direct_or_mentioned(message, persona_name)) {
        return std::nullopt;
    }
    read.text = words_of(message);
    read.command = bot_command(message).value_or("");
    // A file id goes into a file name: only one made of safe characters is taken.
    if (std::optional<TelegramFile> attachment = attachment_of(message); attachment && safe_name(attachment->id)) {
        read.file_id = std::move(attachment->id);
        read.default_extension = std::move(attachment->default_extension);
        read.file_name = std::move(attachment->name);
    }
    return read;
}

namespace discord {

bool direct_or_mentioned(const Json& message, std::string_view bot_id, std::string_view name) {
    if (text_of(message, "guild_id").empty()) {
        return true;
    }
    if (const auto mentions = message.find("mentions"); mentions != message.end() && mentions->is_array()) {
        for (const Json& user : *mentions) {
            if (!bot_id.empty() && text_of(user, "id") == bot_id) {
                return true;
            }
        }
    }
    return !name.empty() && lower(text_of(message, "content")).find(lower(name)) != std::string::npos;
}

std::optional<Frame> read_frame(std::string_view text) {
    std::optional<Json> parsed = parse_foreign_json(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto op = parsed->find("op");
    if (op == parsed->end() || !op->is_number_integer() || op->get<long long>() < 0 || op->get<long long>() > 255) {
        return std::nullopt;
    }
    Frame frame{.op = op->get<int>(), .event = text_of(*parsed, "t")};
    if (const auto sequence = parsed->find("s"); sequence != parsed->end() && sequence->is_number_integer()) {
        frame.sequence = sequence->get<long long>();
    }
    if (const auto data = parsed->find("d"); data != parsed->end()) {
        frame.data = std::move(*data);
    }
    return frame;
}

namespace {

// The first file of a message when it can be fetched safely: an id fit for a file name, an http(s) link and a size
// within bounds. Its extension is the one of its file name ("jpg" without one, "bin" for one unfit for a file name).
std::optional<Attachment> first_attachment(const Json& message) {
    const auto files = message.find("attachments");
    if (files == message.end() || !files->is_array() || files->empty() || !files->front().is_object()) {
        return std::nullopt;
    }
    const Json& file = files->front();
    Attachment attachment{.id = text_of(file, "id"), .url = text_of(file, "url")};
    const Json size = file.value("size", Json());
    if (!safe_name(attachment.id) ||
        !(attachment.url.starts_with("https://") || attachment.url.starts_with("http://")) ||
        (size.is_number_unsigned() && size.get<std::uint64_t>() > kDownloadLimit)) {
        return std::nullopt;
    }
    attachment.name = text_of(file, "filename");
    const std::size_t dot = attachment.name.rfind('.');
    attachment.extension = dot == std::string::npos ? "jpg" : lower(attachment.name.substr(dot + 1));
    if (!safe_name(attachment.extension)) {
        attachment.extension = "bin";
    }
    return attachment;
}

// A member that is a snowflake string; empty for anything else.
std::string snowflake_of(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() || !snowflake(found->get_ref<const std::string&>())) {
        return "";
    }
    return found->get<std::string>();
}

}  // namespace

bool snowflake(std::string_view id) {
    return !id.empty() && id.size() <= 20 && id.front() != '0' &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool later(std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() > b.size() : a > b; }

std::optional<Message> read_message(const Json& data, std::string_view bot_id, std::string_view name) {
    if (!data.is_object()) {
        return std::nullopt;
    }
    const Json& author = member(data, "author");
    const auto bot = author.find("bot");
    if ((bot != author.end() && bot->is_boolean() && bot->get<bool>()) || text_of(author, "id") == bot_id) {
        return std::nullopt;  // bots, this one included, are not people
    }
    Message message{
        .id = snowflake_of(data, "id"), .channel = snowflake_of(data, "channel_id"), .text = text_of(data, "content")};
    if (message.id.empty() || message.channel.empty() || !direct_or_mentioned(data, bot_id, name)) {
        return std::nullopt;
    }
    message.attachment = first_attachment(data);
    return message;
}

std::optional<HistoryPage> read_history(Json answer) {
    if (!answer.is_array()) {
        return std::nullopt;
    }
    HistoryPage page{.entries = answer.size()};
    for (Json& entry : answer) {
        std::string id = entry.is_object() ? snowflake_of(entry, "id") : "";
        if (id.empty()) {
            continue;
        }
        if (page.newest.empty() || later(id, page.newest)) {
            page.newest = std::move(id);
        }
        page.messages.push_back(std::move(entry));
    }
    // Oldest first, as they were written, whatever order the answer came in.
    std::stable_sort(page.messages.begin(), page.messages.end(), [](const Json& a, const Json& b) {
        return later(b["id"].get_ref<const std::string&>(), a["id"].get_ref<const std::string&>());
    });
    return page;
}

}  // namespace discord

}  // namespace orvanta::agents
