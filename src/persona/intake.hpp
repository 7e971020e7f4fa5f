#pragma once
// Stimulus intake: what the person sends (a text, an image, a voice message, a document) becomes one line in the
// conversation log, one message in the persona's memory, a move into the day phase and a nudge to her worker, so that
// the next pass of her clock takes it in. Nothing is perceived here: the message carries the file, and realize hands
// it to the eye, ear or researcher later. What she cannot take in right now is refused with words for the person, and
// a refusal leaves no trace in the log or in memory.
//
// Every operation announces itself with a Plan ("Reading", "Seeing", "Hearing", "Researching") and reports with an
// Event ("Read", "Seen", "Heard", "Researched") naming the persona; a refusal for an unverified channel sends neither.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json_text.hpp"
#include "runtime/records.hpp"

namespace orvanta {

class Ego;
class Living;

namespace intake {

namespace asio = boost::asio;

// `text` from the person. The memory message reads "SYSTEM\nThe person wrote on {channel type}: {text}".
asio::awaitable<Outcome<>> read(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, std::string text,
                                std::optional<Channel> channel = std::nullopt);

// An image file (absolute path, already in the persona's media directory) with the words that came with it. `name`
// is the file's own name as the sender gave it (its copy in the media directory is named by channel and time); the
// log line keeps it for display. The same holds for the other two file operations.
asio::awaitable<Outcome<>> see(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, std::filesystem::path source,
                               std::string caption = "", std::optional<Channel> channel = std::nullopt,
                               std::string name = "");

// An audio file. Anything but an MP3 is transcoded first to a mono MP3 beside it (same stem), which then stands as the
// source. Refused when the listening model (the ear, else the thinking model) cannot take audio.
asio::awaitable<Outcome<>> hear(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, std::filesystem::path source,
                                std::string caption = "", std::optional<Channel> channel = std::nullopt,
                                std::string name = "");

// A document. A PDF is refused when the reading model (the researcher, else the thinking model) cannot take PDFs.
asio::awaitable<Outcome<>> research(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living,
                                    std::filesystem::path source, std::string caption = "",
                                    std::optional<Channel> channel = std::nullopt, std::string name = "");

// The extension intake judges a file by: the text after the last "." of its name (the path's last component),
// lower-cased, with the dot; "" when the name has no ".". Unlike std::filesystem, ".ogg" alone counts as ".ogg".
std::string extension_of(const std::filesystem::path& file);

// One line of the conversation log: role, content, the channel's type and name (null without a channel), the local
// time of writing, and for a file its source and caption, with `name`, the name its sender gave it, made fit for
// display (display_file_name; left out when nothing of it is left). The expression side writes the persona's lines
// with it too.
Json conversation_entry(std::string_view role, std::string_view content, const std::optional<Channel>& channel,
                        const std::optional<Media>& media = std::nullopt, std::string_view name = {});

}  // namespace intake
}  // namespace orvanta
