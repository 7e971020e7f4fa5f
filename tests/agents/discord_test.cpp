// The Discord connection against a double of Discord's REST API and gateway on loopback: opening a bot, what the
// session hands the persona and what it drops, attachments, heartbeats, every way a session is left and taken up
// again, what a paired chat wrote while no session was up, and the shape of every send.
#include "agents/discord.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <set>

#include "runtime/logger.hpp"
#include "support/bus_recorder.hpp"
#include "support/case_name.hpp"
#include "support/discord_double.hpp"
#include "support/file_text.hpp"
#include "support/openai_double.hpp"  // its TLS front
#include "support/run_coro.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DiscordDouble;
using testing::PrintTo;
using testing::run_coro;
using Wire = nlohmann::json;  // frames as the double recorded them

constexpr const char* kToken = "MTA5.discord-secret-token";
constexpr const char* kChannel = "800000000000000008";   // the chat paired with the persona
constexpr const char* kStranger = "800000000000000009";  // a chat that is not
constexpr const char* kBotId = "900000000000000001";

class Discord : public ::testing::Test {
protected:
    void SetUp() override {
        bus::clear();
        bus::set_loop(&io);
        recorder.subscribe({Kind::Signal});
        logger::default_media(
            [this](const logger::LogMessage& m) { logged.push_back(m.title + " " + to_line(m.context.storage())); });
    }
    void TearDown() override {
        logger::default_media({});
        bus::clear();
        expect_token_hidden();
    }

    GatewayOptions options(std::string token = kToken) {
        return GatewayOptions{.token = std::move(token),
                              .persona_name = "Ada",
                              .media = media.path(),
                              .receive = [this](Inbound inbound) -> asio::awaitable<void> {
                                  received.push_back(std::move(inbound));
                                  co_return;
                              },
                              .read_positions = positions_file(),
                              .paired = [this](const std::string& chat) { return paired.contains(chat); }};
    }

    fs::path positions_file() const { return media.path() / "discord-read.json"; }

    std::shared_ptr<DiscordConnection> make_connection(std::string gateway_url = "") {
        return std::make_shared<DiscordConnection>(io.get_executor(),
                                                   DiscordOptions{.base_url = discord.url(),
                                                                  .gateway_url = std::move(gateway_url),
                                                                  .timeout = 2s,
                                                                  .first_pause = 20ms,
                                                                  .longest_pause = 100ms,
                                                                  .invalid_session_pause = 20ms});
    }

    // A first life of the bot: the paired chat and a stranger write once each, and the bot goes away. Answers the id
    // of the paired chat's message.
    std::string first_life() {
        std::string first;
        serve([&]() -> asio::awaitable<void> {
            co_await open_and_identify();
            first = discord.message(kChannel, "first");
            discord.message(kStranger, "who are you?");
            EXPECT_TRUE(co_await until([&] { return received.size() == 2; }));
        });
        return first;
    }

    // The daemon goes away: the connection is stopped and a new one (a new gateway, the same home) will follow.
    void restart() {
        connection = make_connection();
        received.clear();
    }

    asio::awaitable<void> open() { return connection->open_gateway(Channel{.type = "discord"}, options()); }

