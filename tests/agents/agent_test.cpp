// The Agent on a real loop with recording connections standing in for the chat services: where expression goes,
// what it leaves in memory and the conversation log, pairing, hello, and routing of what arrives.
#include "agents/agent.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "home/uploads.hpp"
#include "mind/memory.hpp"
#include "models/adapter.hpp"
#include "persona/environment.hpp"
#include "persona/records.hpp"
#include "persona/routines.hpp"
#include "runtime/loop.hpp"
#include "runtime/worker.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using agents::Agent;
using agents::GatewayOptions;

// What a recording connection was asked to do, one line per call: "{op} {token} {target} {text or file}".
class RecordingConnection : public agents::Connection {
public:
    asio::awaitable<void> open_gateway(Channel channel, GatewayOptions options) override {
        calls.push_back("open " + options.token + " " + channel.name);
        if (refuse_open) {
            throw std::runtime_error("bad token");
        }
        receive = std::move(options.receive);
        co_return;
    }
    asio::awaitable<void> close_gateway(std::string token) override {
        calls.push_back("close " + token);
        co_return;
    }
    asio::awaitable<void> send(std::string token, std::string target, std::string text) override {
        calls.push_back("send " + token + " " + target + " " + text);
        if (during_send) {
            during_send();
        }
        if (fail_sends) {
            throw std::runtime_error("chat unreachable");
        }
        co_return;
    }
    asio::awaitable<void> send_voice(std::string token, std::string target, fs::path file, std::string) override {
        calls.push_back("voice " + token + " " + target + " " + file.filename().string());
        co_return;
    }
    asio::awaitable<void> send_image(std::string token, std::string target, fs::path file, std::string) override {
        calls.push_back("image " + token + " " + target + " " + file.filename().string());
        co_return;
    }
    asio::awaitable<void> send_document(std::string token, std::string target, fs::path file,
                                        std::string caption) override {
        calls.push_back("document " + token + " " + target + " " + caption);
        co_return;
    }
    asio::awaitable<void> typing(std::string token, std::string target) override {
        calls.push_back("typing " + token + " " + target);
        co_return;
    }
    asio::awaitable<void> stop() override { co_return; }
    void chat_paired(const std::string& token, const std::string& chat) override {
        calls.push_back("paired " + token + " " + chat);
    }

    std::vector<std::string> sends() const {
        std::vector<std::string> found;
        for (const std::string& call : calls) {
            if (call.rfind("send ", 0) == 0 || call.rfind("document ", 0) == 0) {
                found.push_back(call);
            }
        }
        return found;
    }

    std::vector<std::string> calls;
    agents::Receiver receive;  // what the last opened gateway hands received messages to
    bool refuse_open = false;
    bool fail_sends = false;
    std::function<void()> during_send;  // runs inside each text send, before it completes
};

class AgentTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        bus::clear();
        bus::set_loop(&io);
        persona = std::make_shared<Persona>(Persona{
            .name = "Ada",
            .thinking = Model{.name = "thinker", .url = "http://127.0.0.1:9"},
            .channels =
                std::vector<Channel>{Channel{.type = "telegram", .name = "", .credentials = Json{{"token", "T1"}}},
                                     Channel{.type = "discord",
                                             .name = "chan-9",
                                             .credentials = Json{{"token", "D1"}},
                                             .verified_at = "2026-12-01T10:00:00+02:00"}}});
        fs::create_directories(paths::home(persona->id));
        // The persona rests unless told otherwise: nothing in memory makes her think at start.
        agent = std::make_shared<Agent>(
            persona, agents::Connections{{"telegram", telegram}, {"discord", discord}, {"web", web}});
    }

    void TearDown() override {
        testing::run_coro(io, agent->stop());
        bus::clear();
        HomeTest::TearDown();
    }

    void start() {
        bus::subscribe(counter);
        agent->start();
        testing::run_coro(io, agent->connected());
    }

    // Starts her with her Telegram channel paired to `chat`.
    void start_paired_on_telegram(const std::string& chat) {
        persona->channels->at(0).verified_at = "2026-12-01T10:00:00+02:00";
        persona->channels->at(0).name = chat;
        start();
    }

    // Hands `inbound` to the gateway's receiver, as the chat service's gateway would, and lets everything finish.
    void arrive(RecordingConnection& connection, agents::Inbound inbound) {
        ASSERT_TRUE(connection.receive) << "no gateway was opened";
        io.restart();  // a stopped loop takes no work
        testing::run_coro(io, connection.receive(std::move(inbound)));
        run_loop(io);
    }

    // Her mind expresses `expression` through the Agent's outlet; everything it sets off finishes.
    void express(Expression expression) {
        io.restart();
        agent->living()->outlet->express(std::move(expression));
        run_loop(io);
    }

    std::vector<Json> conversation() const { return paths::read_jsonl(paths::conversation(persona->id)); }

    std::shared_ptr<ToolResult> result_at(std::size_t index) const {
        const auto messages = agent->living()->memory->messages();
        return index < messages.size() ? std::dynamic_pointer_cast<ToolResult>(messages[index]) : nullptr;
    }

    asio::io_context io;
    int realized = 0;
    Handler counter =
        make_handler({Kind::Tick}, [this](const SignalPtr& signal) { realized += signal->title == "realize" ? 1 : 0; });
    std::shared_ptr<Persona> persona;
    std::shared_ptr<RecordingConnection> telegram = std::make_shared<RecordingConnection>();
    std::shared_ptr<RecordingConnection> discord = std::make_shared<RecordingConnection>();
    std::shared_ptr<RecordingConnection> web = std::make_shared<RecordingConnection>();
    std::shared_ptr<Agent> agent;
};

TEST_F(AgentTest, StartOpensEveryChannelAndTheWebHub) {
    start();
    EXPECT_EQ(telegram->calls.at(0), "open T1 ");
    EXPECT_EQ(discord->calls.at(0), "open D1 chan-9");
    EXPECT_EQ(web->calls.at(0), "open  " + persona->id);
    ASSERT_EQ(agent->gateways().size(), 3u);
    EXPECT_EQ(agent->living()->pulse->phase(), Phase::DAY);
    // A configured channel's gateway holds the persona's own record.
    EXPECT_EQ(agent->gateways()[0].channel.get(), &persona->channels->at(0));
}

TEST_F(AgentTest, AChannelThatFailsToOpenIsLeftOut) {
    telegram->refuse_open = true;
    start();
    EXPECT_EQ(agent->gateways().size(), 2u);
    EXPECT_EQ(entries("Channel not opened").size(), 1u);
}

TEST_F(AgentTest, AWriteGoesToTheLastChannelOnlyAndIsRecorded) {
    start();
    arrive(*discord, {.token = "D1", .chat = "chan-9", .text = "/hello"});
    web->calls.clear();
    discord->calls.clear();

    express(Write{"Good morning!"});

    EXPECT_EQ(discord->sends(), std::vector<std::string>{"send D1 chan-9 Good morning!"});
    EXPECT_TRUE(web->sends().empty());
    const auto lines = conversation();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["role"], "persona");
    EXPECT_EQ(lines.back()["content"], "Good morning!");
    EXPECT_EQ(lines.back()["channel"], (Json{{"type", "discord"}, {"name", "chan-9"}}));
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->tool, "write");
    EXPECT_EQ(result_at(1)->result, "wrote to the person");
}

TEST_F(AgentTest, WithoutALastChannelAWriteGoesEverywhereAndFailingChannelsAreSkipped) {
    start();
    discord->fail_sends = true;
    express(Write{"Hi"});
    EXPECT_EQ(telegram->sends().size(), 1u);
    EXPECT_EQ(discord->sends().size(), 1u);
    EXPECT_EQ(web->sends(), std::vector<std::string>{"send  " + persona->id + " Hi"});
    EXPECT_TRUE(conversation().back()["channel"].is_null());
}

