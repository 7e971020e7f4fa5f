#pragma once
// The MP3 encoder behind `audio::convert_to_mp3`, on FFmpeg. Only the transcoder program links it, so the daemon
// never maps FFmpeg and the many libraries it pulls in.
#include <filesystem>

#include "platform/audio.hpp"

namespace orvanta::audio {

// What `convert_to_mp3` promises, done in this process.
void encode_mp3(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace orvanta::audio
