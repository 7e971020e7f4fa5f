#include "persona/intake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "runtime/bus.hpp"
#include "runtime/worker.hpp"
#include "support/bus_recorder.hpp"
#include "support/case_name.hpp"
#include "support/run_coro.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::run_coro;
using testing::slurp;
using testing::spit;

using testing::PrintTo;

constexpr const char* kToken = "123456:telegram-bot-token";

Channel telegram(bool verified) {
    return Channel{.type = "telegram",
                   .name = "4242",
                   .credentials = Json{{"token", kToken}},
                   .verified_at = verified ? std::optional<std::string>("2026-04-17T09:30:12+02:00") : std::nullopt};
}

Channel web() { return Channel{.type = "web", .name = "persona-id"}; }

// A mono 16-bit PCM WAV file of a 440 Hz tone, written byte by byte.
std::string wav_tone(int sample_rate = 8000, double seconds = 0.25) {
    const auto samples = static_cast<std::uint32_t>(sample_rate * seconds);
    const std::uint32_t data_bytes = samples * 2;
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        }
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(static_cast<std::uint32_t>(sample_rate));
    u32(static_cast<std::uint32_t>(sample_rate) * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data_bytes);
    for (std::uint32_t i = 0; i < samples; ++i) {
        const double value = std::sin(2.0 * M_PI * 440.0 * i / sample_rate) * 12000.0;
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
    }
    return out;
}

// Whether the bytes begin like an MP3 file: an ID3 tag or an MPEG audio frame header.
bool looks_like_mp3(const std::string& bytes) {
    if (bytes.rfind("ID3", 0) == 0) {
        return true;
    }
    return bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0xff &&
           (static_cast<unsigned char>(bytes[1]) & 0xe0) == 0xe0;
}

asio::awaitable<void> count_tick(std::shared_ptr<int> ticks) {
    ++*ticks;
    co_return;
}

enum class Op { read, see, hear, research };

class IntakeTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        bus::clear();
        bus::set_loop(&io);
        recorded.subscribe();
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "llama3"}});
        worker = Worker::create(io.get_executor());
        living = make_living(persona, worker, std::make_shared<Memory>(persona, Catalogue{}, Catalogue{}));
        living->phase(Phase::DAY);
        media = paths::media(persona->id);
        fs::create_directories(media);
    }

    void TearDown() override {
        living->pulse->dispose();
        bus::clear();
        HomeTest::TearDown();
    }

    // Runs the operation to its end and delivers every signal it dispatched.
    Outcome<> run(Op op, const std::string& input, const std::string& caption = "",
                  const std::optional<Channel>& channel = std::nullopt) {
        const fs::path file = media / input;
        switch (op) {
            case Op::read:
                return run_coro(io, intake::read(living->ego, living, input, channel));
            case Op::see:
                return run_coro(io, intake::see(living->ego, living, file, caption, channel));
            case Op::hear:
                return run_coro(io, intake::hear(living->ego, living, file, caption, channel));
            case Op::research:
                return run_coro(io, intake::research(living->ego, living, file, caption, channel));
        }
        return {};
    }

    // Runs everything scheduled so far, signal deliveries included.
    void deliver_all() {
        io.restart();
        run_loop(io);
    }

    // The titles of the signals seen, in order.
    std::vector<std::string> titles() const { return recorded.titles(); }

    const Signal& signal(const std::string& title) const {
        for (const SignalPtr& s : seen) {
            if (s->title == title) {
                return *s;
            }
        }
        throw std::runtime_error("no signal " + title);
    }

    std::vector<Json> log_lines() const { return paths::read_jsonl(paths::conversation(persona->id)); }

    void expect_no_trace() const {
        EXPECT_FALSE(fs::exists(paths::conversation(persona->id)));
        EXPECT_TRUE(living->memory->messages().empty());
    }

    boost::asio::io_context io;
    testing::BusRecorder recorded;
    std::vector<SignalPtr>& seen = recorded.signals();
    std::shared_ptr<Persona> persona;
    std::shared_ptr<Worker> worker;
    std::shared_ptr<Living> living;
    fs::path media;
};

// --- read --------------------------------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::optional<Channel> channel;
    const char* content;
    Json logged_channel;
};