TEST_F(AgentTest, ExpressionIsCarriedOutInOrderOneActAtATime) {
    start();
    agent->living()->outlet->express(Write{"one"});
    agent->living()->outlet->express(Notify{"two"});
    agent->living()->outlet->express(Write{"three"});
    io.restart();
    run_loop(io);
    std::vector<std::string> contents;
    for (const Json& line : conversation()) {
        contents.push_back(line["content"]);
    }
    EXPECT_EQ(contents, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(AgentTest, ABusCommandNamingThePersonaNoLongerReachesHerChannels) {
    start();
    // Commands on the bus are announcements for observers; only the outlet acts.
    io.restart();
    bus::dispatch(make_signal(Kind::Command, "Persona wants to write", {{"persona", persona}, {"text", "Hi"}}));
    run_loop(io);
    EXPECT_TRUE(web->sends().empty());
    EXPECT_TRUE(agent->living()->memory->messages().empty());
}

struct FailedAct {
    std::string name;
    Expression act;  // a send's path "WORKSPACE/{name}" stands for that file in the workspace
    std::string tool;
    std::string result;
};

class AgentActs : public AgentTest, public ::testing::WithParamInterface<FailedAct> {};

TEST_P(AgentActs, AnActThatCannotBeDoneIsRecordedAsAnErrorAndWakesThePersona) {
    start();
    const fs::path workspace = paths::workspace(persona->id);
    testing::spit(workspace / "notes", "text");
    testing::spit(workspace / "report.md", "# Report");
    testing::spit(workspace / "data.csv", "\xff\xfe binary");
    Expression act = GetParam().act;
    if (Send* send = std::get_if<Send>(&act); send != nullptr && send->path.starts_with("WORKSPACE/")) {
        send->path = (workspace / send->path.substr(std::string_view("WORKSPACE/").size())).string();
    }
    express(std::move(act));

    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->tool, GetParam().tool);
    EXPECT_EQ(result_at(1)->status, "error");
    EXPECT_EQ(result_at(1)->result, GetParam().result);
    EXPECT_TRUE(web->sends().empty());
    EXPECT_EQ(realized, 2);  // the start, and the nudge after the failure
}

INSTANTIATE_TEST_SUITE_P(
    Acts, AgentActs,
    ::testing::Values(
        FailedAct{"SayWithoutAMouth", Say{.text = "Hello"}, "say",
                  "Mouth not configured \u2014 voice unavailable. Tell the person they can set up your voice in the "
                  "persona's settings."},
        FailedAct{"DrawWithoutImagination", Draw{"a cat"}, "draw",
                  "Imagination not configured \u2014 drawing unavailable. Tell the person they can enable drawing "
                  "in the persona's settings."},
        FailedAct{"SendOfAMissingFile", Send{.path = "/nowhere/report.md", .caption = "c"}, "send",
                  "no file at /nowhere/report.md"},
        FailedAct{"SendConvertingAFileWithoutExtension", Send{.path = "WORKSPACE/notes", .caption = "c", .type = "PDF"},
                  "send", "Converting this file to PDF isn't supported yet."},
        FailedAct{"SendConvertingToATypeWithoutConverter",
                  Send{.path = "WORKSPACE/report.md", .caption = "c", .type = "XLSX"}, "send",
                  "Converting md to XLSX isn't supported yet."},
        FailedAct{"SendConvertingAFileThatDoesNotDecode",
                  Send{.path = "WORKSPACE/data.csv", .caption = "c", .type = "Xlsx"}, "send",
                  "converting to Xlsx failed: 'utf-8' codec can't decode byte 0xff in position 0"}),
    [](const ::testing::TestParamInfo<FailedAct>& info) { return info.param.name; });

// Draws and speaks for the persona's organs from a script.
class StudioAdapter final : public models::ProviderAdapter {
public:
    std::string drawing = std::string("\xff\xd8\xff\xe0jpeg", 8);
    std::string audio = std::string("RIFF\x24\0\0\0WAVEfmt ", 16);
    std::exception_ptr failure;

    asio::awaitable<void> chat(models::ChatRequest, models::ChunkSink) override { co_return; }
    asio::awaitable<void> chat_json(models::ChatRequest, models::ChunkSink) override { co_return; }
    asio::awaitable<void> verify_key(std::string, std::string) override { co_return; }
    asio::awaitable<std::vector<std::string>> image(models::ImageRequest) override {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return std::vector<std::string>{drawing};
    }
    asio::awaitable<std::string> speech(models::SpeechRequest) override {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return audio;
    }
};

class AgentStudio : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        previous_ = models::install_adapter(models::AdapterKind::xai, studio);
        const Model organ{.name = "grok-2", .provider = "xai", .api_key = "xai-key", .url = "http://127.0.0.1:9"};
        persona->mouth = organ;
        persona->imagination = organ;
        start();
    }
    void TearDown() override {
        models::install_adapter(models::AdapterKind::xai, previous_);
        AgentTest::TearDown();
    }

    std::shared_ptr<StudioAdapter> studio = std::make_shared<StudioAdapter>();

