#include "platform/mp3_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace orvanta::audio {
namespace {

namespace fs = std::filesystem;

constexpr AVSampleFormat encoder_format = AV_SAMPLE_FMT_S16P;

// A failure inside the pipeline; its text becomes {e} of the TranscodeError.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof(text)) < 0) {
        return fmt::format("error {}", code);
    }
    return text;
}

void check(int code, const char* what) {
    if (code < 0) {
        throw Failure(fmt::format("{}: {}", what, av_error_text(code)));
    }
}

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        if (context->pb != nullptr && !(context->oformat->flags & AVFMT_NOFILE)) {
            avio_closep(&context->pb);
        }
        avformat_free_context(context);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ResamplerCloser {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct FifoCloser {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Resampler = std::unique_ptr<SwrContext, ResamplerCloser>;
using Fifo = std::unique_ptr<AVAudioFifo, FifoCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;

Frame make_frame() {
    Frame frame(av_frame_alloc());
    if (!frame) {
        throw std::bad_alloc();
    }
    return frame;
}

Packet make_packet() {
    Packet packet(av_packet_alloc());
    if (!packet) {
        throw std::bad_alloc();
    }
    return packet;
}

// The FFmpeg URL of a local file: the file protocol named explicitly, so that a
// name with a colon is never read as another protocol; UTF-8 on every system.
std::string file_url(const fs::path& path) {
    const std::u8string text = path.u8string();
    return "file:" + std::string(text.begin(), text.end());
}

// A temporary file next to `destination`, renamed over it once complete.
fs::path temporary_beside(const fs::path& destination) {
    std::random_device random;
    return destination.parent_path() /
           fmt::format(".{}.{:08x}.part", destination.filename().string(), static_cast<unsigned>(random()));
}

// The input side: the container and the decoder of its first audio stream.
struct Decoder {
    Input input;
    Codec codec;
    int stream_index = -1;
};

Decoder open_decoder(const fs::path& source) {
    Decoder decoder;
    AVFormatContext* raw = nullptr;
    // Local files only: a playlist among received files must not reach the network.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&raw, file_url(source).c_str(), nullptr, &options);
    av_dict_free(&options);
    check(opened, "could not open the input");
    decoder.input.reset(raw);
    check(avformat_find_stream_info(raw, nullptr), "could not read the stream information");
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            decoder.stream_index = static_cast<int>(i);
            break;
        }
    }
    if (decoder.stream_index < 0) {
        throw Failure(fmt::format("no audio stream in {}", source.string()));
    }
    const AVStream* stream = raw->streams[decoder.stream_index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        throw Failure(fmt::format("no decoder for the audio codec {}", avcodec_get_name(stream->codecpar->codec_id)));
    }
    decoder.codec.reset(avcodec_alloc_context3(codec));
    if (!decoder.codec) {
        throw std::bad_alloc();
    }
    check(avcodec_parameters_to_context(decoder.codec.get(), stream->codecpar), "could not configure the decoder");
    decoder.codec->pkt_timebase = stream->time_base;
    check(avcodec_open2(decoder.codec.get(), codec, nullptr), "could not open the decoder");
    return decoder;
}

// The output side: the MP3 encoder and the file it writes.
struct Encoder {
    Codec codec;
    Output output;
    AVStream* stream = nullptr;
    std::int64_t next_pts = 0;
};