class ReadTest : public IntakeTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, LogsRemembersMovesToDayAndNudges) {
    const ReadCase& c = GetParam();
    auto ticks = std::make_shared<int>(0);
    worker->run([ticks] { return count_tick(ticks); });
    living->phase(Phase::MORNING);
    deliver_all();
    ASSERT_EQ(*ticks, 1);
    seen.clear();

    const Outcome<> outcome = run(Op::read, "caf\u00e9 at nine?", "", c.channel);

    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.message, "");
    EXPECT_FALSE(outcome.data.has_value());

    const std::vector<Json> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["role"], "person");
    EXPECT_EQ(lines[0]["content"], "caf\u00e9 at nine?");
    EXPECT_EQ(lines[0]["channel"], c.logged_channel);
    EXPECT_FALSE(lines[0].contains("media"));
    // Local time with its offset (the fixture's zone is UTC+02:00).
    EXPECT_TRUE(lines[0]["time"].get<std::string>().ends_with("+02:00")) << lines[0]["time"];
    // One-line JSON, non-ASCII escaped.
    EXPECT_NE(slurp(paths::conversation(persona->id)).find("caf\\u00e9"), std::string::npos);

    const std::vector<MessagePtr> messages = living->memory->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->content, c.content);
    EXPECT_FALSE(messages[0]->prompt.has_value());  // realize stamps it
    EXPECT_FALSE(messages[0]->media.has_value());
    EXPECT_FALSE(messages[0]->profound);
    EXPECT_EQ(messages[0]->channel.has_value(), c.channel.has_value());

    EXPECT_EQ(living->pulse->phase(), Phase::DAY);
    EXPECT_EQ(living->mind.size(), 5u);
    EXPECT_EQ(*ticks, 2) << "the nudge restarts the idle worker's tick";

    EXPECT_EQ(titles(), (std::vector<std::string>{"Reading", "Read"}));
    EXPECT_EQ(signal("Reading").kind, Kind::Plan);
    EXPECT_EQ(signal("Reading").about<Persona>(), persona);
    EXPECT_EQ(signal("Reading").details.find("channel")->safe(), c.channel ? safe(*c.channel) : Json(nullptr));
    const Signal& read = signal("Read");
    EXPECT_EQ(read.kind, Kind::Event);
    EXPECT_EQ(read.about<Persona>(), persona);
    // A copy of the remembered message, not the memory's own record.
    ASSERT_NE(read.details.record<Message>("message"), nullptr);
    EXPECT_NE(read.details.record<Message>("message"), messages[0]);
    EXPECT_EQ(storage(*read.details.record<Message>("message")), storage(*messages[0]));
    for (const SignalPtr& s : seen) {
        EXPECT_EQ(to_line(s->details.safe()).find(kToken), std::string::npos) << s->title << " shows the bot token";
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, ReadTest,
                         ::testing::Values(ReadCase{"web", web(), "SYSTEM\nThe person wrote on web: caf\u00e9 at nine?",
                                                    Json{{"type", "web"}, {"name", "persona-id"}}},
                                           ReadCase{"verified_telegram", telegram(true),
                                                    "SYSTEM\nThe person wrote on telegram: caf\u00e9 at nine?",
                                                    Json{{"type", "telegram"}, {"name", "4242"}}},
                                           ReadCase{"no_channel", std::nullopt,
                                                    "SYSTEM\nThe person wrote: caf\u00e9 at nine?", Json(nullptr)}),
                         [](const auto& info) { return info.param.name; });

// The answer to the person waits for the disk: a memory file that cannot be put in place fails the read instead of
// reporting the message as taken in.
TEST_F(IntakeTest, AMessageThatCannotReachTheDiskIsNotReportedAsTakenIn) {
    const fs::path memory_file = paths::memory(persona->id);
    fs::remove(memory_file);
    fs::create_directories(memory_file / "in-the-way");
    try {
        run(Op::read, "hello", "", web());
        ADD_FAILURE() << "the read succeeded although its memory never reached the disk";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), memory_file);
    }
    fs::remove_all(memory_file);
    EXPECT_TRUE(run(Op::read, "again", "", web()).success) << "the disk is back";
    EXPECT_NE(slurp(memory_file).find("again"), std::string::npos);
}