private:
    std::shared_ptr<models::ProviderAdapter> previous_;
};

TEST_F(AgentStudio, SpokenWordsAreStoredByTheirFormatDeliveredAsVoiceAndRecorded) {
    express(Say{.text = "Good night", .character = "female-warm", .tone = "soft", .feeling = "calm"});

    const Json line = conversation().back();
    const fs::path audio = line["media"]["source"].get<std::string>();
    EXPECT_EQ(audio.parent_path(), paths::media(persona->id));
    EXPECT_TRUE(audio.filename().string().starts_with("voice-"));
    EXPECT_EQ(audio.extension(), ".wav");  // a WAV answer is not labelled as MP3
    EXPECT_EQ(testing::slurp(audio), studio->audio);
    EXPECT_EQ(line["content"], "Good night");
    EXPECT_EQ(line["character"], "female-warm");
    EXPECT_EQ(line["feeling"], "calm");
    EXPECT_NE(
        std::find(web->calls.begin(), web->calls.end(), "voice  " + persona->id + " " + audio.filename().string()),
        web->calls.end());
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->status, "ok");
    EXPECT_EQ(result_at(1)->result, "spoken \u2014 Good night (" + audio.string() + ")");
    EXPECT_EQ(realized, 1);  // success does not wake her
}

TEST_F(AgentStudio, ADrawingIsStoredByItsBytesDeliveredAndFiledForTheGallery) {
    express(Draw{"a fox at dusk"});

    const Json line = conversation().back();
    const fs::path image = line["media"]["source"].get<std::string>();
    EXPECT_TRUE(image.filename().string().starts_with("drawing-"));
    EXPECT_EQ(image.extension(), ".jpg");
    EXPECT_EQ(line["content"], "");
    EXPECT_EQ(line["description"], "a fox at dusk");
    EXPECT_EQ(line["media"]["caption"], "a fox at dusk");
    EXPECT_NE(
        std::find(web->calls.begin(), web->calls.end(), "image  " + persona->id + " " + image.filename().string()),
        web->calls.end());
    const std::shared_ptr<ToolResult> result = result_at(1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->result, "drew a fox at dusk (" + image.string() + ")");
    EXPECT_TRUE(result->profound);
    ASSERT_TRUE(result->media.has_value());
    EXPECT_EQ(result->media->source, image.string());
}

TEST_F(AgentStudio, AFailingVoiceOrPencilIsToldToHerAndSendsNothing) {
    studio->failure = std::make_exception_ptr(models::TransportError("Connection refused"));
    express(Say{.text = "Hello"});
    express(Draw{"a fox"});

    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->status, "error");
    EXPECT_EQ(result_at(1)->result, "voice synthesis failed: Could not reach voice service: Connection refused");
    ASSERT_NE(result_at(3), nullptr);
    EXPECT_EQ(result_at(3)->result, "imagination failed: Could not reach image service: Connection refused");
    EXPECT_TRUE(conversation().empty());
    EXPECT_TRUE(!fs::exists(paths::media(persona->id)) || fs::is_empty(paths::media(persona->id)));
    EXPECT_EQ(realized, 3);  // the start and one nudge for each failure
}

