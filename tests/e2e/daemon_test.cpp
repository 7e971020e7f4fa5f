// The real daemon process end to end: it serves a temporary home with the Ollama protocol double as its engine; a
// persona is created over the API, the person writes to her, her reply arrives as a chat frame on her WebSocket and
// lands on disk, and SIGTERM ends the process cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/os.hpp"
#include "runtime/json_text.hpp"
#include "support/anthropic_double.hpp"
#include "support/daemon_fixture.hpp"
#include "support/daemon_process.hpp"
#include "support/discord_double.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"
#include "support/telegram_double.hpp"
#include "web/ws_client.hpp"

extern char** environ;

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::chat_frame;
using testing::OllamaReply;
using testing::OllamaRule;

constexpr const char* kGreeting = R"({"decision": {"tools.write": {"text": "Hello! I'm Ada.", "rest": true}}})";

class DaemonTest : public testing::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        engine.on(OllamaRule{.contains = "Live Your Recognize moment", .reply = OllamaReply::text(kGreeting)});
    }
};

TEST_F(DaemonTest, CreateChatAndShutDown) {
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
    // The console says where to go.
    EXPECT_NE(testing::slurp(output).find(
                  "Orvanta is serving the dashboard at http://127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos)
        << testing::slurp(output);
    // The page names the build that its files revalidate against; git works it out while the personas boot.
    const std::string build = call("GET", "/ui/app.js").header("ETag").value_or("");
    EXPECT_FALSE(build.empty());
    EXPECT_NE(call("GET", "/").body.find("window.ORVANTA_BUILD = '" + build + "';"), std::string::npos);

    const http::Reply created =
        call("POST", "/api/persona/create", Json{{"name", "Ada"}, {"thinking_model", "llama3"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const Json payload = parse_json(created.body);
    const std::string id = payload["persona"]["id"];
    const std::string phrase = payload["recovery_phrase"];
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);

    const Json listed = parse_json(call("GET", "/api/personas").body);
    ASSERT_EQ(listed["personas"].size(), 1u);
    EXPECT_EQ(listed["personas"][0]["running"], true);

    const auto [status, socket] =
        testing::run_coro(io, testing::WsClient::connect(static_cast<unsigned short>(port), "/ws/" + id));
    ASSERT_EQ(status, 101);
    EXPECT_EQ(call("POST", "/api/persona/" + id + "/read", Json{{"message", "hi, who are you?"}}).status, 200);
    const Json frame = testing::run_coro(io, chat_frame(socket, "chat_message"));
    ASSERT_TRUE(frame.is_object()) << testing::slurp(output);
    EXPECT_EQ(frame["persona_id"], id);
    EXPECT_EQ(frame["content"], "Hello! I'm Ada.");
    testing::run_coro(io, socket->close());

    // What she lived through is on disk.
    const fs::path home = root / "personas" / id / "home";
    const std::string log = testing::slurp(home / "conversation.jsonl");
    EXPECT_NE(log.find("hi, who are you?"), std::string::npos);
    EXPECT_NE(log.find("Hello! I'm Ada."), std::string::npos);

    // Credentials and the phrase appear in no response but the create answer.
    EXPECT_EQ(call("GET", "/api/personas").body.find("api_key"), std::string::npos);

    // Creation wrote her first diary: the download is that file, byte for byte.
    const http::Reply diary = call("GET", "/api/persona/" + id + "/export");
    ASSERT_EQ(diary.status, 200) << diary.body;
    EXPECT_EQ(diary.body, testing::slurp(root / "diary" / id / (id + ".diary")));
    EXPECT_EQ(diary.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(diary.header("Content-Disposition"), "attachment; filename=\"" + id + ".diary\"");
    // A route this daemon lacks is a JSON 404, never the dashboard page.
    const http::Reply missing = call("GET", "/api/persona/" + id + "/no-such-route");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(parse_json(missing.body)["detail"], "Not Found");

    const int exit_status = stop_daemon();
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
    EXPECT_NE(testing::slurp(output).find("Shutting down..."), std::string::npos);
    // Memory reaches the disk a moment after each change; a daemon that has stopped has written all of it.
    const std::string memory = testing::slurp(home / "memory.json");
    EXPECT_NE(memory.find("hi, who are you?"), std::string::npos);
    EXPECT_NE(memory.find("Hello! I'm Ada."), std::string::npos);
}

// Export her diary, start over on an empty data root, bring her back with the phrase: the same persona, with what
// she lived through, answers again.
TEST_F(DaemonTest, ADiaryBringsThePersonaBackOnAnEmptyDataRoot) {
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
    const Json created =
        parse_json(call("POST", "/api/persona/create", Json{{"name", "Ada"}, {"thinking_model", "llama3"}}).body);
    const std::string id = created["persona"]["id"];
    const std::string phrase = created["recovery_phrase"];
    // Creation wrote her first diary.
    const http::Reply early = call("GET", "/api/persona/" + id + "/export");
    ASSERT_EQ(early.status, 200);
    ASSERT_EQ(stop_daemon(), 0);

    // A new machine: another data root, the same keyring.
    const fs::path second_root = scratch / "second-root";
    ::setenv("ORVANTA_HOME", second_root.c_str(), 1);
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);

    const auto migrate = [&](const std::string& file_name, const std::string& words) {
        http::Request request{.method = "POST", .url = testing::daemon_url(port, "/api/persona/migrate")};
        request.form = {http::FormPart{.name = "diary", .data = early.body, .filename = file_name},
                        http::FormPart::field("phrase", words), http::FormPart::field("model", "llama3")};
        return testing::run_coro(io, http::fetch(std::move(request)));
    };
    // A phrase off by one word, or the diary under another name, opens nothing and leaves nothing behind.
    std::string wrong = phrase;
    wrong.replace(0, wrong.find(' '), wrong.starts_with("zoo ") ? "abandon" : "zoo");
    for (const auto& [file_name, words] :
         {std::pair{id + ".diary", wrong}, std::pair{std::string("backup.diary"), phrase}}) {
        const http::Reply refused = migrate(file_name, words);
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(parse_json(refused.body)["detail"],
                  "Could not restore from diary. Please check the file path and recovery phrase.");
        EXPECT_FALSE(fs::exists(second_root / "personas" / id)) << file_name;
    }

    const http::Reply restored = migrate(id + ".diary", phrase);
    ASSERT_EQ(restored.status, 200) << restored.body << testing::slurp(output);
    const Json persona = parse_json(restored.body)["persona"];
    EXPECT_EQ(persona["id"], id);
    EXPECT_EQ(persona["name"], "Ada");
    EXPECT_EQ(persona["thinking"]["name"], "orvanta-" + id);
    EXPECT_EQ(persona["channels"], Json::array());
    // Her home came back from the diary, and she is served and answers.
    const fs::path home = second_root / "personas" / id / "home";
    EXPECT_TRUE(fs::exists(home / "routines.json"));
    const Json listed = parse_json(call("GET", "/api/personas").body);
    ASSERT_EQ(listed["personas"].size(), 1u);
    EXPECT_EQ(listed["personas"][0]["running"], true);
    EXPECT_EQ(call("POST", "/api/persona/" + id + "/read", Json{{"message", "are you back?"}}).status, 200);
    // The upload served its purpose and is gone.
    EXPECT_TRUE(fs::is_empty(second_root / "uploads"));
    EXPECT_EQ(stop_daemon(), 0);
}

// An upload larger than what the server holds in memory goes to disk as it arrives; by the answer it is in her media,
// byte for byte, and nothing of it is left among the uploads.
TEST_F(DaemonTest, ALargeAttachmentReachesHerMediaIntactAndLeavesNoUploadBehind) {
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
    const Json created =
        parse_json(call("POST", "/api/persona/create", Json{{"name", "Ada"}, {"thinking_model", "llama3"}}).body);
    const std::string id = created["persona"]["id"];
    std::string notes;
    for (int line = 0; notes.size() < (std::size_t(5) << 20); ++line) {
        notes += "line " + std::to_string(line) + " of the notes\n";
    }
    http::Request attach{.method = "POST", .url = testing::daemon_url(port, "/api/persona/" + id + "/attach")};
    attach.form = {http::FormPart{.name = "file", .data = notes, .filename = "notes.txt"},
                   http::FormPart::field("caption", "my notes")};
    const http::Reply answered = testing::run_coro(io, http::fetch(std::move(attach)));
    ASSERT_EQ(answered.status, 200) << answered.body;

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(root / "personas" / id / "home" / "media")) {
        if (entry.path().extension() == ".txt") {
            kept.push_back(entry.path());
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(testing::slurp(kept[0]) == notes) << "the media file differs from the upload";
    EXPECT_TRUE(fs::is_empty(root / "uploads"));
    EXPECT_EQ(stop_daemon(), 0);
}

// Another assistant's export fed to a served persona on the real daemon: refusals first, then the answer that comes
// only once her files and the message carried from the export are on disk.
TEST_F(DaemonTest, AFedExportReachesHerFilesAndMemoryBeforeTheAnswer) {
    engine.on(OllamaRule{.contains = "Live Your Consolidate moment",
                         .reply = OllamaReply::text(
                             R"({"context": "Ana is learning the cello.", "person": "Ana, a cellist.", "traits": "",
                                 "wishes": "", "struggles": "", "persona_trait": "", "permissions": ""})")});
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
    const http::Reply creating =
        call("POST", "/api/persona/create", Json{{"name", "Ada"}, {"thinking_model", "llama3"}});
    ASSERT_EQ(creating.status, 200) << creating.body;
    const std::string id = parse_json(creating.body)["persona"]["id"];

    const auto feed = [&](const std::string& persona_id, const std::string& data, const std::string& source) {
        http::Request request{.method = "POST",
                              .url = testing::daemon_url(port, "/api/persona/" + persona_id + "/feed")};
        request.form = {http::FormPart::bytes("history", data, "conversations.json", "application/json"),
                        http::FormPart::field("source", source)};
        return testing::run_coro(io, http::fetch(std::move(request)));
    };
    const std::string export_text =
        R"([{"title": "Cello", "mapping": {
              "a": {"message": {"author": {"role": "user"}, "content": {"parts": ["I started cello lessons"]}}},
              "b": {"message": {"author": {"role": "assistant"}, "content": {"parts": ["Wonderful!"]}}}}}])";

    EXPECT_EQ(feed("nobody", export_text, "chatgpt").status, 409);
    const http::Reply latin1 = feed(id, "[{\"title\": \"caf\xE9\"}]", "chatgpt");
    EXPECT_EQ(latin1.status, 400) << latin1.body;
    const http::Reply wrong = feed(id, "not an export", "chatgpt");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(parse_json(wrong.body)["detail"], "Could not parse the external data. Please check the file format.");

    const http::Reply fed = feed(id, export_text, "chatgpt");
    ASSERT_EQ(fed.status, 200) << fed.body << testing::slurp(output);
    EXPECT_EQ(parse_json(fed.body)["persona"]["id"], id);
    const fs::path home = root / "personas" / id / "home";
    EXPECT_EQ(testing::slurp(home / "person.md"), "Ana, a cellist.");
    const std::string memory = testing::slurp(home / "memory.json");
    EXPECT_NE(memory.find("Here is fed data from chatgpt that seems to be useful for you. You can use it: Ana is "
                          "learning the cello."),
              std::string::npos)
        << memory;
    EXPECT_EQ(memory.find("cello lessons"), std::string::npos);
    EXPECT_EQ(stop_daemon(), 0);
}

// A persona who thinks through a cloud provider, on the real daemon against a double of Anthropic's API: a key the
// service refuses creates nothing, a good one creates her, and her reply streams back from the service.
TEST_F(DaemonTest, APersonaThinksThroughAnthropicAndARefusedKeyCreatesNothing) {
    static constexpr const char* kGoodKey = "sk-ant-good-key-0001";
    testing::HttpDouble anthropic;
    anthropic.route("GET", "/v1/models", [](const testing::RecordedRequest& request) {
        return request.header("x-api-key") == kGoodKey
                   ? testing::anthropic::models()
                   : testing::anthropic::error(401, "authentication_error", "invalid x-api-key");
    });
    anthropic.route("POST", "/v1/messages", [](const testing::RecordedRequest& request) {
        const bool recognizing = request.body.find("Live Your Recognize moment") != std::string::npos;
        return testing::anthropic::EventStream()
            .start()
            .text(recognizing ? kGreeting : "{}", 3)
            .finish("end_turn")
            .answer();
    });
    settings.push_back("ANTHROPIC_BASE_URL=" + anthropic.url());
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);

    const auto create = [&](const std::string& key) {
        return call("POST", "/api/persona/create",
                    Json{{"name", "Ada"},
                         {"thinking_model", "claude-sonnet-4"},
                         {"thinking_provider", "anthropic"},
                         {"thinking_api_key", key}});
    };
    const http::Reply refused = create("sk-ant-wrong-key");
    EXPECT_GE(refused.status, 400);
    EXPECT_LT(refused.status, 500);
    EXPECT_NE(refused.body.find("Anthropic HTTP 401"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find("sk-ant-wrong-key"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "personas") && !fs::is_empty(root / "personas"));

    const http::Reply created = create(kGoodKey);
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = parse_json(created.body)["persona"]["id"];
    const auto [status, socket] =
        testing::run_coro(io, testing::WsClient::connect(static_cast<unsigned short>(port), "/ws/" + id));
    ASSERT_EQ(status, 101);
    EXPECT_EQ(call("POST", "/api/persona/" + id + "/read", Json{{"message", "hi, who are you?"}}).status, 200);
    const Json frame = testing::run_coro(io, chat_frame(socket, "chat_message"));
    ASSERT_TRUE(frame.is_object()) << testing::slurp(output);
    EXPECT_EQ(frame["content"], "Hello! I'm Ada.");
    testing::run_coro(io, socket->close());

    // The key went to the service in its header only, and nowhere else the person or a log could see.
    for (const testing::RecordedRequest& request : anthropic.requests()) {
        EXPECT_EQ(request.target.find("sk-ant"), std::string::npos);
    }
    EXPECT_EQ(testing::slurp(output).find(kGoodKey), std::string::npos);
    // Her config.json keeps it, as the persona's own settings, readable by the person alone; no other file does.
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        if (!entry.is_regular_file() || testing::slurp(entry.path()).find(kGoodKey) == std::string::npos) {
            continue;
        }
        EXPECT_EQ(entry.path().filename(), "config.json");
        EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(call("GET", "/api/personas").body.find(kGoodKey), std::string::npos);
}

// The entries of a conversation log whose content is one of `said`, in the order of the log: what the persona took
// in of those words, and how often.
std::vector<std::string> taken_in(const fs::path& conversation, const std::vector<std::string>& said) {
    std::vector<std::string> found;
    std::istringstream lines(testing::slurp(conversation));
    for (std::string line; std::getline(lines, line);) {
        const Json entry = Json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains("content") && entry["content"].is_string() &&
            std::find(said.begin(), said.end(), entry["content"].get<std::string>()) != said.end()) {
            found.push_back(entry["content"]);
        }
    }
    return found;
}

// The pairing code the Telegram double was asked to send, waiting up to ten seconds; empty when none came.
std::string telegram_pairing_code(const testing::TelegramDouble& telegram) {
    for (int waited = 0; waited < 100; ++waited) {
        for (const testing::RecordedRequest& sent : telegram.calls("sendMessage")) {
            const std::string text = parse_json(sent.body)["text"];
            if (const std::size_t at = text.find("code is: "); at != std::string::npos) {
                return text.substr(at + 9, 6);
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return "";
}

// The texts the Telegram double was asked to send that equal `text`.
long telegram_sent(const testing::TelegramDouble& telegram, const std::string& text) {
    long count = 0;
    for (const testing::RecordedRequest& sent : telegram.calls("sendMessage")) {
        count += parse_json(sent.body)["text"] == text ? 1 : 0;
    }
    return count;
}

// A persona reached on Telegram, on the real daemon against a double of the Bot API: the token is checked at
// creation, the first chat gets a pairing code, the code entered on the dashboard's route pairs that chat, and from
// then on her replies go back to it; removing the channel takes her off the bot.
TEST_F(DaemonTest, APersonaOnTelegramIsPairedFromTheDashboardAndAnswersThere) {
    static constexpr const char* kBot = "424242:AAH-e2e-secret-token";
    testing::TelegramDouble telegram({kBot});
    settings.push_back("TELEGRAM_BASE_URL=" + telegram.url());
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);

    const http::Reply refused = call("POST", "/api/persona/create",
                                     Json{{"name", "Ada"}, {"thinking_model", "llama3"}, {"telegram_token", "1:bad"}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("Telegram validation failed: Telegram getMe failed: Unauthorized"), std::string::npos)
        << refused.body;

    const http::Reply created = call("POST", "/api/persona/create",
                                     Json{{"name", "Ada"}, {"thinking_model", "llama3"}, {"telegram_token", kBot}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = parse_json(created.body)["persona"]["id"];

    // Until paired, a chat gets only a code.
    telegram.push(kBot, Json{{"message_id", 1}, {"chat", {{"id", 555}, {"type", "private"}}}, {"text", "hi"}});
    const std::string code = telegram_pairing_code(telegram);
    ASSERT_EQ(code.size(), 6u) << testing::slurp(output);
    EXPECT_EQ(call("POST", "/api/persona/" + id + "/pair", Json{{"code", "WRONG1"}}).status, 400);
    const http::Reply paired = call("POST", "/api/persona/" + id + "/pair", Json{{"code", code}});
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(parse_json(paired.body)["channel"]["name"], "555");
    EXPECT_EQ(paired.body.find(kBot), std::string::npos);

    // Paired: what the chat says reaches her, and her answer goes back to it.
    telegram.push(kBot,
                  Json{{"message_id", 2}, {"chat", {{"id", 555}, {"type", "private"}}}, {"text", "who are you?"}});
    bool answered = false;
    for (int waited = 0; waited < 300 && !answered; ++waited) {
        for (const testing::RecordedRequest& sent : telegram.calls("sendMessage")) {
            answered = answered || parse_json(sent.body)["text"] == "Hello! I'm Ada.";
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered) << testing::slurp(output);
    EXPECT_NE(testing::slurp(root / "personas" / id / "home" / "conversation.jsonl").find("who are you?"),
              std::string::npos);

    const http::Reply removed = call("DELETE", "/api/persona/" + id + "/channels/555");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(parse_json(removed.body)["removed"], "555");
    EXPECT_EQ(testing::slurp(root / "personas" / id / "home" / "config.json").find("555"), std::string::npos);
    EXPECT_EQ(call("POST", "/api/persona/" + id + "/channels",
                   Json{{"kind", "telegram"}, {"credentials", {{"token", "1:bad"}}}})
                  .status,
              400);
    const http::Reply added = call("POST", "/api/persona/" + id + "/channels",
                                   Json{{"kind", "telegram"}, {"credentials", {{"token", kBot}}}});
    EXPECT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(testing::slurp(output).find("AAH-e2e"), std::string::npos);
}

// A restart of the daemon takes the Telegram bot up where it left: what Telegram was told was handled is not handed
// out again, so no old message is answered twice, and the next one is.
TEST_F(DaemonTest, APairedTelegramChatContinuesAcrossARestartWithoutAnOldMessageAnsweredTwice) {
    static constexpr const char* kBot = "434343:AAH-e2e-restart-token";
    testing::TelegramDouble telegram({kBot});
    settings.push_back("TELEGRAM_BASE_URL=" + telegram.url());
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
    const http::Reply created = call("POST", "/api/persona/create",
                                     Json{{"name", "Ada"}, {"thinking_model", "llama3"}, {"telegram_token", kBot}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = parse_json(created.body)["persona"]["id"];
    const auto say = [&](int message_id, std::string text) {
        telegram.push(
            kBot,
            Json{{"message_id", message_id}, {"chat", {{"id", 555}, {"type", "private"}}}, {"text", std::move(text)}});
    };
    // She may also write on her own to a paired chat, so replies are counted from before each message.
    const auto answered_after = [&](long before) {
        for (int waited = 0; waited < 300 && telegram_sent(telegram, "Hello! I'm Ada.") <= before; ++waited) {
            std::this_thread::sleep_for(100ms);
        }
        return telegram_sent(telegram, "Hello! I'm Ada.") > before;
    };
    say(1, "hi");
    const std::string code = telegram_pairing_code(telegram);
    ASSERT_EQ(code.size(), 6u) << testing::slurp(output);
    ASSERT_EQ(call("POST", "/api/persona/" + id + "/pair", Json{{"code", code}}).status, 200);
    say(2, "who are you?");
    EXPECT_TRUE(answered_after(0)) << testing::slurp(output);

    ASSERT_EQ(stop_daemon() >> 8, 0);
    // Written while the daemon is down: Telegram holds them for the bot.
    say(3, "while away 1");
    say(4, "while away 2");
    const long before = telegram_sent(telegram, "Hello! I'm Ada.");
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
    EXPECT_TRUE(answered_after(before)) << testing::slurp(output);
    say(5, "are you back?");
    const fs::path conversation = root / "personas" / id / "home" / "conversation.jsonl";
    const std::vector<std::string> said{"hi", "who are you?", "while away 1", "while away 2", "are you back?"};
    for (int waited = 0; waited < 300 && taken_in(conversation, said).size() < 4; ++waited) {
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    // Each message was read once and in order; the one sent before pairing never was.
    EXPECT_EQ(taken_in(conversation, said),
              (std::vector<std::string>{"who are you?", "while away 1", "while away 2", "are you back?"}))
        << testing::slurp(output);
}

// The messages the Discord double was asked to post in `channel`, by their content.
std::vector<std::string> discord_posts(const testing::DiscordDouble& discord, const std::string& channel) {
    std::vector<std::string> posted;
    for (const testing::RecordedRequest& sent : discord.calls("POST", "/channels/" + channel + "/messages")) {
        const Json body = parse_json(sent.body);
        posted.push_back(body.value("content", ""));
    }
    return posted;
}

// The pairing code the Discord double was asked to post in `channel`, waiting up to ten seconds; empty when none
// came.
std::string discord_pairing_code(const testing::DiscordDouble& discord, const std::string& channel) {
    std::string code;
    discord.wait_until(
        [&] {
            for (const std::string& text : discord_posts(discord, channel)) {
                if (const std::size_t at = text.find("code is: "); at != std::string::npos) {
                    code = text.substr(at + 9, 6);
                }
            }
            return !code.empty();
        },
        10s);
    return code;
}

// A persona reached on Discord, on the real daemon against a double of Discord's REST API and gateway: the token is
// checked at creation, the first direct message gets a pairing code, the code entered on the dashboard's route pairs
// that channel, her replies go back to it, and after a restart of the daemon she is back on the gateway, answers the
// next message and no old one twice.
TEST_F(DaemonTest, APersonaOnDiscordIsPairedFromTheDashboardAndAnswersThereAcrossARestart) {
    static constexpr const char* kBot = "MTIz.e2e-discord-secret";
    static constexpr const char* kDm = "800000000000000008";
    testing::DiscordDouble discord({kBot}, 1s);
    settings.push_back("DISCORD_BASE_URL=" + discord.url());
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);

    const http::Reply refused = call("POST", "/api/persona/create",
                                     Json{{"name", "Ada"}, {"thinking_model", "llama3"}, {"discord_token", "bad"}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("Discord validation failed: Discord GET /users/@me failed: 401: Unauthorized"),
              std::string::npos)
        << refused.body;

    const http::Reply created = call("POST", "/api/persona/create",
                                     Json{{"name", "Ada"}, {"thinking_model", "llama3"}, {"discord_token", kBot}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = parse_json(created.body)["persona"]["id"];
    ASSERT_TRUE(discord.wait_until([&] { return discord.received(2).size() == 1; }, 30s)) << testing::slurp(output);

    // Until paired, the channel gets only a code.
    discord.message(kDm, "hi");
    const std::string code = discord_pairing_code(discord, kDm);
    ASSERT_EQ(code.size(), 6u) << testing::slurp(output);
    const http::Reply paired = call("POST", "/api/persona/" + id + "/pair", Json{{"code", code}});
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(parse_json(paired.body)["channel"]["name"], kDm);
    EXPECT_EQ(paired.body.find(kBot), std::string::npos);

    // She may also write on her own to a paired channel, so replies are counted from before each message.
    const auto answers = [&] {
        const std::vector<std::string> posted = discord_posts(discord, kDm);
        return std::count(posted.begin(), posted.end(), "Hello! I'm Ada.");
    };
    discord.message(kDm, "who are you?");
    EXPECT_TRUE(discord.wait_until([&] { return answers() >= 1; }, 30s)) << testing::slurp(output);

    // A restart: the paired channel is kept, the bot identifies again, and the new message is answered.
    ASSERT_EQ(stop_daemon() >> 8, 0);
    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
    ASSERT_TRUE(discord.wait_until([&] { return discord.received(2).size() == 2; }, 30s)) << testing::slurp(output);
    const auto before = answers();
    discord.message(kDm, "are you back?");
    EXPECT_TRUE(discord.wait_until([&] { return answers() > before; }, 30s)) << testing::slurp(output);
    std::this_thread::sleep_for(500ms);
    // Each message was read once; the one sent before pairing never was.
    const std::string conversation = testing::slurp(root / "personas" / id / "home" / "conversation.jsonl");
    EXPECT_NE(conversation.find("are you back?"), std::string::npos) << conversation;
    EXPECT_EQ(conversation.find("who are you?"), conversation.rfind("who are you?")) << conversation;
    EXPECT_EQ(conversation.find(R"("content": "hi")"), std::string::npos) << conversation;
    EXPECT_EQ(testing::slurp(output).find("e2e-discord-secret"), std::string::npos);
}

// The person writes on Discord while the daemon is down, which Discord replays to no new session: back on the same
// home, the daemon fetches what the paired channel wrote meanwhile, and the persona takes it in once, in order, and
// answers; nothing from before is taken in again. The first stop comes right after pairing, before the channel wrote
// anything more: its read position starts at the pairing message.
TEST_F(DaemonTest, WhatAPairedDiscordChannelWroteWhileTheDaemonWasDownReachesThePersonaOnceInOrder) {
    static constexpr const char* kBot = "MTQ1.e2e-discord-away-secret";
    static constexpr const char* kDm = "800000000000000011";
    testing::DiscordDouble discord({kBot}, 1s);
    settings.push_back("DISCORD_BASE_URL=" + discord.url());
    std::string id;
    const auto conversation = [&] { return root / "personas" / id / "home" / "conversation.jsonl"; };
    const std::vector<std::string> said{"hi", "while away 1", "who are you?", "while away 2", "while away 3"};
    const auto answers = [&] {
        const std::vector<std::string> posted = discord_posts(discord, kDm);
        return std::count(posted.begin(), posted.end(), "Hello! I'm Ada.");
    };
    // Restarts the daemon while `write` happens, and waits until she has answered and taken in `count` of `said`.
    const auto away = [&](const std::function<void()>& write, std::size_t count) {
        ASSERT_EQ(stop_daemon() >> 8, 0);
        write();
        const auto before = answers();
        const std::size_t sessions = discord.received(2).size();
        start_daemon();
        ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
        ASSERT_TRUE(discord.wait_until([&] { return discord.received(2).size() > sessions; }, 30s));
        EXPECT_TRUE(discord.wait_until(
            [&] { return answers() > before && taken_in(conversation(), said).size() >= count; }, 30s))
            << testing::slurp(output);
    };

    start_daemon();
    ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
    const http::Reply created = call("POST", "/api/persona/create",
                                     Json{{"name", "Ada"}, {"thinking_model", "llama3"}, {"discord_token", kBot}});
    ASSERT_EQ(created.status, 200) << created.body;
    id = parse_json(created.body)["persona"]["id"].get<std::string>();
    ASSERT_TRUE(discord.wait_until([&] { return discord.received(2).size() == 1; }, 30s)) << testing::slurp(output);
    discord.message(kDm, "hi");
    const std::string code = discord_pairing_code(discord, kDm);
    ASSERT_EQ(code.size(), 6u) << testing::slurp(output);
    ASSERT_EQ(call("POST", "/api/persona/" + id + "/pair", Json{{"code", code}}).status, 200);

    away([&] { discord.message(kDm, "while away 1"); }, 1);
    const auto before = answers();
    discord.message(kDm, "who are you?");
    EXPECT_TRUE(
        discord.wait_until([&] { return answers() > before && taken_in(conversation(), said).size() >= 2; }, 30s))
        << testing::slurp(output);
    away(
        [&] {
            discord.message(kDm, "while away 2");
            discord.message(kDm, "while away 3");
        },
        4);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(taken_in(conversation(), said),
              (std::vector<std::string>{"while away 1", "who are you?", "while away 2", "while away 3"}))
        << testing::slurp(output) << testing::slurp(conversation());
    EXPECT_EQ(testing::slurp(output).find("e2e-discord-away-secret"), std::string::npos);
}

TEST_F(DaemonTest, ATakenPortMovesToTheNextFreeOne) {
    testing::RefusingPort taken;
    port = taken.port();
    start_daemon();
    std::string printed;
    for (int attempt = 0; attempt < 100 && printed.find("instead") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(100ms);
        printed = testing::slurp(output);
    }
    EXPECT_NE(printed.find("Port " + std::to_string(taken.port()) + " was in use; using "), std::string::npos)
        << printed;
    EXPECT_EQ(stop_daemon() >> 8, 0);
}

}  // namespace
}  // namespace orvanta
