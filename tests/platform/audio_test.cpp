#include "platform/audio.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// A command's standard output and its exit status.
std::pair<int, std::string> shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, output};
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, got);
    }
    const int rc = ::pclose(pipe);
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, output};
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The key=value lines ffprobe prints for a file's first audio stream and its container.
std::map<std::string, std::string> probe(const fs::path& file) {
    auto [status, text] = shell(
        "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,channels,sample_rate,bit_rate "
        "-show_entries format=format_name,duration -of default=noprint_wrappers=1 " +
        quoted(file));
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (equals != std::string::npos) {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return fields;
}

// The loudest sample of a file in dBFS, decoded by ffmpeg.
double max_volume(const fs::path& file) {
    auto [status, text] =
        shell("ffmpeg -hide_banner -nostats -i " + quoted(file) + " -af volumedetect -f null - 2>&1 | grep max_volume");
    auto colon = text.find("max_volume:");
    if (colon == std::string::npos) {
        return -1000.0;
    }
    return std::stod(text.substr(colon + 11));
}

class Audio : public ::testing::Test {
protected:
    void SetUp() override {
        if (shell("command -v ffmpeg && command -v ffprobe").first != 0) {
            GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and inspect test audio (scripts/setup.sh installs "
                            "them)";
        }
        static std::atomic<int> counter{0};
        dir = fs::temp_directory_path() /
              ("orvanta-audio-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Makes `name` in the test directory with ffmpeg; `inputs` and `options` are ffmpeg's words.
    fs::path make(const std::string& name, const std::string& inputs, const std::string& options) {
        const fs::path file = dir / name;
        auto [status, text] =
            shell("ffmpeg -hide_banner -loglevel error -y " + inputs + " " + options + " " + quoted(file) + " 2>&1");
        EXPECT_EQ(status, 0) << text;
        return file;
    }

    // Only the given file names remain in the test directory (no temporaries).
    void expect_only(std::initializer_list<std::string> names) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            found.insert(entry.path().filename().string());
        }
        EXPECT_EQ(found, std::set<std::string>(names));
    }

    fs::path dir;
};

struct SourceCase {
    const char* name;
    const char* file;
    const char* inputs;
    const char* options;
    double seconds;
};

class AudioSources : public Audio, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(AudioSources, BecomeMonoMp3At44100HzAnd128kbps) {
    const SourceCase& c = GetParam();
    const fs::path source = make(c.file, c.inputs, c.options);
    const fs::path destination = dir / "voice.mp3";
    audio::convert_to_mp3(source, destination);

    auto fields = probe(destination);
    EXPECT_EQ(fields["format_name"], "mp3");
    EXPECT_EQ(fields["codec_name"], "mp3");
    EXPECT_EQ(fields["channels"], "1");
    EXPECT_EQ(fields["sample_rate"], "44100");
    EXPECT_EQ(fields["bit_rate"], "128000");
    ASSERT_FALSE(fields["duration"].empty());
    EXPECT_NEAR(std::stod(fields["duration"]), c.seconds, 0.06);
    EXPECT_GT(max_volume(destination), -30.0);  // the tone survived, not silence
    expect_only({c.file, "voice.mp3"});
}

INSTANTIATE_TEST_SUITE_P(
    Transcode, AudioSources,
    ::testing::Values(
        SourceCase{"stereo_wav_48k", "note.wav", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.5",
                   "-ac 2", 1.5},
        SourceCase{"mono_wav_8k", "phone.wav", "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=1", "", 1.0},
        SourceCase{"ogg_opus_voice_note", "voice.ogg", "-f lavfi -i sine=frequency=500:duration=2",
                   "-c:a libopus -b:a 32k", 2.0},
        SourceCase{"m4a_aac", "memo.m4a", "-f lavfi -i sine=frequency=600:duration=1.2", "-c:a aac -ac 2", 1.2},
        SourceCase{"flac_six_channels", "room.flac", "-f lavfi -i sine=frequency=700:duration=1", "-ac 6", 1.0},
        SourceCase{"mp3_at_22050", "old.mp3", "-f lavfi -i sine=frequency=800:sample_rate=22050:duration=1",
                   "-c:a libmp3lame", 1.0},
        SourceCase{"video_first_then_audio", "clip.mkv",
                   "-f lavfi -i testsrc=duration=1:size=64x48:rate=10 -f lavfi -i sine=frequency=900:duration=1",
                   "-map 0:v -map 1:a -c:v mpeg4 -c:a flac", 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Audio, ReplacesAnExistingDestination) {
    const fs::path source = make("a.wav", "-f lavfi -i sine=duration=0.5", "");
    const fs::path destination = dir / "a.mp3";
    {
        std::ofstream old(destination);
        old << "old content";
    }
    audio::convert_to_mp3(source, destination);
    EXPECT_EQ(probe(destination)["codec_name"], "mp3");
    expect_only({"a.wav", "a.mp3"});
}

TEST_F(Audio, FileWithoutAudioStreamNamesIt) {
    const fs::path source = make("silent.mkv", "-f lavfi -i testsrc=duration=0.5:size=32x32:rate=10", "-c:v mpeg4");
    try {
        audio::convert_to_mp3(source, dir / "silent.mp3");
        FAIL() << "expected a failure";
    } catch (const audio::TranscodeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "failed to transcode " + source.string() + " to mp3: no audio stream in " + source.string());
    }
    expect_only({"silent.mkv"});
}

struct BrokenCase {
    const char* name;
    const char* file;
    std::string content;
};

class BrokenSources : public Audio, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenSources, EndInAClearError) {
    const fs::path source = dir / GetParam().file;
    {
        std::ofstream out(source, std::ios::binary);
        out << GetParam().content;
    }
    try {
        audio::convert_to_mp3(source, dir / "out.mp3");
        FAIL() << "expected a failure";
    } catch (const audio::TranscodeError& e) {
        const std::string prefix = "failed to transcode " + source.string() + " to mp3: ";
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        EXPECT_GT(std::string(e.what()).size(), prefix.size()) << e.what();
    }
    expect_only({GetParam().file});
}

INSTANTIATE_TEST_SUITE_P(Transcode, BrokenSources,
                         ::testing::Values(BrokenCase{"text_named_ogg", "note.ogg", "this is not audio at all\n"},
                                           BrokenCase{"empty_file", "empty.m4a", ""},
                                           BrokenCase{"riff_header_only", "bad.wav",
                                                      std::string("RIFF\x24\0\0\0WAVE", 12)},
                                           BrokenCase{"random_bytes", "noise.mp3", std::string(4096, '\xA5')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Audio, MissingSourceIsAnError) {
    const fs::path source = dir / "nowhere.ogg";
    try {
        audio::convert_to_mp3(source, dir / "nowhere.mp3");
        FAIL() << "expected a failure";
    } catch (const audio::TranscodeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to transcode " + source.string() + " to mp3: ", 0), 0u)
            << e.what();
    }
    expect_only({});
}

TEST_F(Audio, TruncatedSourceGivesWhatCanBeDecodedOrAClearError) {
    const fs::path source = make("cut.ogg", "-f lavfi -i sine=duration=3", "-c:a libopus");
    fs::resize_file(source, fs::file_size(source) / 2);
    const fs::path destination = dir / "cut.mp3";
    try {
        audio::convert_to_mp3(source, destination);
        auto fields = probe(destination);
        EXPECT_EQ(fields["channels"], "1");
        EXPECT_LT(std::stod(fields["duration"]), 2.9);
    } catch (const audio::TranscodeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to transcode ", 0), 0u) << e.what();
    }
}

TEST_F(Audio, NamesWithColonsAreLocalFiles) {
    const fs::path source = make("voice:note.wav", "-f lavfi -i sine=duration=0.4", "");
    audio::convert_to_mp3(source, dir / "voice:note.mp3");
    EXPECT_EQ(probe(dir / "voice:note.mp3")["channels"], "1");
}

TEST_F(Audio, PlaylistsCannotReachTheNetwork) {
    // A listener the playlist points at: a connection attempt would wait in its backlog.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    const fs::path source = dir / "list.m3u8";
    {
        std::ofstream out(source);
        out << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nhttp://127.0.0.1:" << port << "/a.ts\n#EXT-X-ENDLIST\n";
    }
    EXPECT_THROW(audio::convert_to_mp3(source, dir / "list.mp3"), audio::TranscodeError);
    expect_only({"list.m3u8"});
    listener.non_blocking(true);
    boost::system::error_code ec;
    listener.accept(ec);
    EXPECT_EQ(ec, boost::asio::error::would_block) << "the transcoder connected to the playlist's address";
}

TEST_F(Audio, DestinationInAMissingDirectoryFails) {
    const fs::path source = make("b.wav", "-f lavfi -i sine=duration=0.3", "");
    EXPECT_THROW(audio::convert_to_mp3(source, dir / "no" / "such" / "b.mp3"), audio::TranscodeError);
    expect_only({"b.wav"});
}

}  // namespace
}  // namespace orvanta