TEST_F(AgentTest, ASentFileIsCopiedIntoMediaDeliveredAndRecorded) {
    start();
    const fs::path report = paths::workspace(persona->id) / "report.md";
    testing::spit(report, "# Report");
    express(Send{.path = report.string(), .caption = "your report"});

    EXPECT_EQ(web->sends(), std::vector<std::string>{"document  " + persona->id + " your report"});
    const Json line = conversation().back();
    const std::string copy = line["media"]["source"];
    EXPECT_EQ(fs::path(copy).parent_path(), paths::media(persona->id));
    EXPECT_TRUE(fs::path(copy).filename().string().starts_with("file-"));
    EXPECT_EQ(testing::slurp(copy), "# Report");
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->result,
              "sent " + fs::path(copy).filename().string() + " \u2014 your report (" + copy + ")");
}

TEST_F(AgentTest, ASentFileWithATypeIsConvertedBeforeItIsDelivered) {
    start();
    const fs::path report = paths::workspace(persona->id) / "report.md";
    testing::spit(report, "# Report\n\nAll *well*.");
    express(Send{.path = report.string(), .caption = "your report", .type = "PDF"});

    EXPECT_EQ(web->sends(), std::vector<std::string>{"document  " + persona->id + " your report"});
    const std::string sent = conversation().back()["media"]["source"];
    EXPECT_EQ(fs::path(sent).parent_path(), paths::media(persona->id));
    EXPECT_EQ(fs::path(sent).extension(), ".pdf");
    EXPECT_TRUE(testing::slurp(sent).starts_with("%PDF-"));
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->status, "ok");
    EXPECT_EQ(result_at(1)->result,
              "sent " + fs::path(sent).filename().string() + " \u2014 your report (" + sent + ")");
    EXPECT_EQ(realized, 1);  // success wakes nobody
}

TEST_F(AgentTest, NotifyReachesOnlyVerifiedChannels) {
    start();
    express(Notify{"Heads up"});
    EXPECT_EQ(discord->sends(), std::vector<std::string>{"send D1 chan-9 Heads up"});
    EXPECT_TRUE(telegram->sends().empty());
    EXPECT_TRUE(web->sends().empty());
    EXPECT_TRUE(conversation().back()["channel"].is_null());
    EXPECT_EQ(result_at(1)->result, "broadcast to all channels");
}

TEST_F(AgentTest, AnUnpairedChatGetsACodeThatPairsOnceAndExpires) {
    start();
    arrive(*telegram, {.token = "T1", .chat = "4242", .text = "hello?"});

    // A chat that keeps writing before pairing gets no second code and no second message.
    arrive(*telegram, {.token = "T1", .chat = "4242", .text = "hello??"});
    arrive(*telegram, {.token = "T1", .chat = "4242", .text = "hello???"});

    ASSERT_EQ(telegram->sends().size(), 1u);
    EXPECT_TRUE(conversation().empty());  // the message was not read
    ASSERT_EQ(agent->pairing_codes().size(), 1u);
    const std::string code = agent->pairing_codes().begin()->first;
    EXPECT_EQ(code.size(), 6u);
    EXPECT_NE(telegram->sends()[0].find("Your pairing code is: " + code), std::string::npos);

    std::string typed = code;
    std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto paired = testing::run_coro(io, agent->pair(typed));
    ASSERT_TRUE(paired.success) << paired.message;
    EXPECT_EQ(persona->channels->at(0).name, "4242");
    EXPECT_TRUE(persona->channels->at(0).verified_at.has_value());
    // The gateway is told, so it can keep the chat's read position from the pairing message on.
    EXPECT_EQ(std::count(telegram->calls.begin(), telegram->calls.end(), "paired T1 4242"), 1);
    const auto again = testing::run_coro(io, agent->pair(code));
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.message, "Pairing code is invalid or has expired.");

    // Paired: the next message is read and the reply goes to that chat.
    arrive(*telegram, {.token = "T1", .chat = "4242", .text = "it's me"});
    EXPECT_EQ(conversation().back()["content"], "it's me");
    EXPECT_EQ(agent->last_channel()->name, "4242");
}