Encoder open_encoder(const fs::path& path) {
    Encoder encoder;
    const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
    if (codec == nullptr) {
        codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    }
    if (codec == nullptr) {
        throw Failure("no MP3 encoder is available");
    }
    AVFormatContext* raw = nullptr;
    check(avformat_alloc_output_context2(&raw, nullptr, "mp3", file_url(path).c_str()),
          "could not prepare the MP3 file");
    encoder.output.reset(raw);

    encoder.codec.reset(avcodec_alloc_context3(codec));
    if (!encoder.codec) {
        throw std::bad_alloc();
    }
    AVCodecContext* context = encoder.codec.get();
    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    check(av_channel_layout_copy(&context->ch_layout, &mono), "could not set the channel layout");
    context->sample_fmt = encoder_format;
    context->sample_rate = mp3_sample_rate;
    context->bit_rate = mp3_bit_rate;
    context->time_base = AVRational{1, mp3_sample_rate};
    if (raw->oformat->flags & AVFMT_GLOBALHEADER) {
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(avcodec_open2(context, codec, nullptr), "could not open the MP3 encoder");

    encoder.stream = avformat_new_stream(raw, nullptr);
    if (encoder.stream == nullptr) {
        throw std::bad_alloc();
    }
    check(avcodec_parameters_from_context(encoder.stream->codecpar, context), "could not configure the MP3 stream");
    encoder.stream->time_base = context->time_base;
    check(avio_open(&raw->pb, file_url(path).c_str(), AVIO_FLAG_WRITE), "could not create the MP3 file");
    check(avformat_write_header(raw, nullptr), "could not write the MP3 header");
    return encoder;
}

// Sends one frame (or the end, for null) to the encoder and writes what comes out.
void encode(Encoder& encoder, const AVFrame* frame, AVPacket* packet) {
    check(avcodec_send_frame(encoder.codec.get(), frame), "could not encode audio");
    while (true) {
        const int received = avcodec_receive_packet(encoder.codec.get(), packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return;
        }
        check(received, "could not encode audio");
        av_packet_rescale_ts(packet, encoder.codec->time_base, encoder.stream->time_base);
        packet->stream_index = encoder.stream->index;
        check(av_interleaved_write_frame(encoder.output.get(), packet), "could not write the MP3 file");
    }
}

// Moves `count` samples from the FIFO into one encoder frame and encodes it.
void encode_from_fifo(Encoder& encoder, AVAudioFifo* fifo, int count, AVPacket* packet) {
    Frame frame = make_frame();
    AVCodecContext* context = encoder.codec.get();
    const bool small_last_frame = context->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    // An encoder without variable frame sizes gets its last frame padded with silence.
    const int size = (count < context->frame_size && !small_last_frame) ? context->frame_size : count;
    frame->nb_samples = size;
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    check(av_channel_layout_copy(&frame->ch_layout, &context->ch_layout), "could not set the channel layout");
    check(av_frame_get_buffer(frame.get(), 0), "could not allocate an audio frame");
    if (size > count) {
        check(av_samples_set_silence(frame->data, 0, size, context->ch_layout.nb_channels, context->sample_fmt),
              "could not pad the last frame");
    }
    if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), count) < count) {
        throw Failure("could not read buffered samples");
    }
    frame->pts = encoder.next_pts;
    encoder.next_pts += size;
    encode(encoder, frame.get(), packet);
}

// Converts decoded frames to the encoder's format and feeds the encoder in
// frames of its own size through a FIFO.
class Pipeline {
public:
    explicit Pipeline(Encoder& encoder) : encoder_(encoder), packet_(make_packet()) {
        fifo_.reset(av_audio_fifo_alloc(encoder_format, mp3_channels, encoder_.codec->frame_size * 4));
        if (!fifo_) {
            throw std::bad_alloc();
        }
    }
    ~Pipeline() { av_channel_layout_uninit(&in_layout_); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void push(const AVFrame* frame) {
        configure(frame);
        const int capacity = swr_get_out_samples(resampler_.get(), frame->nb_samples);
        check(capacity, "could not resample audio");
        convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, capacity);
        drain(false);
    }

    // Flushes the resampler, the FIFO and the encoder.
    void finish() {
        if (resampler_) {
            flush_resampler();
        }
        drain(true);
        encode(encoder_, nullptr, packet_.get());
    }

    std::int64_t samples() const { return samples_; }

private:
    // (Re)creates the resampler for the frame's layout, format and rate.
    void configure(const AVFrame* frame) {
        AVChannelLayout layout{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
            const int channels = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1;
            av_channel_layout_default(&layout, channels);
        } else {
            check(av_channel_layout_copy(&layout, &frame->ch_layout), "could not read the channel layout");
        }
        const bool same = resampler_ && av_channel_layout_compare(&layout, &in_layout_) == 0 &&
                          frame->format == in_format_ && frame->sample_rate == in_rate_;
        if (same) {
            av_channel_layout_uninit(&layout);
            return;
        }
        if (resampler_) {
            flush_resampler();  // keep what the old configuration still holds
        }
        av_channel_layout_uninit(&in_layout_);
        in_layout_ = layout;
        in_format_ = frame->format;
        in_rate_ = frame->sample_rate;
        if (in_rate_ <= 0) {
            throw Failure("the audio has no sample rate");
        }
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;  // FFmpeg 5.1 takes the layouts as non-const
        SwrContext* raw = nullptr;
        check(swr_alloc_set_opts2(&raw, &mono, encoder_format, mp3_sample_rate, &in_layout_,
                                  static_cast<AVSampleFormat>(in_format_), in_rate_, 0, nullptr),
              "could not set up the resampler");
        resampler_.reset(raw);
        check(swr_init(raw), "could not set up the resampler");
    }