TEST_F(IntakeTest, OnlyTheFirstMessageOfTheMorningResetsTheCycleAndFeltStream) {
    living->phase(Phase::MORNING);
    bus::broadcast("Persona awake", {{"persona", persona}});
    deliver_all();
    ASSERT_EQ(living->pulse->signals().size(), 1u);

    ASSERT_TRUE(run(Op::read, "good morning").success);
    EXPECT_EQ(living->pulse->phase(), Phase::DAY);
    // The morning's signals are gone; the read's own arrive after the move.
    ASSERT_EQ(living->pulse->signals().size(), 2u);
    EXPECT_EQ(living->pulse->signals()[0]->title, "Reading");

    ASSERT_TRUE(run(Op::read, "still there?").success);
    EXPECT_EQ(living->pulse->signals().size(), 4u);
    EXPECT_EQ(living->memory->messages().size(), 2u);
}

// --- refusals common to every operation --------------------------------------------------------------------------

struct GateCase {
    const char* name;
    Op op;
    const char* input;
};

class GateTest : public IntakeTest, public ::testing::WithParamInterface<GateCase> {
protected:
    void SetUp() override {
        IntakeTest::SetUp();
        spit(media / "photo.png", "png");
        spit(media / "note.mp3", "mp3");
        spit(media / "notes.md", "# notes");
        persona->ear = Model{.name = "whisper", .provider = "openai"};
    }
};

TEST_P(GateTest, AnUnverifiedChannelIsRefusedWithoutASignal) {
    const GateCase& c = GetParam();
    const Outcome<> outcome = run(c.op, c.input, "", telegram(false));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Channel not verified.");
    EXPECT_TRUE(seen.empty()) << titles().front();
    expect_no_trace();
}

TEST_P(GateTest, TheWebChannelNeedsNoPairing) {
    const GateCase& c = GetParam();
    EXPECT_TRUE(run(c.op, c.input, "", web()).success);
}

TEST_P(GateTest, ANightPersonaRefusesAndStaysAsleep) {
    const GateCase& c = GetParam();
    living->phase(Phase::NIGHT);
    auto ticks = std::make_shared<int>(0);
    worker->run([ticks] { return count_tick(ticks); });
    deliver_all();

    const Outcome<> outcome = run(c.op, c.input, "", telegram(true));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Ada is sleeping.");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]->kind, Kind::Plan);
    EXPECT_EQ(seen[1]->kind, Kind::Event);
    // The Event names the persona only.
    EXPECT_EQ(seen[1]->details.size(), 1u);
    EXPECT_EQ(seen[1]->about<Persona>(), persona);
    EXPECT_EQ(living->pulse->phase(), Phase::NIGHT);
    EXPECT_EQ(*ticks, 1) << "a refused stimulus nudges nobody";
    expect_no_trace();
}

INSTANTIATE_TEST_SUITE_P(Operations, GateTest,
                         ::testing::Values(GateCase{"read", Op::read, "hello"}, GateCase{"see", Op::see, "photo.png"},
                                           GateCase{"hear", Op::hear, "note.mp3"},
                                           GateCase{"research", Op::research, "notes.md"}),
                         [](const auto& info) { return info.param.name; });

// --- extensions --------------------------------------------------------------------------------------------------

struct ExtensionCase {
    const char* name;
    Op op;
    const char* file;
    const char* message;
};

class ExtensionTest : public IntakeTest, public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(ExtensionTest, AnUnacceptedExtensionIsRefusedWithTheAcceptedList) {
    const ExtensionCase& c = GetParam();
    spit(media / c.file, "bytes");
    const Outcome<> outcome = run(c.op, c.file, "look", telegram(true));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, c.message);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]->kind, Kind::Event);
    EXPECT_EQ(seen[1]->details.find("channel")->safe()["type"], "telegram");
    expect_no_trace();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionTest,
    ::testing::Values(
        ExtensionCase{"heic_image", Op::see, "photo.HEIC",
                      "I can only see image files (.gif, .jpeg, .jpg, .png, .webp). Got: .heic."},
        ExtensionCase{"image_without_extension", Op::see, "photo",
                      "I can only see image files (.gif, .jpeg, .jpg, .png, .webp). Got: no extension."},
        ExtensionCase{"image_sent_to_hear", Op::hear, "photo.png",
                      "I can only hear audio files (.aac, .flac, .m4a, .mp3, .oga, .ogg, .opus, .wav, .webm). Got: "
                      ".png."},
        ExtensionCase{"video_sent_to_hear", Op::hear, "clip.tar.MP4",
                      "I can only hear audio files (.aac, .flac, .m4a, .mp3, .oga, .ogg, .opus, .wav, .webm). Got: "
                      ".mp4."},
        ExtensionCase{"spreadsheet", Op::research, "sheet.xlsx",
                      "I can only research documents (.csv, .json, .md, .pdf, .txt). Got: .xlsx."}),
    [](const auto& info) { return info.param.name; });

