// The Telegram connection against a double of the Bot API on loopback: opening a bot, what polling hands the
// persona, what is dropped, downloads, the offset, a broken poll, and the shape of every send.
#include "agents/telegram.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>

#include "runtime/logger.hpp"
#include "support/bus_recorder.hpp"
#include "support/run_coro.hpp"
#include "support/scratch_dir.hpp"
#include "support/telegram_double.hpp"

namespace orvanta::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_coro;

constexpr const char* kToken = "123456:AAH-secret-bot-token";

Json private_text(std::string text) {
    return Json{{"message_id", 7}, {"chat", {{"id", 555}, {"type", "private"}}}, {"text", std::move(text)}};
}

class Telegram : public ::testing::Test {
protected:
    void SetUp() override {
        bus::clear();
        bus::set_loop(&io);
        recorder.subscribe({Kind::Signal});
        logger::default_media([this](const logger::LogMessage& m) { logged.push_back(to_line(m.context.storage())); });
    }
    void TearDown() override {
        logger::default_media({});
        bus::clear();
    }

    GatewayOptions options(std::string name = "Ada") {
        return GatewayOptions{.token = kToken,
                              .persona_name = std::move(name),
                              .media = media.path(),
                              .receive = [this](Inbound inbound) -> asio::awaitable<void> {
                                  received.push_back(std::move(inbound));
                                  co_return;
                              }};
    }

    asio::awaitable<void> open(GatewayOptions given) {
        return connection->open_gateway(Channel{.type = "telegram"}, std::move(given));
    }

    // Runs `steps` on the loop, then lets it run until `done` holds (at most two seconds), then stops the
    // connection, so polling ends and the loop runs out of work. A failure of `steps` is rethrown after the stop.
    void serve(
        std::function<asio::awaitable<void>()> steps, std::function<bool()> done = [] { return true; }) {
        run_coro(io,
                 [](Telegram* self, std::function<asio::awaitable<void>()> first,
                    std::function<bool()> until) -> asio::awaitable<void> {
                     std::exception_ptr failure;
                     try {
                         co_await first();
                     } catch (...) {
                         failure = std::current_exception();
                     }
                     const auto deadline = std::chrono::steady_clock::now() + 2s;
                     while (!failure && !until() && std::chrono::steady_clock::now() < deadline) {
                         asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
                         co_await timer.async_wait(asio::use_awaitable);
                     }
                     co_await self->connection->stop();
                     if (failure) {
                         std::rethrow_exception(failure);
                     }
                 }(this, std::move(steps), std::move(done)));
    }

    // Neither the token nor any part of it long enough to use shows in a signal or a log line.
    void expect_token_hidden() {
        for (const SignalPtr& signal : recorder.signals()) {
            EXPECT_EQ(to_line(signal->details.storage()).find("AAH-secret"), std::string::npos) << signal->title;
        }
        for (const std::string& line : logged) {
            EXPECT_EQ(line.find("AAH-secret"), std::string::npos) << line;
        }
    }

    asio::io_context io;
    testing::TelegramDouble telegram{{kToken}};
    testing::ScratchDir media{"orvanta-telegram"};
    std::shared_ptr<TelegramConnection> connection =
        std::make_shared<TelegramConnection>(io.get_executor(), telegram.url(), 1s);
    std::vector<Inbound> received;
    std::vector<std::string> logged;
    testing::BusRecorder recorder;
};

TEST_F(Telegram, OpeningChecksTheBotRegistersItsCommandsAndRefusesASecondGateway) {
    try {
        serve([this]() -> asio::awaitable<void> {
            co_await open(options());
            co_await open(options());
        });
        FAIL() << "a second gateway opened";
    } catch (const TelegramError& e) {
        EXPECT_STREQ(e.what(), "Gateway already open for this token");
    }
    const std::vector<testing::RecordedRequest> commands = telegram.calls("setMyCommands");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(Json::parse(commands[0].body)["commands"], TelegramConnection::default_commands());
    EXPECT_EQ(TelegramConnection::default_commands()[3]["command"], "hello");
    EXPECT_EQ(telegram.calls("getMe").size(), 2u);  // the second open asked getMe before refusing
}