// The person may enter the code before the send that carries it has come back; a code whose send failed never
// reached anyone and pairs nothing.
TEST_F(AgentTest, APairingCodeHoldsWhileItIsSentAndNotAfterItsSendFailed) {
    start();
    std::size_t live_while_sending = 0;
    telegram->during_send = [&] { live_while_sending = agent->pairing_codes().size(); };
    arrive(*telegram, {.token = "T1", .chat = "4242", .text = "hello?"});
    EXPECT_EQ(live_while_sending, 1u);

    telegram->during_send = nullptr;
    telegram->fail_sends = true;
    arrive(*telegram, {.token = "T1", .chat = "5151", .text = "hello?"});
    ASSERT_EQ(agent->pairing_codes().size(), 1u);
    EXPECT_EQ(agent->pairing_codes().begin()->second.channel.name, "4242");
}

TEST_F(AgentTest, HelloAnswersWithTheLastLineWithoutReadingIt) {
    start();
    paths::append_jsonl(paths::conversation(persona->id), Json{{"role", "person"}, {"content", "see you"}});
    arrive(*discord, {.token = "D1", .chat = "chan-9", .text = "  /HELLO "});
    EXPECT_EQ(discord->sends(),
              std::vector<std::string>{"send D1 chan-9 Hi there, here is your last message: see you"});
    EXPECT_EQ(conversation().size(), 1u);
}

TEST_F(AgentTest, AWebMessageIsReadOnTheWebChannel) {
    start();
    arrive(*web, {.chat = persona->id, .text = "hi"});
    ASSERT_EQ(conversation().size(), 1u);
    EXPECT_EQ(conversation().back()["channel"]["type"], "web");
}

TEST_F(AgentTest, TelegramCommandsComeFromThePairedChatOnly) {
    start_paired_on_telegram("77");
    arrive(*telegram, {.token = "T1", .chat = "77", .command = "stop"});
    EXPECT_TRUE(agent->living()->pulse->worker()->stopped());
    arrive(*telegram, {.token = "T1", .chat = "77", .command = "hello"});
    EXPECT_EQ(telegram->sends(), std::vector<std::string>{"send T1 77 Hi there, no messages yet."});
}

TEST_F(AgentTest, AFileNoSenseTakesIsAnsweredOnItsChat) {
    start_paired_on_telegram("77");
    const fs::path upload = scratch / "data.xyz";
    testing::spit(upload, "?");
    arrive(*telegram, {.token = "T1", .chat = "77", .attachment = upload});
    EXPECT_EQ(telegram->sends(), std::vector<std::string>{"send T1 77 I can't perceive .xyz yet."});
}

TEST_F(AgentTest, TwoFilesReceivedInOneSecondKeepDistinctNames) {
    start();
    const fs::path photo = scratch / "photo.png";
    testing::spit(photo, "png");
    for (int i = 0; i < 2; ++i) {
        arrive(*web, {.chat = persona->id, .attachment = photo});
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths::media(persona->id))) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(AgentTest, AnUploadIsRemovedOnceItsCopyIsInMedia) {
    start();
    const fs::path upload = uploads::keep("png", ".png");
    const fs::path elsewhere = scratch / "photo.png";
    testing::spit(elsewhere, "png");
    arrive(*web, {.chat = persona->id, .attachment = upload});
    arrive(*web, {.chat = persona->id, .attachment = elsewhere});
    EXPECT_FALSE(fs::exists(upload));
    EXPECT_TRUE(fs::exists(elsewhere)) << "only uploads are removed";
    EXPECT_EQ(std::distance(fs::directory_iterator(paths::media(persona->id)), fs::directory_iterator()), 2);
}