TEST(ExtensionOf, IsTheLowerCasedTextAfterTheNamesLastDot) {
    EXPECT_EQ(intake::extension_of("/m/photo.JPG"), ".jpg");
    EXPECT_EQ(intake::extension_of("/m/archive.tar.gz"), ".gz");
    EXPECT_EQ(intake::extension_of("/m/.ogg"), ".ogg");
    EXPECT_EQ(intake::extension_of("/m.d/README"), "");
    EXPECT_EQ(intake::extension_of("/m/trailing."), ".");
}

// --- accepted files ----------------------------------------------------------------------------------------------

struct FileCase {
    const char* name;
    Op op;
    const char* file;
    const char* caption;
    std::optional<Channel> channel;
    const char* content;
};

class FileTest : public IntakeTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileTest, IsLoggedWithItsCaptionAndRememberedAsProfound) {
    const FileCase& c = GetParam();
    persona->ear = Model{.name = "gemini-2.0-flash", .provider = "gemini"};
    spit(media / c.file, "bytes");
    const std::string source = (media / c.file).string();

    const Outcome<> outcome = run(c.op, c.file, c.caption, c.channel);
    ASSERT_TRUE(outcome.success) << outcome.message;

    const std::vector<Json> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["role"], "person");
    EXPECT_EQ(lines[0]["content"], c.caption);
    EXPECT_EQ(lines[0]["media"], Json({{"source", source}, {"caption", c.caption}}));

    const std::vector<MessagePtr> messages = living->memory->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->content, c.content);
    ASSERT_TRUE(messages[0]->media.has_value());
    EXPECT_EQ(messages[0]->media->source, source);
    EXPECT_EQ(messages[0]->media->caption, c.caption);
    EXPECT_TRUE(messages[0]->profound);
    ASSERT_NE(signal(titles().back()).details.record<Message>("message"), nullptr);
    EXPECT_EQ(storage(*signal(titles().back()).details.record<Message>("message")), storage(*messages[0]));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTest,
                         ::testing::Values(FileCase{"image_with_caption_on_telegram", Op::see, "photo.jpg", "my cat",
                                                    telegram(true),
                                                    "SYSTEM\nThe person sent an image on telegram and wrote: my cat"},
                                           FileCase{"image_without_caption_on_telegram", Op::see, "photo.JPEG", "",
                                                    telegram(true), "SYSTEM\nThe person sent an image on telegram"},
                                           FileCase{"voice_message_without_channel", Op::hear, "note.MP3", "",
                                                    std::nullopt, "SYSTEM\nThe person sent a voice message"},
                                           FileCase{"document_on_web", Op::research, "notes.md", "summarise", web(),
                                                    "SYSTEM\nThe person sent a document on web and wrote: summarise"}),
                         [](const auto& info) { return info.param.name; });

// --- research of PDFs --------------------------------------------------------------------------------------------

struct PdfCase {
    const char* name;
    Model thinking;
    std::optional<Model> researcher;
    const char* file;
    bool accepted;
};

class PdfTest : public IntakeTest, public ::testing::WithParamInterface<PdfCase> {};