TEST_F(Telegram, ARefusedTokenFailsWithTelegramsReasonAndNothingPolls) {
    GatewayOptions given = options();
    given.token = "999:wrong";
    try {
        serve([&] { return open(std::move(given)); });
        FAIL() << "opened with a refused token";
    } catch (const TelegramError& e) {
        EXPECT_STREQ(e.what(), "Telegram getMe failed: Unauthorized");
    }
    EXPECT_TRUE(telegram.calls("getUpdates").empty());
    EXPECT_THROW(run_coro(io, get_me(telegram.url(), "999:wrong")), TelegramError);
}

TEST_F(Telegram, APrivateMessageAndACommandReachThePersona) {
    telegram.push(kToken, Json::object());  // an update of another kind (an edit, a reaction) is passed over
    telegram.push(kToken, private_text("hello"));
    // An emoji (two UTF-16 units) before the command: offsets count UTF-16 units, not bytes.
    telegram.push(kToken, Json{{"message_id", 8},
                               {"chat", {{"id", 555}, {"type", "private"}}},
                               {"text", "\xF0\x9F\x91\x8B /hello@ada_bot"},
                               {"entities", {{{"type", "bot_command"}, {"offset", 3}, {"length", 14}}}}});
    serve([this] { return open(options()); }, [this] { return received.size() >= 2; });

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].text, "hello");
    EXPECT_EQ(received[0].chat, "555");
    EXPECT_EQ(received[0].token, kToken);
    EXPECT_TRUE(received[0].command.empty());
    EXPECT_TRUE(received[0].attachment.empty());
    EXPECT_EQ(received[1].command, "hello");
    expect_token_hidden();
}

TEST_F(Telegram, BothUpdatesOfOneAnswerAdvanceTheOffsetSoNeitherComesTwice) {
    telegram.push(kToken, private_text("one"));
    telegram.push(kToken, private_text("two"));
    serve([this] { return open(options()); }, [this] { return telegram.calls("getUpdates").size() >= 3; });

    ASSERT_EQ(received.size(), 2u);
    const std::vector<testing::RecordedRequest> polls = telegram.calls("getUpdates");
    EXPECT_EQ(Json::parse(polls[0].body)["offset"], 0);
    EXPECT_EQ(Json::parse(polls[1].body)["offset"], 3);
    EXPECT_EQ(Json::parse(polls[1].body)["timeout"], 1);
}

TEST_F(Telegram, AGroupMessageReachesHerOnlyWhenItNamesHer) {
    const auto group = [](std::string text) {
        return Json{{"chat", {{"id", -100}, {"type", "supergroup"}}}, {"text", std::move(text)}};
    };
    telegram.push(kToken, group("what does everyone think?"));
    telegram.push(kToken, group("ADA, what do you think?"));
    serve([this] { return open(options()); }, [this] { return telegram.calls("getUpdates").size() >= 2; });

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text, "ADA, what do you think?");
}

TEST_F(Telegram, APhotoIsDownloadedIntoMediaByItsFileId) {
    telegram.hold_file("big-photo_2", "photos/file_9.jpg", "JPEGBYTES");
    telegram.push(kToken, Json{{"chat", {{"id", 555}, {"type", "private"}}},
                               {"caption", "look"},
                               {"photo", {{{"file_id", "small-photo_1"}}, {{"file_id", "big-photo_2"}}}}});
    // A file id that could climb out of the media folder is not downloaded; the words still arrive.
    telegram.push(kToken, Json{{"chat", {{"id", 555}, {"type", "private"}}},
                               {"caption", "sneaky"},
                               {"document", {{"file_id", "../../etc/passwd"}}}});
    serve([this] { return open(options()); }, [this] { return received.size() >= 2; });

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].text, "look");
    EXPECT_EQ(received[0].attachment, media.path() / "big-photo_2.jpg");
    std::ifstream in(received[0].attachment, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "JPEGBYTES");
    EXPECT_EQ(received[1].text, "sneaky");
    EXPECT_TRUE(received[1].attachment.empty());
}

TEST_F(Telegram, AnOutageIsReportedOnceAndPollingResumesWithWhatWaited) {
    telegram.break_polling();
    serve(
        [this]() -> asio::awaitable<void> {
            co_await open(options());
            // The outage lasts past the first pause; then the service is back with a message that waited.
            asio::steady_timer outage(co_await asio::this_coro::executor, 1200ms);
            co_await outage.async_wait(asio::use_awaitable);
            telegram.break_polling(false);
            telegram.push(kToken, private_text("still there?"));
        },
        [this] { return !received.empty(); });

    EXPECT_EQ(recorder.titled("Telegram polling error").size(), 1u);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text, "still there?");
    expect_token_hidden();
}