// A chat gateway downloads a photo into her media; she keeps it once, under her own name for it.
TEST_F(AgentTest, AChatDownloadIsKeptOnceInMedia) {
    start_paired_on_telegram("77");
    fs::create_directories(paths::media(persona->id));
    const fs::path downloaded = paths::media(persona->id) / "photo_1.png";
    testing::spit(downloaded, "png");
    arrive(*telegram, {.token = "T1", .chat = "77", .attachment = downloaded});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths::media(persona->id))) {
        if (entry.path().extension() == ".png") {
            names.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("telegram-")) << names[0];
}

// The name a chat's document was sent with goes into her conversation log for display; her copy keeps the
// channel-and-time name.
TEST_F(AgentTest, AChatDocumentKeepsItsNameForDisplay) {
    start_paired_on_telegram("77");
    const fs::path downloaded = scratch / "BQACAgQAAx.txt";
    testing::spit(downloaded, "milk, bread");
    arrive(*telegram, {.token = "T1", .chat = "77", .attachment = downloaded, .name = "shopping/notes.txt"});
    const std::vector<Json> lines = conversation();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["media"]["name"], "notes.txt");
    EXPECT_TRUE(fs::path(lines[0]["media"]["source"].get<std::string>()).filename().string().starts_with("telegram-"))
        << lines[0];
}

TEST_F(AgentTest, StopClosesTheGatewaysAndStopsTheWorker) {
    start();
    testing::run_coro(io, agent->stop());
    EXPECT_TRUE(agent->gateways().empty());
    EXPECT_TRUE(agent->living()->pulse->worker()->stopped());
    EXPECT_EQ(telegram->calls.back(), "close T1");
    // The outlet is unplugged: a write reaches no channel.
    web->calls.clear();
    express(Write{"still there?"});
    EXPECT_TRUE(web->calls.empty());
}

// ---- Day and night --------------------------------------------------------------------------------------------------

// Her thinking model is unreachable, so her first pass leaves a model fault in her felt stream. The nights are set in
// the future of every real signal, so the health check's minute holds none of them and she stays well.
class AgentNightTest : public AgentTest {
protected:
    static TimePoint night(int day, int hour, int minute, int second = 0) {
        return local(2030, 4, day, hour, minute, second);
    }

    void nightly_at_midnight() {
        paths::save_as_string(paths::routines(persona->id),
                              R"({"routines": [{"spec": "sleep", "time": "00:00", "recurrence": "daily"}]})");
    }

    void beat(TimePoint at) {
        io.restart();
        testing::run_coro(io, agent->heartbeat_tick(at));
        run_loop(io);
    }

    std::size_t nights() const {
        std::size_t count = 0;
        for (const std::string& title : titles) {
            count += title == "Persona asleep" ? 1 : 0;
        }
        return count;
    }

    void record_titles() {
        bus::subscribe(
            make_handler({Kind::Signal}, [this](const SignalPtr& signal) { titles.push_back(signal->title); }));
    }

    std::vector<std::string> titles;
};

TEST_F(AgentNightTest, SleepWakesHerAndARequestDuringTheNightSharesIt) {
    start();
    record_titles();
    const std::shared_ptr<Pulse> day_pulse = agent->living()->pulse;
    std::vector<Outcome<>> outcomes;
    const auto ask = [](std::shared_ptr<Agent> a, std::vector<Outcome<>>* out) -> asio::awaitable<void> {
        out->push_back(co_await a->sleep());
    };
    io.restart();
    spawn_tracked(io.get_executor(), ask(agent, &outcomes), "first");
    spawn_tracked(io.get_executor(), ask(agent, &outcomes), "second");
    run_loop(io);

    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].message, "Sleep complete.");
    EXPECT_EQ(outcomes[1].message, "Sleep complete.");
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Sleeping"), 1);
    EXPECT_NE(agent->living()->pulse, day_pulse);
    EXPECT_EQ(agent->living()->pulse->phase(), Phase::MORNING);
}

TEST_F(AgentNightTest, MidnightHeartbeatStartsOneNight) {
    nightly_at_midnight();
    routines::mark_woke(persona->id, night(16, 0, 3));
    start();
    record_titles();

    beat(night(16, 23, 59, 30));
    EXPECT_EQ(nights(), 0u);
    beat(night(17, 0, 0, 31));
    EXPECT_EQ(nights(), 1u);
    beat(night(17, 0, 1, 32));
    EXPECT_EQ(nights(), 1u) << "once a day";
}