TEST_P(PdfTest, OnlyResearchersThatReadPdfsGetOne) {
    const PdfCase& c = GetParam();
    persona->thinking = c.thinking;
    persona->researcher = c.researcher;
    spit(media / c.file, "%PDF-1.4");
    const Outcome<> outcome = run(Op::research, c.file, "", web());
    EXPECT_EQ(outcome.success, c.accepted) << outcome.message;
    if (!c.accepted) {
        EXPECT_EQ(outcome.message,
                  "I received a PDF \u2014 but I can't read PDFs with my current researcher. Please send a text file "
                  "or paste the content.");
        EXPECT_EQ(titles(), (std::vector<std::string>{"Researching", "Researched"}));
        EXPECT_EQ(signal("Researched").details.find("channel")->safe()["type"], "web");
        // Not remembered; on the dashboard's chat the exchange is logged (WebRefusalTest).
        EXPECT_TRUE(living->memory->messages().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PdfTest,
    ::testing::Values(PdfCase{"local_thinking_no_researcher", Model{.name = "llama3"}, std::nullopt, "paper.pdf",
                              false},
                      PdfCase{"local_thinking_text_document", Model{.name = "llama3"}, std::nullopt, "paper.txt", true},
                      PdfCase{"xai_researcher", Model{.name = "gpt-4o", .provider = "openai"},
                              Model{.name = "grok", .provider = "XAI"}, "paper.PDF", false},
                      PdfCase{"anthropic_researcher", Model{.name = "llama3"},
                              Model{.name = "claude", .provider = "anthropic"}, "paper.pdf", true},
                      PdfCase{"openai_thinking_no_researcher", Model{.name = "gpt-4o", .provider = "openai"},
                              std::nullopt, "paper.pdf", true}),
    [](const auto& info) { return info.param.name; });

// --- hearing -----------------------------------------------------------------------------------------------------

struct EarCase {
    const char* name;
    Model thinking;
    std::optional<Model> ear;
    bool accepted;
};

class EarTest : public IntakeTest, public ::testing::WithParamInterface<EarCase> {};

TEST_P(EarTest, OnlyOpenAIAndGeminiEarsListenAndAnMp3IsNeverConverted) {
    const EarCase& c = GetParam();
    persona->thinking = c.thinking;
    persona->ear = c.ear;
    spit(media / "note.mp3", "not really audio: it is never decoded here");
    const Outcome<> outcome = run(Op::hear, "note.mp3", "", telegram(true));
    EXPECT_EQ(outcome.success, c.accepted) << outcome.message;
    EXPECT_EQ(testing::tree(media), std::vector<std::string>{"note.mp3"});
    if (!c.accepted) {
        EXPECT_EQ(outcome.message,
                  "I received a voice message \u2014 but I can't listen to audio with my current ear. Please send "
                  "text instead and I'll respond.");
        EXPECT_EQ(titles(), (std::vector<std::string>{"Hearing", "Heard"}));
        EXPECT_FALSE(signal("Heard").details.contains("error"));
        expect_no_trace();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarTest,
    ::testing::Values(
        EarCase{"local_thinking_no_ear", Model{.name = "llama3"}, std::nullopt, false},
        EarCase{"anthropic_ear", Model{.name = "llama3"}, Model{.name = "claude", .provider = "anthropic"}, false},
        EarCase{"xai_ear", Model{.name = "gpt-4o", .provider = "openai"}, Model{.name = "grok", .provider = "xai"},
                false},
        EarCase{"openai_thinking_no_ear", Model{.name = "gpt-4o", .provider = "OpenAI"}, std::nullopt, true},
        EarCase{"gemini_ear", Model{.name = "llama3"}, Model{.name = "gemini", .provider = "gemini"}, true}),
    [](const auto& info) { return info.param.name; });

// --- refusals on the dashboard's chat -----------------------------------------------------------------------------

struct WebRefusalCase {
    const char* name;
    Op op;
    const char* file;
    const char* bytes;
    std::optional<Model> ear;
    const char* refusal;
};

class WebRefusalTest : public IntakeTest, public ::testing::WithParamInterface<WebRefusalCase> {};

// The conversation log is the dashboard chat's only record: what was sent and her answer must survive a reload.
TEST_P(WebRefusalTest, TheFileAndHerAnswerAreLoggedButNotRemembered) {
    const WebRefusalCase& c = GetParam();
    persona->ear = c.ear;
    spit(media / c.file, c.bytes);
    const Outcome<> outcome = run(c.op, c.file, "for you", web());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, c.refusal);

    const std::vector<Json> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["role"], "person");
    EXPECT_EQ(lines[0]["content"], "for you");
    EXPECT_EQ(lines[0]["media"], Json({{"source", (media / c.file).string()}, {"caption", "for you"}}));
    EXPECT_EQ(lines[0]["channel"], Json({{"type", "web"}, {"name", "persona-id"}}));
    EXPECT_EQ(lines[1]["role"], "persona");
    EXPECT_EQ(lines[1]["content"], c.refusal);
    EXPECT_FALSE(lines[1].contains("media"));
    EXPECT_TRUE(living->memory->messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebRefusalTest,
    ::testing::Values(
        WebRefusalCase{"voice_note_for_a_local_ear", Op::hear, "voice.mp3", "never decoded", std::nullopt,
                       "I received a voice message \u2014 but I can't listen to audio with my current ear. Please "
                       "send text instead and I'll respond."},
        WebRefusalCase{"corrupt_voice_note", Op::hear, "voice.ogg", "OggS and nothing a decoder takes",
                       Model{.name = "whisper", .provider = "openai"},
                       "I couldn't read that voice note \u2014 the file may be corrupt."},
        WebRefusalCase{"pdf_for_a_local_researcher", Op::research, "paper.pdf", "%PDF-1.4", std::nullopt,
                       "I received a PDF \u2014 but I can't read PDFs with my current researcher. Please send a text "
                       "file or paste the content."}),
    [](const auto& info) { return info.param.name; });

class HearTest : public IntakeTest {
protected:
    void SetUp() override {
        IntakeTest::SetUp();
        persona->ear = Model{.name = "whisper", .provider = "openai"};
    }

    // Runs the operation on `file` and checks the MP3 that stands in for it.
    void expect_transcoded(const std::string& file) {
        const fs::path mp3 = media / (fs::path(file).stem().string() + ".mp3");
        const Outcome<> outcome = run(Op::hear, file, "listen", telegram(true));
        ASSERT_TRUE(outcome.success) << outcome.message;
        ASSERT_TRUE(fs::exists(mp3));
        EXPECT_TRUE(looks_like_mp3(slurp(mp3)));
        EXPECT_TRUE(fs::exists(media / file)) << "the original stays";

        const std::vector<Json> lines = log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["media"], Json({{"source", mp3.string()}, {"caption", "listen"}}));
        const std::vector<MessagePtr> messages = living->memory->messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]->media->source, mp3.string());
        EXPECT_EQ(messages[0]->content, "SYSTEM\nThe person sent a voice message on telegram and wrote: listen");
    }
};