    // Waits on the loop until `done` holds, at most five seconds.
    static asio::awaitable<bool> until(std::function<bool()> done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                co_return false;
            }
            asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return true;
    }

    // Runs `steps` on the loop, then stops the connection so the session ends and the loop runs out of work. A
    // failure of `steps` is rethrown after the stop.
    void serve(std::function<asio::awaitable<void>()> steps) {
        run_coro(io, [](Discord* self, std::function<asio::awaitable<void>()> first) -> asio::awaitable<void> {
            std::exception_ptr failure;
            try {
                co_await first();
            } catch (...) {
                failure = std::current_exception();
            }
            co_await self->connection->stop();
            if (failure) {
                std::rethrow_exception(failure);
            }
        }(this, std::move(steps)));
    }

    // Opens the bot and waits for its session to be identified.
    asio::awaitable<void> open_and_identify() {
        co_await open();
        EXPECT_TRUE(co_await until([this] { return discord.received(2).size() == 1; }));
    }

    // Sends a last message and waits until the persona has it: whatever was sent before it was handled by then.
    asio::awaitable<void> settle(const char* channel = kChannel) {
        discord.message(channel, "marker");
        EXPECT_TRUE(co_await until([this] { return !received.empty() && received.back().text == "marker"; }));
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> found;
        for (const Inbound& inbound : received) {
            found.push_back(inbound.text);
        }
        return found;
    }

    std::size_t errors() const {
        std::size_t count = 0;
        for (const std::string& title : recorder.titles()) {
            count += title == "Discord gateway error" ? 1 : 0;
        }
        return count;
    }

    // Neither the token nor a usable part of it shows in a signal or a log line.
    void expect_token_hidden() {
        for (const SignalPtr& signal : recorder.signals()) {
            EXPECT_EQ(to_line(signal->details.storage()).find("discord-secret"), std::string::npos) << signal->title;
        }
        for (const std::string& line : logged) {
            EXPECT_EQ(line.find("discord-secret"), std::string::npos) << line;
        }
    }

    std::size_t logged_with(std::string_view text) const {
        return static_cast<std::size_t>(std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    asio::io_context io;
    DiscordDouble discord{{kToken}, 250ms};  // long enough for a loaded machine to answer a beat in time
    testing::ScratchDir media{"orvanta-discord"};
    std::shared_ptr<DiscordConnection> connection = make_connection();
    std::vector<Inbound> received;
    std::set<std::string> paired{kChannel};
    std::vector<std::string> logged;
    testing::BusRecorder recorder;
};

TEST_F(Discord, OpeningChecksTheBotIdentifiesWithDirectMessageIntentsAndRefusesASecondGateway) {
    try {
        serve([this]() -> asio::awaitable<void> {
            co_await open_and_identify();
            co_await open();
        });
        FAIL() << "a second gateway opened";
    } catch (const DiscordError& e) {
        EXPECT_STREQ(e.what(), "Gateway already open for this token");
    }
    const std::vector<Wire> identify = discord.received(2);
    ASSERT_EQ(identify.size(), 1u);
    EXPECT_EQ(identify[0]["d"]["token"], kToken);
    EXPECT_EQ(identify[0]["d"]["intents"], 36864);
    EXPECT_EQ(identify[0]["d"]["properties"], (Wire{{"os", "linux"}, {"browser", "orvanta"}, {"device", "orvanta"}}));
    const std::vector<testing::RecordedRequest> me = discord.calls("GET", "/users/@me");
    ASSERT_EQ(me.size(), 2u);
    EXPECT_EQ(me[0].header("Authorization"), std::string("Bot ") + kToken);
    EXPECT_EQ(me[0].header("User-Agent"), "DiscordBot (orvanta, 0.1)");
    EXPECT_EQ(discord.calls("GET", "/gateway/bot").size(), 1u);  // the gateway's address is asked of the REST API
}

TEST_F(Discord, ARefusedTokenFailsWithDiscordsReasonAndNoSessionStarts) {
    try {
        serve([this] { return connection->open_gateway(Channel{.type = "discord"}, options("wrong-token")); });
        FAIL() << "opened with a refused token";
    } catch (const DiscordError& e) {
        EXPECT_STREQ(e.what(), "Discord GET /users/@me failed: 401: Unauthorized (401)");
        EXPECT_EQ(e.status(), 401);
    }
    EXPECT_EQ(discord.connections(), 0);
    EXPECT_THROW(run_coro(io, discord::get_me(discord.url(), "wrong-token")), DiscordError);
}

// ---- What reaches the persona ---------------------------------------------------------------------------------------

struct InboundCase {
    std::string name;
    std::function<void(DiscordDouble&)> send;
    std::vector<std::string> texts;  // what the persona receives before the marker
};

class DiscordInbound : public Discord, public ::testing::WithParamInterface<InboundCase> {};

TEST_P(DiscordInbound, OnlyPeoplesWordsInDirectMessagesOrMentionsReachThePersona) {
    serve([this]() -> asio::awaitable<void> {
        co_await open_and_identify();
        GetParam().send(discord);
        co_await settle();
    });
    std::vector<std::string> expected = GetParam().texts;
    expected.push_back("marker");
    EXPECT_EQ(texts(), expected);
    for (const Inbound& inbound : received) {
        EXPECT_EQ(inbound.token, kToken);
        EXPECT_EQ(inbound.chat, kChannel);
        EXPECT_TRUE(inbound.command.empty());
    }
    EXPECT_EQ(errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Discord, DiscordInbound,
    ::testing::Values(
        InboundCase{"DirectMessage", [](DiscordDouble& d) { d.message(kChannel, "hi"); }, {"hi"}},
        InboundCase{"UnknownEvent",
                    [](DiscordDouble& d) {
                        d.dispatch("TYPING_START", Json{{"channel_id", kChannel}});
                    },
                    {}},
        InboundCase{"MessageFromABot",
                    [](DiscordDouble& d) {
                        d.message(kChannel, "beep", Json{{"author", {{"id", "5"}, {"bot", true}}}});
                    },
                    {}},
        InboundCase{"MessageFromItsOwnBot",
                    [](DiscordDouble& d) {
                        d.message(kChannel, "echo", Json{{"author", {{"id", kBotId}}}});
                    },
                    {}},
        InboundCase{"NoContent", [](DiscordDouble& d) { d.message(kChannel, ""); }, {}},
        InboundCase{
            "ContentMissing",
            [](DiscordDouble& d) {
                d.dispatch("MESSAGE_CREATE", Json{{"id", "1"}, {"channel_id", kChannel}, {"author", {{"id", "7"}}}});
            },
            {}},
        InboundCase{"GuildMessageWithoutMention",
                    [](DiscordDouble& d) {
                        d.message(kChannel, "lunch?", Json{{"guild_id", "3"}});
                    },
                    {}},
        InboundCase{"GuildMessageMentioningTheBot",
                    [](DiscordDouble& d) {
                        d.message(kChannel, "<@900000000000000001> hi",
                                  Json{{"guild_id", "3"}, {"mentions", {{{"id", kBotId}}}}});
                    },
                    {"<@900000000000000001> hi"}},
        InboundCase{"GuildMessageNamingThePersona",
                    [](DiscordDouble& d) {
                        d.message(kChannel, "hey ADA", Json{{"guild_id", "3"}});
                    },
                    {"hey ADA"}},
        InboundCase{"MalformedFrames",
                    [](DiscordDouble& d) {
                        d.raw("{not json");
                        d.raw(R"({"op": "zero"})");
                        d.raw(R"({"op": 0, "t": "MESSAGE_CREATE", "s": null, "d": "text"})");
                        d.message(kChannel, "after");
                    },
                    {"after"}},
        InboundCase{"HugeMessage",
                    [](DiscordDouble& d) { d.message(kChannel, std::string(200000, 'x')); },
                    {std::string(200000, 'x')}}),
    [](const auto& info) { return info.param.name; });

struct AttachmentCase {
    std::string name;
    std::string content;
    std::vector<std::pair<std::string, std::string>> files;  // (attachment id, file name) as listed; "" id: none held
    bool delivered;
    std::string saved_as;  // the file's name in the media folder, empty when none
};

class DiscordAttachments : public Discord, public ::testing::WithParamInterface<AttachmentCase> {};

TEST_P(DiscordAttachments, TheFirstFileIsFetchedIntoTheMediaFolderUnderASafeName) {
    const AttachmentCase& given = GetParam();
    Json attachments = Json::array();
    for (const auto& [id, name] : given.files) {
        const std::string url =
            id == "missing" ? discord.server().url("/attachments/gone") : discord.hold_file(id, "bytes of " + id);
        attachments.push_back(Json{{"id", id}, {"filename", name}, {"url", url}, {"content_type", "image/png"}});
    }
    serve([&]() -> asio::awaitable<void> {
        co_await open_and_identify();
        discord.message(kChannel, given.content, Json{{"attachments", attachments}});
        co_await settle();
    });
    ASSERT_EQ(received.size(), given.delivered ? 2u : 1u);
    if (!given.delivered) {
        return;
    }
    const Inbound& inbound = received[0];
    EXPECT_EQ(inbound.text, given.content);
    if (given.saved_as.empty()) {
        EXPECT_TRUE(inbound.attachment.empty());
        return;
    }
    EXPECT_EQ(inbound.attachment, media.path() / given.saved_as);
    EXPECT_EQ(testing::slurp(inbound.attachment), "bytes of " + given.files[0].first);
}

INSTANTIATE_TEST_SUITE_P(
    Discord, DiscordAttachments,
    ::testing::Values(AttachmentCase{"FileOnly", "", {{"111", "cat.PNG"}}, true, "discord-111.png"},
                      AttachmentCase{"FileWithWords", "look", {{"112", "notes.pdf"}}, true, "discord-112.pdf"},
                      AttachmentCase{
                          "TwoFilesTakeTheFirst", "", {{"113", "a.ogg"}, {"114", "b.jpg"}}, true, "discord-113.ogg"},
                      AttachmentCase{"NoExtension", "", {{"115", "photo"}}, true, "discord-115.jpg"},
                      AttachmentCase{"UnsafeExtension", "", {{"116", "x.s h/../../evil"}}, true, "discord-116.bin"},
                      AttachmentCase{"UnsafeId", "", {{"../117", "a.png"}}, false, ""},
                      AttachmentCase{"CannotBeDownloadedWithWords", "see this", {{"missing", "a.png"}}, true, ""},
                      AttachmentCase{"CannotBeDownloadedAlone", "", {{"missing", "a.png"}}, false, ""}),
    [](const auto& info) { return info.param.name; });

// ---- Heartbeat and the life of a session ----------------------------------------------------------------------------

TEST_F(Discord, HeartbeatsCarryTheLastSequenceNumberAtTheHelloInterval) {
    serve([this]() -> asio::awaitable<void> {
        co_await open_and_identify();
        discord.message(kChannel, "one");
        co_await until([this] { return received.size() == 1; });
        EXPECT_TRUE(co_await until([this] { return discord.received(1).size() >= 3; }));
    });
    const std::vector<Wire> beats = discord.received(1);
    ASSERT_GE(beats.size(), 3u);
    EXPECT_EQ(beats.back()["d"], 2);  // READY was 1, the message 2
    EXPECT_EQ(discord.connections(), 1);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Discord, ADroppedSocketIsResumedWithoutMissingOrRepeatingAMessage) {
    serve([this]() -> asio::awaitable<void> {
        co_await open_and_identify();
        discord.message(kChannel, "before");
        co_await until([this] { return received.size() == 1; });
        discord.drop();
        discord.message(kChannel, "while away");  // held by Discord until the session is resumed
        EXPECT_TRUE(co_await until([this] { return discord.received(6).size() == 1; }));
        co_await settle();
    });
    EXPECT_EQ(texts(), (std::vector<std::string>{"before", "while away", "marker"}));
    const std::vector<Wire> resume = discord.received(6);
    ASSERT_EQ(resume.size(), 1u);
    EXPECT_EQ(resume[0]["d"]["token"], kToken);
    EXPECT_EQ(resume[0]["d"]["session_id"], "session-1");
    EXPECT_EQ(resume[0]["d"]["seq"], 2);
    EXPECT_EQ(discord.received(2).size(), 1u);               // never identified anew
    EXPECT_LE(errors(), 1u);                                 // at most one error for the outage
    EXPECT_TRUE(discord.calls("GET", "/messages").empty());  // a resumed session is replayed what it missed
}

struct LeaveCase {
    std::string name;
    std::function<void(DiscordDouble&)> leave;
    int identifies;  // identify frames in all once the bot is back
    int resumes;
    std::size_t errors;
};

class DiscordLeaving : public Discord, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(DiscordLeaving, TheSessionComesBackAsDiscordAsks) {
    const LeaveCase& given = GetParam();
    serve([&]() -> asio::awaitable<void> {
        co_await open_and_identify();
        given.leave(discord);
        EXPECT_TRUE(co_await until([&] {
            return static_cast<int>(discord.received(2).size()) == given.identifies &&
                   static_cast<int>(discord.received(6).size()) == given.resumes;
        }));
        discord.withhold_acks(false);
        co_await settle();
    });
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().text, "marker");
    EXPECT_EQ(errors(), given.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Discord, DiscordLeaving,
    ::testing::Values(LeaveCase{"ReconnectFrame", [](DiscordDouble& d) { d.reconnect(); }, 1, 1, 0},
                      LeaveCase{"ResumableInvalidSession", [](DiscordDouble& d) { d.invalidate(true); }, 1, 1, 0},
                      LeaveCase{"InvalidSession", [](DiscordDouble& d) { d.invalidate(false); }, 2, 0, 0},
                      LeaveCase{"NormalClose", [](DiscordDouble& d) { d.close_with(1000); }, 1, 1, 0},
                      LeaveCase{"CloseUnknownError", [](DiscordDouble& d) { d.close_with(4000); }, 1, 1, 1},
                      LeaveCase{"CloseSessionTimedOut", [](DiscordDouble& d) { d.close_with(4009); }, 2, 0, 1},
                      LeaveCase{"AcknowledgementsStop", [](DiscordDouble& d) { d.withhold_acks(); }, 1, 1, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(Discord, ACloseForGoodEndsTheSessionWithOneError) {
    serve([this]() -> asio::awaitable<void> {
        co_await open_and_identify();
        discord.close_with(4004);  // authentication failed
        EXPECT_TRUE(co_await until([this] { return errors() == 1; }));
        asio::steady_timer linger(co_await asio::this_coro::executor, 200ms);
        co_await linger.async_wait(asio::use_awaitable);
    });
    EXPECT_EQ(errors(), 1u);
    EXPECT_EQ(discord.connections(), 1);
    const std::string error = to_line(recorder.signals().back()->details.storage());
    EXPECT_NE(error.find("4004"), std::string::npos) << error;
}

TEST_F(Discord, AnUnreachableGatewayIsRetriedWithOneErrorPerOutage) {
    connection = make_connection("ws://127.0.0.1:9");
    serve([this]() -> asio::awaitable<void> {
        co_await open();
        asio::steady_timer linger(co_await asio::this_coro::executor, 200ms);
        co_await linger.async_wait(asio::use_awaitable);
    });
    EXPECT_EQ(errors(), 1u);
}

// A gateway on a wss:// address, behind a TLS front with a certificate of its own: the session is held only when the
// roots in force vouch for it, and one that cannot be verified is an error that names the cause.
TEST_F(Discord, AGatewayOverTlsIsTrustedOnlyThroughTheRootsInForce) {
    const std::string plain = discord.gateway_url();
    testing::TlsFront front(static_cast<unsigned short>(std::stoi(plain.substr(plain.rfind(':') + 1))));
    const std::string secure = "wss" + front.url().substr(std::string("https").size());
    {
        const testing::ScopedEnv system_roots("SSL_CERT_FILE", std::nullopt);
        connection = make_connection(secure);
        serve([this]() -> asio::awaitable<void> {
            co_await open();
            EXPECT_TRUE(co_await until([this] { return errors() == 1; }));
        });
        EXPECT_TRUE(discord.received(2).empty());
        EXPECT_EQ(logged_with("TLS handshake failed"), 1u);
    }
    const testing::ScopedEnv test_roots("SSL_CERT_FILE", front.cert_file().string());
    connection = make_connection(secure);
    const std::string long_one = "over TLS " + std::string(1900, 'x');  // a frame read in several pieces
    serve([&]() -> asio::awaitable<void> {
        co_await open_and_identify();
        discord.message(kChannel, "over TLS");
        discord.message(kChannel, long_one);
        EXPECT_TRUE(co_await until([this] { return received.size() == 2; }));
    });
    EXPECT_EQ(texts(), (std::vector<std::string>{"over TLS", long_one}));
    EXPECT_EQ(errors(), 1u);  // the one of the refused certificate
}

// A recorder of the session's waits that waits at most a tenth of a second, so a heartbeat of 45 seconds can be seen
// without being slept through.
class PauseRecorder : public DiscordConnection {
public:
    using DiscordConnection::DiscordConnection;
    std::vector<std::chrono::milliseconds> asked;

protected:
    asio::awaitable<void> pause(std::chrono::milliseconds wait) override {
        asked.push_back(wait);
        asio::steady_timer timer(co_await asio::this_coro::executor, std::min<std::chrono::milliseconds>(wait, 100ms));
        co_await timer.async_wait(asio::use_awaitable);
    }
};

struct HelloCase {
    std::string name;
    Wire data;  // hello's "d"
    std::chrono::milliseconds interval;
};

class DiscordHello : public Discord, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(DiscordHello, TheHeartbeatKeepsTheIntervalHelloNamesOrDiscordsUsualOne) {
    auto recorder_connection =
        std::make_shared<PauseRecorder>(io.get_executor(), DiscordOptions{.base_url = discord.url()});
    connection = recorder_connection;
    discord.hello_with(GetParam().data);
    serve([this]() -> asio::awaitable<void> {
        co_await open_and_identify();
        EXPECT_TRUE(co_await until([this] { return discord.received(1).size() >= 2; }));
    });
    const std::vector<std::chrono::milliseconds>& asked = recorder_connection->asked;
    ASSERT_GE(asked.size(), 2u);
    EXPECT_LE(asked[0], GetParam().interval);  // the first beat falls somewhere in the first interval
    for (std::size_t i = 1; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i], GetParam().interval) << i;
    }
    EXPECT_EQ(errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Discord, DiscordHello,
                         ::testing::Values(HelloCase{"Given", Wire{{"heartbeat_interval", 41250}}, 41250ms},
                                           HelloCase{"Missing", Wire::object(), 45s},
                                           HelloCase{"NotANumber", Wire{{"heartbeat_interval", "41250"}}, 45s},
                                           HelloCase{"Negative", Wire{{"heartbeat_interval", -5}}, 45s},
                                           HelloCase{"DataNotAnObject", Wire(nullptr), 45s}),
                         [](const auto& info) { return info.param.name; });

// ---- What was written while no session was up -----------------------------------------------------------------------

TEST_F(Discord, AfterARestartTheBotTakesUpThePairedChatWhereThePersonaLeftIt) {
    const std::string first = first_life();
    EXPECT_TRUE(discord.calls("GET", "/messages").empty());  // nothing was read before: nothing to come back to
    discord.message(kChannel, "while away 1");
    discord.message(kChannel, "echo", Json{{"author", {{"id", kBotId}, {"bot", true}}}});
    discord.message(kChannel, "while away 2");
    discord.message(kStranger, "hello??");
    discord.rate_limit_next(0.05, "/messages");
    restart();
    serve([this]() -> asio::awaitable<void> {
        co_await open();
        EXPECT_TRUE(co_await until([this] { return discord.received(2).size() == 2; }));
        co_await settle();
    });
    EXPECT_EQ(texts(), (std::vector<std::string>{"while away 1", "while away 2", "marker"}));
    const std::vector<testing::RecordedRequest> fetched = discord.calls("GET", "/messages");
    ASSERT_EQ(fetched.size(), 2u);  // refused once with 429, then answered
    for (const testing::RecordedRequest& request : fetched) {
        EXPECT_EQ(request.target,
                  std::string("/api/v10/channels/") + kChannel + "/messages?after=" + first + "&limit=100");
        EXPECT_EQ(request.header("Authorization"), std::string("Bot ") + kToken);
    }
    EXPECT_GE(fetched[1].received_at - fetched[0].received_at, 50ms);
    connection.reset();  // what it still had to write reaches the disk
    const Json stored = Json::parse(testing::slurp(positions_file()));
    EXPECT_EQ(stored, (Json{{kBotId, {{kChannel, discord.history(kChannel).back()["id"]}}}}));
    EXPECT_EQ(errors(), 0u);
}

// The chat is paired after its first message was handed over and the bot goes away before it writes again: what it
// writes meanwhile is still fetched, from the pairing message on.
TEST_F(Discord, AChatPairedBeforeItsNextMessageIsCaughtUpFromItsPairingMessage) {
    paired.clear();
    std::string pairing;
    serve([&]() -> asio::awaitable<void> {
        co_await open_and_identify();
        pairing = discord.message(kChannel, "hi");
        discord.message(kStranger, "me too");
        EXPECT_TRUE(co_await until([&] { return received.size() == 2; }));
        paired.insert(kChannel);
        connection->chat_paired(kToken, kChannel);
        connection->chat_paired(kToken, "800000000000000010");  // a chat that never wrote: nothing to start from
        connection->chat_paired("another token", kChannel);
    });
    connection.reset();  // what it still had to write reaches the disk
    EXPECT_EQ(Json::parse(testing::slurp(positions_file())), (Json{{kBotId, {{kChannel, pairing}}}}));

    discord.message(kChannel, "while away");
    restart();
    serve([this]() -> asio::awaitable<void> {
        co_await open();
        EXPECT_TRUE(co_await until([this] { return discord.received(2).size() == 2; }));
        co_await settle();
    });
    EXPECT_EQ(texts(), (std::vector<std::string>{"while away", "marker"}));
    const std::vector<testing::RecordedRequest> fetched = discord.calls("GET", "/messages");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_NE(fetched[0].target.find("after=" + pairing), std::string::npos) << fetched[0].target;
}

// The bot stops while the persona is still taking a message in: she may hold it already, so it counts as read and the
// next start does not offer it again; the one waiting behind it is fetched. That holds as well when her serving ended
// first, as the daemon's shutdown does it, so that she no longer names the chat as hers when the hand-over returns.
TEST_F(Discord, AMessageStillBeingTakenInWhenTheBotStopsIsNotOfferedAgain) {
    for (const bool served_to_the_end : {true, false}) {
        SCOPED_TRACE(served_to_the_end ? "the persona is served until the bot stops"
                                       : "the persona's serving ends before the bot stops");
        restart();  // the last round's connection goes, and with it what it still had to write
        fs::remove(positions_file());
        paired = {kChannel};
        const std::size_t sessions = discord.received(2).size();
        GatewayOptions slow = options();
        slow.receive = [this](Inbound inbound) -> asio::awaitable<void> {
            received.push_back(std::move(inbound));
            asio::steady_timer taking(co_await asio::this_coro::executor, 1h);
            co_await taking.async_wait(asio::use_awaitable);
        };
        serve([&]() -> asio::awaitable<void> {
            co_await connection->open_gateway(Channel{.type = "discord"}, slow);
            EXPECT_TRUE(co_await until([&] { return discord.received(2).size() == sessions + 1; }));
            discord.message(kChannel, "taking long");
            discord.message(kChannel, "waiting behind it");
            EXPECT_TRUE(co_await until([this] { return received.size() == 1; }));
            if (!served_to_the_end) {
                paired.clear();
            }
        });
        paired = {kChannel};
        restart();
        serve([&]() -> asio::awaitable<void> {
            co_await open();
            EXPECT_TRUE(co_await until([&] { return discord.received(2).size() == sessions + 2; }));
            co_await settle();
        });
        EXPECT_EQ(texts(), (std::vector<std::string>{"waiting behind it", "marker"}));
    }
}

TEST_F(Discord, ASessionThatExpiredWhileDisconnectedFetchesTheGapInOrder) {
    serve([this]() -> asio::awaitable<void> {
        co_await open_and_identify();
        discord.message(kChannel, "before");
        EXPECT_TRUE(co_await until([this] { return received.size() == 1; }));
        discord.forget_session();
        discord.drop();
        for (int i = 1; i <= 3; ++i) {
            discord.message(kChannel, "gap " + std::to_string(i));
        }
        EXPECT_TRUE(co_await until([this] { return discord.received(2).size() == 2; }));
        co_await settle();
    });
    EXPECT_EQ(texts(), (std::vector<std::string>{"before", "gap 1", "gap 2", "gap 3", "marker"}));
}

TEST_F(Discord, AMessageBothFetchedAndReceivedLiveReachesThePersonaOnce) {
    first_life();
    discord.message(kChannel, "while away");
    // Written as the bot asks for the history: it is in the answer and arrives live as well.
    discord.on_next_history([this] { discord.message(kChannel, "live"); });
    restart();
    serve([this]() -> asio::awaitable<void> {
        co_await open();
        EXPECT_TRUE(co_await until([this] { return !received.empty() && received.back().text == "live"; }));
        co_await settle();
    });
    EXPECT_EQ(texts(), (std::vector<std::string>{"while away", "live", "marker"}));
}

TEST_F(Discord, AHistoryLongerThanAPageIsFetchedPageByPage) {
    first_life();
    std::vector<std::string> expected;
    for (int i = 0; i < 130; ++i) {
        expected.push_back("note " + std::to_string(i));
        discord.message(kChannel, expected.back());
    }
    restart();
    serve([this]() -> asio::awaitable<void> {
        co_await open();
        EXPECT_TRUE(co_await until([this] { return discord.received(2).size() == 2; }));
        co_await settle();
    });
    expected.push_back("marker");
    EXPECT_EQ(texts(), expected);
    EXPECT_EQ(discord.calls("GET", "/messages").size(), 2u);
}

struct HistoryCase {
    std::string name;
    testing::Answer answer;
    std::vector<std::string> texts;  // what the history hands the persona
    std::string logged;              // what the log says about it
};

class DiscordBadHistory : public Discord, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(DiscordBadHistory, IsLoggedAndSkippedAndTheSessionGoesOn) {
    first_life();
    discord.server().route("GET", std::string("/api/v10/channels/") + kChannel + "/messages", GetParam().answer);
    restart();
    serve([this]() -> asio::awaitable<void> {
        co_await open();
        EXPECT_TRUE(co_await until([this] { return discord.received(2).size() == 2; }));
        co_await settle(kStranger);  // a live message still arrives
    });
    std::vector<std::string> expected = GetParam().texts;
    expected.push_back("marker");
    EXPECT_EQ(texts(), expected);
    EXPECT_EQ(logged_with(GetParam().logged), 1u);
    EXPECT_EQ(errors(), 0u);
}

// A message of the paired chat as the history lists it, with `id` as given.
Json written(Json id, std::string content) {
    return Json{{"id", std::move(id)},
                {"channel_id", kChannel},
                {"content", std::move(content)},
                {"author", {{"id", "700000000000000007"}}}};
}

INSTANTIATE_TEST_SUITE_P(
    Discord, DiscordBadHistory,
    ::testing::Values(
        HistoryCase{"NotAList", testing::Answer::json(200, R"({"messages": []})"), {}, "not a list"},
        HistoryCase{"NotJson", testing::Answer::text(200, "<html>"), {}, "not JSON"},
        HistoryCase{"Refused",
                    testing::Answer::json(403, R"({"message": "Missing Access", "code": 50001})"),
                    {},
                    "Missing Access (403)"},
        HistoryCase{"EntriesNotObjects",
                    testing::Answer::json(200, Json::array({"text", 5, nullptr, written("9000000001", "kept")}).dump()),
                    {"kept"},
                    R"("entries": 3)"},
        HistoryCase{"IdsNotSnowflakeStrings",
                    testing::Answer::json(200, Json::array({written(9000000002, "numeric"), written("-1", "negative"),
                                                            written("9000000001", "kept")})
                                                   .dump()),
                    {"kept"},
                    R"("entries": 2)"}),
    [](const auto& info) { return info.param.name; });

// ---- Sends ----------------------------------------------------------------------------------------------------------

TEST_F(Discord, ALongReplyGoesInPiecesWithinDiscordsLimitAndA429IsWaitedOut) {
    const std::string text = std::string(1500, 'a') + " " + std::string(1500, 'b') + " " + std::string(1500, 'c');
    discord.rate_limit_next(0.05);
    serve([&] { return connection->send(kToken, kChannel, text); });
    const std::vector<testing::RecordedRequest> sends = discord.calls("POST", "/messages");
    ASSERT_EQ(sends.size(), 4u);  // the refused first try, then three pieces
    std::string joined;
    for (std::size_t i = 1; i < sends.size(); ++i) {
        EXPECT_EQ(sends[i].path, std::string("/api/v10/channels/") + kChannel + "/messages");
        const std::string piece = Json::parse(sends[i].body)["content"];
        EXPECT_LE(piece.size(), 2000u);
        joined += piece;
    }
    EXPECT_EQ(joined, text);
    EXPECT_GE(sends[1].received_at - sends[0].received_at, 50ms);
}

TEST_F(Discord, TypingAndUploadsTakeDiscordsShapes) {
    const fs::path picture = media.path() / "drawing.png";
    std::ofstream(picture, std::ios::binary) << "PNG";
    serve([&]() -> asio::awaitable<void> {
        co_await connection->typing(kToken, kChannel);
        co_await connection->send_image(kToken, kChannel, picture, "");
        co_await connection->send_voice(kToken, kChannel, picture, "listen");
    });
    EXPECT_EQ(discord.calls("POST", "/typing").size(), 1u);
    const std::vector<testing::RecordedRequest> uploads = discord.calls("POST", "/messages");
    ASSERT_EQ(uploads.size(), 2u);
    const std::vector<testing::ReceivedPart> image = testing::form_parts(uploads[0]);
    ASSERT_EQ(image.size(), 2u);
    EXPECT_EQ(image[0].name, "payload_json");
    EXPECT_EQ(image[0].data, "{}");
    EXPECT_EQ(image[0].content_type, "application/json");
    EXPECT_FALSE(image[0].filename);
    EXPECT_EQ(image[1].name, "files[0]");
    EXPECT_EQ(image[1].filename, "drawing.png");
    EXPECT_EQ(image[1].content_type, "image/png");
    EXPECT_EQ(image[1].data, "PNG");
    const std::vector<testing::ReceivedPart> voice = testing::form_parts(uploads[1]);
    ASSERT_EQ(voice.size(), 2u);
    EXPECT_EQ(Json::parse(voice[0].data), (Json{{"content", "listen"}}));
    EXPECT_EQ(voice[1].content_type, "audio/mpeg");
}

TEST_F(Discord, ATargetThatIsNoChannelIdIsRefusedBeforeAnyRequest) {
    for (const char* target : {"../../users/@me", "", "12/34"}) {
        EXPECT_THROW(serve([&] { return connection->send(kToken, target, "hi"); }), DiscordError) << target;
    }
    EXPECT_TRUE(discord.server().requests().empty());
}

}  // namespace
}  // namespace orvanta::agents