TEST_F(AgentNightTest, PersonaServedAfterAMissedNightSleepsAtTheFirstHeartbeat) {
    nightly_at_midnight();
    // She last woke yesterday morning; the daemon was down at midnight.
    routines::mark_woke(persona->id, night(16, 0, 3));
    start();
    record_titles();

    beat(night(17, 8, 15));
    EXPECT_EQ(nights(), 1u);
}

TEST_F(AgentNightTest, PersonaNeverSleptStartsHerFirstDayWhenServed) {
    nightly_at_midnight();
    start();
    record_titles();
    ASSERT_TRUE(routines::last_woke(persona->id));

    beat(now());
    EXPECT_EQ(nights(), 0u);
}

TEST_F(AgentNightTest, MalformedRoutinesFailTheHeartbeatAndFireNothing) {
    paths::save_as_string(paths::routines(persona->id), "");
    routines::mark_woke(persona->id, night(16, 0, 3));
    start();
    record_titles();
    io.restart();
    EXPECT_THROW(testing::run_coro(io, agent->heartbeat_tick(night(17, 0, 0))), std::runtime_error);
    EXPECT_EQ(nights(), 0u);

    // Mended, the next heartbeat still starts the night it could not start.
    nightly_at_midnight();
    beat(night(17, 0, 1));
    EXPECT_EQ(nights(), 1u);
}

TEST_F(AgentNightTest, SickPersonaSaysWhyThenLeavesService) {
    std::vector<std::string> removed;
    std::size_t sends_before_removal = 0;
    agent = std::make_shared<Agent>(persona,
                                    agents::Connections{{"telegram", telegram}, {"discord", discord}, {"web", web}},
                                    agents::Serving{.remove = [&](std::string id) {
                                        removed.push_back(id);
                                        sends_before_removal = web->sends().size();
                                    }});
    start();
    io.restart();
    bus::dispatch(brain::model_fault("decide", persona, persona->thinking, "connection refused", Json::object()));
    run_loop(io);

    beat(now());

    EXPECT_EQ(removed, std::vector<std::string>{persona->id});
    EXPECT_EQ(sends_before_removal, 1u);
    const std::string said = web->sends().at(0);
    EXPECT_EQ(said.rfind("send  " + persona->id + " Ada ran into trouble thinking (ollama): ", 0), 0u) << said;
    EXPECT_TRUE(said.ends_with(". Stepping out for now.")) << said;
    EXPECT_EQ(persona::persona_from_json(paths::read_json(paths::persona_identity(persona->id))).status, "sick");
}

// A reminder that came due reaches her as one "Due for:" message, and what she makes of it reaches the person.
TEST_F(AgentNightTest, ADueReminderReachesHerAndWhatSheSaysReachesThePerson) {
    testing::OllamaDouble engine;
    engine.on(testing::OllamaRule{
        .contains = "Dentist at 10",
        .times = 1,
        .reply = testing::OllamaReply::text(
            R"({"decision": {"tools.write": {"text": "Your dentist is at ten!", "rest": true}}})")});
    persona->thinking = Model{.name = "llama3", .url = engine.url()};  // a model the engine holds
    const fs::path reminder =
        paths::save_destiny_entry(persona->id, "reminder", "2030-04-10 09:00", "Dentist at 10, bring the card");
    start();

    beat(night(10, 9, 1));

    EXPECT_FALSE(fs::exists(reminder));
    const std::vector<std::string> sent = web->sends();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& line) {
        return line.ends_with("Your dentist is at ten!");
    })) << (sent.empty() ? std::string("nothing sent") : sent.back());
    const auto asked = engine.requests("/api/chat");
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& request) {
        return request.body.find(R"(SYSTEM\nDue for:\nDentist at 10, bring the card)") != std::string::npos;
    }));
}

}  // namespace
}  // namespace orvanta