TEST_F(HearTest, AWavFileIsTranscodedToAnMp3BesideIt) {
    spit(media / "note.wav", wav_tone());
    expect_transcoded("note.wav");
}

TEST_F(HearTest, AnOggVoiceNoteIsTranscodedToAnMp3BesideIt) {
    const fs::path wav = scratch / "tone.wav";
    spit(wav, wav_tone(16000, 0.5));
    const std::string command = "ffmpeg -v error -y -i '" + wav.string() + "' -c:a libvorbis '" +
                                (media / "note.ogg").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "ffmpeg with the Vorbis encoder is needed to make an Ogg file (scripts/setup.sh installs it)";
    }
    expect_transcoded("note.ogg");
}

TEST_F(HearTest, ANightThatBeginsWhileTheFileIsTranscodedIsNotUndone) {
    spit(media / "note.wav", wav_tone());
    // Delivered on the loop while the transcoder works on its own thread, as a sleep starting then would be.
    bus::subscribe(make_handler({Kind::Plan}, [this](const SignalPtr& signal) {
        if (signal->title == "Hearing") {
            living->phase(Phase::NIGHT);
        }
    }));
    const Outcome<> outcome = run(Op::hear, "note.wav", "", telegram(true));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Ada is sleeping.");
    EXPECT_EQ(living->pulse->phase(), Phase::NIGHT);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Hearing", "Heard"}));
    expect_no_trace();
}

TEST_F(HearTest, AFileTheDecoderCannotReadIsRefusedAsCorrupt) {
    spit(media / "broken.ogg", "OggS but nothing after it that any decoder would take");
    const Outcome<> outcome = run(Op::hear, "broken.ogg", "", telegram(true));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "I couldn't read that voice note \u2014 the file may be corrupt.");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Hearing", "Heard"}));
    const Signal& heard = signal("Heard");
    EXPECT_EQ(heard.details.find("channel")->safe()["type"], "telegram");
    const std::string error = heard.details.find("error")->json().get<std::string>();
    EXPECT_TRUE(error.starts_with("failed to transcode " + (media / "broken.ogg").string() + " to mp3: ")) << error;
    expect_no_trace();
}

}  // namespace
}  // namespace orvanta
