#pragma once
// Audio transcoding for the ear: any received audio becomes a
// mono MP3. The work happens in the orvanta-transcode program, so FFmpeg
// stays out of the daemon's memory.

#include <filesystem>
#include <stdexcept>

namespace orvanta::audio {

// The sample rate, bit rate and channel count of every MP3 we write.
inline constexpr int mp3_sample_rate = 44100;
inline constexpr int mp3_bit_rate = 128000;
inline constexpr int mp3_channels = 1;

// An I/O failure of the transcoder; what() is "failed to transcode {source} to mp3: {e}".
class TranscodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the first audio stream of any container at `source` and writes it to
// `destination` as a mono MP3 at 44100 Hz and 128000 bit/s (16-bit planar
// samples into the encoder; resampler and encoder flushed at the end). The
// destination is replaced only once the whole file is written. Blocking (it
// waits for the transcoder process): call it off the event loop. Throws TranscodeError on any failure,
// with {e} "no audio stream in {source}" for a file without an audio stream.
void convert_to_mp3(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace orvanta::audio