    void convert(const uint8_t** input, int count, int capacity) {
        buffer_.resize(static_cast<std::size_t>(std::max(capacity, 0)));
        auto* out = reinterpret_cast<uint8_t*>(buffer_.data());
        const int converted = swr_convert(resampler_.get(), &out, capacity, input, count);
        check(converted, "could not resample audio");
        if (converted > 0) {
            check(av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(&out), converted),
                  "could not buffer samples");
            samples_ += converted;
        }
    }

    void flush_resampler() {
        while (true) {
            const int pending = swr_get_out_samples(resampler_.get(), 0);
            check(pending, "could not resample audio");
            const std::int64_t before = samples_;
            convert(nullptr, 0, std::max(pending, encoder_.codec->frame_size));
            if (samples_ == before) {
                return;
            }
        }
    }

    // Encodes every full frame in the FIFO, and at the end also the rest.
    void drain(bool at_end) {
        const int frame_size = encoder_.codec->frame_size;
        while (av_audio_fifo_size(fifo_.get()) >= frame_size || (at_end && av_audio_fifo_size(fifo_.get()) > 0)) {
            encode_from_fifo(encoder_, fifo_.get(), std::min(av_audio_fifo_size(fifo_.get()), frame_size),
                             packet_.get());
        }
    }

    Encoder& encoder_;
    Packet packet_;
    Fifo fifo_;
    Resampler resampler_;
    AVChannelLayout in_layout_{};
    int in_format_ = -1;
    int in_rate_ = 0;
    std::vector<int16_t> buffer_;
    std::int64_t samples_ = 0;
};

// Receives every frame the decoder has ready; invalid data is skipped and remembered.
void receive_frames(AVCodecContext* decoder, AVFrame* frame, Pipeline& pipeline, std::string& last_error) {
    while (true) {
        const int received = avcodec_receive_frame(decoder, frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return;
        }
        if (received == AVERROR_INVALIDDATA) {
            last_error = av_error_text(received);
            continue;
        }
        check(received, "could not decode audio");
        pipeline.push(frame);
        av_frame_unref(frame);
    }
}

void transcode(const fs::path& source, const fs::path& temporary) {
    Decoder decoder = open_decoder(source);
    Encoder encoder = open_encoder(temporary);
    Pipeline pipeline(encoder);
    Packet packet = make_packet();
    Frame frame = make_frame();
    std::string last_error;  // the last decoding problem, reported when nothing could be decoded

    while (true) {
        const int read = av_read_frame(decoder.input.get(), packet.get());
        if (read == AVERROR_EOF) {
            break;
        }
        if (read < 0) {
            last_error = av_error_text(read);  // a damaged tail ends the input like the end of the file
            break;
        }
        if (packet->stream_index == decoder.stream_index) {
            const int sent = avcodec_send_packet(decoder.codec.get(), packet.get());
            if (sent == AVERROR_INVALIDDATA) {
                last_error = av_error_text(sent);
            } else {
                check(sent, "could not decode audio");
            }
            receive_frames(decoder.codec.get(), frame.get(), pipeline, last_error);
        }
        av_packet_unref(packet.get());
    }
    check(avcodec_send_packet(decoder.codec.get(), nullptr), "could not decode audio");
    receive_frames(decoder.codec.get(), frame.get(), pipeline, last_error);

    if (pipeline.samples() == 0) {
        throw Failure(last_error.empty() ? fmt::format("no audio could be decoded from {}", source.string())
                                         : fmt::format("could not decode audio: {}", last_error));
    }
    pipeline.finish();
    check(av_write_trailer(encoder.output.get()), "could not finish the MP3 file");
    check(avio_closep(&encoder.output->pb), "could not finish the MP3 file");
}

}  // namespace

void encode_mp3(const fs::path& source, const fs::path& destination) {
    static std::once_flag quiet;
    // Failures come back as exceptions; FFmpeg's own chatter on stderr helps no one.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

    fs::path temporary;
    try {
        temporary = temporary_beside(destination);
        transcode(source, temporary);
        fs::rename(temporary, destination);
    } catch (const std::exception& e) {
        std::error_code ignored;
        if (!temporary.empty()) {
            fs::remove(temporary, ignored);
        }
        throw TranscodeError(fmt::format("failed to transcode {} to mp3: {}", source.string(), e.what()));
    }
}

}  // namespace orvanta::audio