TEST_F(Telegram, ARevokedTokenEndsPolling) {
    serve(
        [this]() -> asio::awaitable<void> {
            co_await open(options());
            telegram.revoke(kToken);
        },
        [] { return false; });  // the whole two seconds, so a loop that wrongly went on would show

    EXPECT_EQ(recorder.titled("Telegram polling error").size(), 1u);
    EXPECT_LE(telegram.calls("getUpdates").size(), 3u);
}

TEST_F(Telegram, SendsSpeakTheBotApi) {
    const fs::path photo = media.path() / "drawing.png";
    const fs::path voice = media.path() / "voice.wav";
    std::ofstream(photo) << "PNG";
    std::ofstream(voice) << "RIFF";
    run_coro(io, connection->send(kToken, "555", "Hi there"));
    run_coro(io, connection->typing(kToken, "555"));
    run_coro(io, connection->send_image(kToken, "555", photo, "a fox"));
    run_coro(io, connection->send_voice(kToken, "555", voice, ""));

    EXPECT_EQ(Json::parse(telegram.calls("sendMessage").at(0).body), Json({{"chat_id", "555"}, {"text", "Hi there"}}));
    EXPECT_EQ(Json::parse(telegram.calls("sendChatAction").at(0).body),
              Json({{"chat_id", "555"}, {"action", "typing"}}));
    const std::vector<testing::ReceivedPart> image = testing::form_parts(telegram.calls("sendPhoto").at(0));
    ASSERT_EQ(image.size(), 3u);
    EXPECT_EQ(image[1].name, "caption");
    EXPECT_EQ(image[2].name, "photo");
    EXPECT_EQ(image[2].filename, "drawing.png");
    EXPECT_EQ(image[2].content_type, "image/png");
    const std::vector<testing::ReceivedPart> audio = testing::form_parts(telegram.calls("sendAudio").at(0));
    ASSERT_EQ(audio.size(), 2u);  // no caption part for an empty caption
    EXPECT_EQ(audio[1].content_type, "audio/wav");
    EXPECT_THROW(run_coro(io, connection->send("999:wrong", "555", "Hi")), TelegramError);
}

TEST_F(Telegram, ALongMessageGoesInPiecesAndARateLimitIsWaitedOut) {
    telegram.rate_limit_next("sendMessage", 1);
    const std::string long_text = std::string(3000, 'a') + "\n" + std::string(3000, 'b');
    run_coro(io, connection->send(kToken, "555", long_text));

    const std::vector<testing::RecordedRequest> sent = telegram.calls("sendMessage");
    ASSERT_EQ(sent.size(), 3u);  // the refused one, then both pieces
    EXPECT_EQ(Json::parse(sent[1].body)["text"], std::string(3000, 'a') + "\n");
    EXPECT_EQ(Json::parse(sent[2].body)["text"], std::string(3000, 'b'));
}

struct PiecesCase {
    std::string name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> pieces;
};

class TelegramPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(TelegramPieces, CutWhereAPersonWouldAndNeverInsideACharacter) {
    EXPECT_EQ(message_pieces(GetParam().text, GetParam().limit), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(Telegram, TelegramPieces,
                         ::testing::Values(PiecesCase{"ShortTextIsOnePiece", "hello", 4096, {"hello"}},
                                           PiecesCase{"EmptyTextIsNoPiece", "", 4096, {}},
                                           PiecesCase{"HardCutWithoutSpaces", "abcdefgh", 3, {"abc", "def", "gh"}},
                                           PiecesCase{"AfterTheLastSpace", "one two three", 9, {"one two ", "three"}},
                                           PiecesCase{
                                               "LineBreakWinsOverSpace", "ab cd\nef gh", 10, {"ab cd\n", "ef gh"}},
                                           // Each emoji is two UTF-16 units: three of them do not fit in five.
                                           PiecesCase{"AstralCharactersCountTwice",
                                                      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                                                      5,
                                                      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvanta::agents
