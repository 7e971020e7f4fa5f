// The API routes through the router, without sockets: validation answers, the refusals of each route, and media
// resolution that never leaves the media directory.
#include "web/api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "agents/manager.hpp"
#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "runtime/time.hpp"
#include "runtime/worker.hpp"
#include "support/case_name.hpp"
#include "support/file_text.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"
#include "web/router.hpp"

namespace orvanta::web {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::PrintTo;
using orvanta::testing::run_coro;

Request request(std::string method, std::string target, std::string body = "",
                std::string content_type = "application/json") {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    std::tie(r.path, r.query) = split_target(r.target);
    r.headers = {{"Host", "127.0.0.1:5000"}, {"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
}

// A multipart body with one file part, its name given by `file_parameter` (filename="..." or filename*=...).
Request upload_part(std::string target, std::string field, std::string file_parameter, std::string data) {
    const std::string boundary = "XyZ";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; " +
                       file_parameter + "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" +
                       boundary + "--\r\n";
    return request("POST", std::move(target), std::move(body), "multipart/form-data; boundary=" + boundary);
}

Request upload(std::string target, std::string field, std::string filename, std::string data) {
    return upload_part(std::move(target), std::move(field), "filename=\"" + filename + "\"", std::move(data));
}

class ApiTest : public orvanta::testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        bus::clear();
        bus::set_loop(&io);
        run_coro(io, manager.start());
        add_api_routes(router, manager);
    }
    void TearDown() override {
        run_coro(io, manager.stop());
        bus::clear();
        HomeTest::TearDown();
    }

    Response call(Request r) { return run_coro(io, router.handle(std::move(r))); }

    // A persona on disk, served by the manager.
    std::shared_ptr<Persona> serve() {
        auto persona = std::make_shared<Persona>(
            Persona{.name = "Ada", .thinking = Model{.name = "thinker", .url = "http://127.0.0.1:9"}});
        fs::create_directories(paths::home(persona->id));
        manager.add(persona);
        run_coro(io, manager.find(persona->id)->connected());
        return persona;
    }

    asio::io_context io;
    agents::Manager manager{io.get_executor(), std::nullopt};
    Router router;
};

TEST_F(ApiTest, NoPersonasIsAnEmptyList) {
    const Response response = call(request("GET", "/api/personas"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(parse_json(response.body), (Json{{"personas", Json::array()}}));
}

TEST_F(ApiTest, ProvidersShowTheConfiguredAddresses) {
    const Json providers = parse_json(call(request("GET", "/api/config/providers")).body);
    for (const char* name : {"local", "anthropic", "gemini", "openai", "xai"}) {
        EXPECT_TRUE(providers[name]["url"].is_string()) << name;
    }
}

struct Invalid {
    std::string name;
    std::string body;
    std::vector<std::string> fields;  // every field the answer must name
};

class CreateValidation : public ApiTest, public ::testing::WithParamInterface<Invalid> {};

TEST_P(CreateValidation, NamesEachInvalidField) {
    const Response response = call(request("POST", "/api/persona/create", GetParam().body));
    EXPECT_EQ(response.status, 422);
    const std::string detail = to_line(parse_json(response.body)["detail"]);
    for (const std::string& field : GetParam().fields) {
        EXPECT_NE(detail.find("\"" + field + "\""), std::string::npos) << detail;
    }
    EXPECT_FALSE(fs::exists(paths::personas_home()));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, CreateValidation,
    ::testing::Values(Invalid{"MissingName", R"({"thinking_model": "llama3"})", {"name"}},
                      Invalid{"MissingBoth", "{}", {"name", "thinking_model"}},
                      Invalid{"WrongTypes", R"({"name": 7, "thinking_model": "m", "eye_model": []})",
                              {"name", "eye_model"}},
                      Invalid{"NotJson", "{name", {}},
                      // Refused before the model is prepared: the local engine is never asked for llama3.
                      Invalid{"BlankName", R"({"name": " \t ", "thinking_model": "llama3"})", {"name"}},
                      Invalid{"NameLongerThanTheFormAllows",
                              R"({"name": ")" + std::string(81, 'n') + R"(", "thinking_model": "llama3"})", {"name"}}),
    [](const ::testing::TestParamInfo<Invalid>& info) { return info.param.name; });

TEST_F(ApiTest, TalkingToAPersonaThatIsNotServedIsAConflict) {
    const Response response = call(request("POST", "/api/persona/nobody/read", R"({"message": "hi"})"));
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(parse_json(response.body)["detail"], "Persona is not active.");
    EXPECT_EQ(call(request("POST", "/api/persona/nobody/read", R"({"text": "hi"})")).status, 422);
}

TEST_F(ApiTest, AReadIsHandedToTheWebGateway) {
    const auto persona = serve();
    std::vector<std::string> received;
    const orvanta::Handler handler = make_handler({Kind::Message}, [&](const SignalPtr& signal) {
        if (signal->title == "Web message received") {
            received.push_back(signal->details.find("content")->json().get<std::string>());
        }
    });
    bus::subscribe(handler);
    const Response response = call(request("POST", "/api/persona/" + persona->id + "/read", R"({"message": "hi"})"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(parse_json(response.body), (Json{{"status", "received"}}));
    // The answer comes once she has taken the message in: its line is in her conversation log already.
    const std::vector<Json> lines = paths::read_jsonl(paths::conversation(persona->id));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["content"], "hi");
    io.restart();
    run_loop(io);
    EXPECT_EQ(received, std::vector<std::string>{"hi"});
}

struct Attachment {
    std::string name;
    std::string filename;
    int status;
    std::string detail;
};

class Attach : public ApiTest, public ::testing::WithParamInterface<Attachment> {};

TEST_P(Attach, OnlyWhatASenseTakes) {
    const auto persona = serve();
    const Response response = call(upload("/api/persona/" + persona->id + "/attach", "file", GetParam().filename, "x"));
    EXPECT_EQ(response.status, GetParam().status);
    if (!GetParam().detail.empty()) {
        EXPECT_EQ(parse_json(response.body)["detail"], GetParam().detail);
    }
}

const std::string kAccepted =
    "Accepted: .aac, .csv, .flac, .gif, .jpeg, .jpg, .json, .m4a, .md, .mp3, .oga, .ogg, .opus, .pdf, .png, .txt, "
    ".wav, .webm, .webp.";

INSTANTIATE_TEST_SUITE_P(
    Files, Attach,
    ::testing::Values(Attachment{"Docx", "notes.docx", 415, "No perception capability for .docx. " + kAccepted},
                      Attachment{"NoExtension", "blob", 415, "No perception capability for unknown. " + kAccepted},
                      Attachment{"UpperCaseJpg", "photo.JPG", 200, ""},
                      Attachment{"PathInTheName", "../../etc/passwd.txt", 200, ""}),
    [](const ::testing::TestParamInfo<Attachment>& info) { return info.param.name; });

TEST_F(ApiTest, AHeardRecordingWithoutANameIsKeptAsWebm) {
    const auto persona = serve();
    std::vector<std::string> paths_seen;
    const orvanta::Handler handler = make_handler({Kind::Message}, [&](const SignalPtr& signal) {
        if (signal->title == "Web media received") {
            paths_seen.push_back(signal->details.find("attachment_path")->json().get<std::string>());
        }
    });
    bus::subscribe(handler);
    EXPECT_EQ(call(upload("/api/persona/" + persona->id + "/hear", "audio", "", "sound")).status, 200);
    io.restart();
    run_loop(io);
    ASSERT_EQ(paths_seen.size(), 1u);
    EXPECT_EQ(fs::path(paths_seen[0]).extension(), ".webm");
    // The upload is released once her copy is in her media.
    EXPECT_FALSE(fs::exists(paths_seen[0]));
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(paths::media(persona->id))) {
        if (entry.path().extension() == ".webm") {
            copies.push_back(orvanta::testing::slurp(entry.path()));
        }
    }
    EXPECT_EQ(copies, std::vector<std::string>{"sound"});
}

// The name the person's file had travels with it into her conversation log, cleaned for display, while her copy
// keeps its channel-and-time name.
struct GivenName {
    const char* name;
    std::string route;           // "attach" or "hear"
    std::string file_parameter;  // as the browser announced the file
    std::optional<std::string> shown;
};

class UploadedName : public ApiTest, public ::testing::WithParamInterface<GivenName> {};

TEST_P(UploadedName, IsLoggedAndAnsweredForDisplay) {
    const auto persona = serve();
    paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);  // for the conversation route
    const std::string field = GetParam().route == "attach" ? "file" : "audio";
    const Response sent = call(upload_part("/api/persona/" + persona->id + "/" + GetParam().route, field,
                                           GetParam().file_parameter, "some words"));
    ASSERT_EQ(sent.status, 200) << sent.body;

    const std::vector<Json> lines = paths::read_jsonl(paths::conversation(persona->id));
    ASSERT_FALSE(lines.empty());
    const Json& logged = lines.front()["media"];
    EXPECT_EQ(fs::path(logged["source"].get<std::string>()).filename().string().rfind("web-", 0), 0u)
        << "her copy keeps the channel-and-time name: " << logged["source"];
    const Json messages =
        parse_json(call(request("GET", "/api/persona/" + persona->id + "/conversation")).body)["messages"];
    ASSERT_FALSE(messages.empty());
    const Json& answered = messages.front()["media"];
    if (GetParam().shown) {
        EXPECT_EQ(logged.value("name", ""), *GetParam().shown);
        EXPECT_EQ(answered.value("name", ""), *GetParam().shown);
    } else {
        EXPECT_FALSE(logged.contains("name")) << logged;
        EXPECT_FALSE(answered.contains("name")) << answered;
    }
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Names, UploadedName,
    ::testing::Values(
        GivenName{"Plain", "attach", R"(filename="notes.txt")", "notes.txt"},
        GivenName{"UnixPath", "attach", R"(filename="../../etc/notes.txt")", "notes.txt"},
        GivenName{"WindowsPath", "attach", "filename*=UTF-8''C%3A%5CUsers%5Cme%5Cnotes.txt", "notes.txt"},
        GivenName{"ControlCharacters", "attach", "filename*=UTF-8''no%01tes%0D%0A%1B.txt", "notes.txt"},
        GivenName{"MarkupStaysText", "attach", R"(filename="<img src=x onerror=alert(1)>.md")",
                  "<img src=x onerror=alert(1)>.md"},
        // 200 characters of two bytes: cut on a character boundary to at most 255 bytes, the extension kept.
        GivenName{"LongMultibyte", "attach", "filename*=UTF-8''" + repeated("%C3%A9", 200) + ".txt",
                  repeated("\xc3\xa9", 125) + ".txt"},
        // A recording comes without a name: the log line has none either.
        GivenName{"Empty", "hear", R"(filename="")", std::nullopt}),
    [](const ::testing::TestParamInfo<GivenName>& info) { return info.param.name; });

struct MediaName {
    std::string name;
    std::string target_name;
    int status;
};

class MediaFiles : public ApiTest, public ::testing::WithParamInterface<MediaName> {};

TEST_P(MediaFiles, NeverLeaveTheMediaDirectory) {
    const std::string id = "p1";
    orvanta::testing::spit(paths::media(id) / "voice.mp3", "ID3");
    orvanta::testing::spit(paths::home(id) / "config.json", "{\"secret\": 1}");
    fs::create_symlink(paths::home(id) / "config.json", paths::media(id) / "link.json");
    const Response response = call(request("GET", "/api/persona/" + id + "/media/" + GetParam().target_name));
    EXPECT_EQ(response.status, GetParam().status);
    if (response.status == 200) {
        EXPECT_EQ(response.body, "ID3");
        EXPECT_EQ(response.header("Content-Type"), "audio/mpeg");
    } else {
        EXPECT_EQ(response.body.find("secret"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, MediaFiles,
                         ::testing::Values(MediaName{"Plain", "voice.mp3", 200}, MediaName{"DotDot", "..", 404},
                                           MediaName{"Encoded", "..%2Fconfig.json", 404},
                                           MediaName{"LinkOut", "link.json", 404},
                                           MediaName{"Missing", "none.png", 404}),
                         [](const ::testing::TestParamInfo<MediaName>& info) { return info.param.name; });

TEST_F(ApiTest, MediaOfAnIdThatCannotNameAPersonaIs404) {
    for (const std::string id : {"%2E%2E", "a%2Fb", "a%5Cb", "%00"}) {
        const Response response = call(request("GET", "/api/persona/" + id + "/media/voice.mp3"));
        EXPECT_EQ(response.status, 404) << id;
        EXPECT_EQ(parse_json(response.body), (Json{{"detail", "File not found."}})) << id;
    }
}

TEST_F(ApiTest, MediaThatCouldRunAsAPageIsADownload) {
    orvanta::testing::spit(paths::media("p1") / "note.html", "<script>alert(1)</script>");
    const Response response = call(request("GET", "/api/persona/p1/media/note.html"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(response.header("Content-Disposition"), "attachment; filename*=UTF-8''note.html");
}

TEST_F(ApiTest, ConversationNamesMediaAsTheMediaRouteServesThem) {
    const auto persona = std::make_shared<Persona>(Persona{.name = "Ada"});
    paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);
    const fs::path media = paths::media(persona->id);
    std::string log;
    for (const std::string& source : {(media / "voice.mp3").string(), (media / "screenshots" / "s.png").string(),
                                      std::string("/tmp/elsewhere/x.pdf")}) {
        log +=
            to_line(Json{{"role", "person"}, {"content", ""}, {"media", {{"source", source}, {"caption", ""}}}}) + "\n";
    }
    log += to_line(Json{{"role", "persona"}, {"content", "hi"}}) + "\n";
    orvanta::testing::spit(paths::conversation(persona->id), log);
    const Json messages =
        parse_json(call(request("GET", "/api/persona/" + persona->id + "/conversation")).body)["messages"];
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0]["media"]["source"], "voice.mp3");
    EXPECT_EQ(messages[1]["media"]["source"], "screenshots/s.png");
    EXPECT_EQ(messages[2]["media"]["source"], "x.pdf");
    EXPECT_FALSE(messages[3].contains("media"));
}

// ---- Calendar ----

class CalendarRoute : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada"});
        paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);
        orvanta::testing::spit(paths::history(persona->id) / "conversation-2026-04-17.md", "We talked.");
        orvanta::testing::spit(paths::destiny(persona->id) / "schedule-2026-04-17-15-30-20260410080000.md",
                               "Sail out.\nrecurrence: daily");
    }

    Response calendar(const std::string& query) {
        return call(request("GET", "/api/persona/" + persona->id + "/calendar" + query));
    }

    std::shared_ptr<Persona> persona;
};

TEST_F(CalendarRoute, AnswersTheRangeAsReceivedWithBothViews) {
    const Response response = calendar("?start=2026-04-17&end=2026-04-18T00:00");

    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(parse_json(response.body),
              (Json{{"start", "2026-04-17"},
                    {"end", "2026-04-18T00:00"},
                    {"history",
                     {{"conversation", Json::array({{{"time", "2026-04-17T00:00:00"}, {"body", "We talked."}}})},
                      {"schedule", Json::array()},
                      {"reminder", Json::array()}}},
                    {"destiny",
                     {{"schedule", Json::array({{{"time", "2026-04-17T15:30:00"},
                                                 {"body", "Sail out."},
                                                 {"recurrence", "daily"}}})},
                      {"reminder", Json::array()}}}}));
}

struct BadRange {
    std::string name;
    std::string query;
    int status;
    std::string detail;  // empty: a validation answer
    friend void PrintTo(const BadRange& c, std::ostream* os) { *os << c.name; }
};

class CalendarRangeRefused : public CalendarRoute, public ::testing::WithParamInterface<BadRange> {};

TEST_P(CalendarRangeRefused, WithAClearAnswerAndNever500) {
    const Response response = calendar(GetParam().query);

    EXPECT_EQ(response.status, GetParam().status) << response.body;
    if (!GetParam().detail.empty()) {
        EXPECT_EQ(parse_json(response.body)["detail"], GetParam().detail);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, CalendarRangeRefused,
    ::testing::Values(BadRange{"NoEnd", "?start=2026-04-17", 422, ""},
                      BadRange{"NoQuery", "", 422, ""},
                      BadRange{"NotADate", "?start=yesterday&end=2026-04-18", 400, "start and end must be ISO dates"},
                      BadRange{"NoSuchDay", "?start=2026-04-17&end=2026-02-30", 400, "start and end must be ISO dates"},
                      BadRange{"Inverted", "?start=2026-04-18&end=2026-04-17", 400, "start must not be after end"},
                      BadRange{"WithAnOffset", "?start=2026-04-17T00:00:00%2B02:00&end=2026-04-18T00:00:00%2B02:00",
                               400, "Could not read calendar."}),
    [](const ::testing::TestParamInfo<BadRange>& info) { return info.param.name; });

TEST_F(ApiTest, CalendarOfAnUnknownPersonaIsNotFound) {
    EXPECT_EQ(call(request("GET", "/api/persona/nobody/calendar?start=2026-04-17&end=2026-04-18")).status, 404);
}

TEST_F(ApiTest, StartStopAndDeleteOfUnknownPersonas) {
    EXPECT_EQ(call(request("POST", "/api/persona/nobody/stop")).status, 404);
    EXPECT_EQ(parse_json(call(request("POST", "/api/persona/nobody/stop")).body)["detail"], "Persona is not running.");
    EXPECT_EQ(call(request("POST", "/api/persona/nobody/start")).status, 404);
    EXPECT_EQ(parse_json(call(request("POST", "/api/persona/nobody/delete")).body)["detail"], "Persona not found.");
}

TEST_F(ApiTest, SleepAnswersOnceTheNightIsOver) {
    EXPECT_EQ(call(request("POST", "/api/persona/nobody/sleep")).status, 409);
    const auto persona = serve();
    paths::append_jsonl(paths::conversation(persona->id),
                        Json{{"role", "person"}, {"content", "good night"}, {"time", "2026-04-17T23:00:00+02:00"}});

    const Response response = call(request("POST", "/api/persona/" + persona->id + "/sleep"));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "null");
    EXPECT_EQ(orvanta::testing::slurp(paths::conversation(persona->id)), "") << "the whole night ran before the answer";
    EXPECT_EQ(manager.find(persona->id)->living()->pulse->phase(), Phase::MORNING);
}

TEST_F(ApiTest, StopAndStartAServedPersona) {
    const auto persona = serve();
    paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);
    EXPECT_EQ(parse_json(call(request("POST", "/api/persona/" + persona->id + "/start")).body)["status"],
              "already running");
    EXPECT_EQ(parse_json(call(request("POST", "/api/persona/" + persona->id + "/stop")).body)["status"], "stopped");
    EXPECT_EQ(manager.find(persona->id), nullptr);
    EXPECT_EQ(parse_json(call(request("POST", "/api/persona/" + persona->id + "/start")).body)["status"], "started");
    EXPECT_NE(manager.find(persona->id), nullptr);
    const Json listed = parse_json(call(request("GET", "/api/personas")).body);
    ASSERT_EQ(listed["personas"].size(), 1u);
    EXPECT_EQ(listed["personas"][0]["running"], true);
    EXPECT_EQ(listed["personas"][0]["thinking"]["name"], "thinker");
}

TEST_F(ApiTest, ExportIsTheDiaryOrAWaitingMessage) {
    const std::string waiting = "No diary file yet \u2014 wait until the persona's first nightly sleep.";
    for (const std::string id : {"p1", "..", "a%2Fb"}) {
        const Response response = call(request("GET", "/api/persona/" + id + "/export"));
        EXPECT_EQ(response.status, 404) << id;
        EXPECT_EQ(parse_json(response.body)["detail"], waiting) << id;
    }
    orvanta::testing::spit(paths::diary("p1") / "p1.diary", std::string("gAAAA\0\xff", 7));
    const Response response = call(request("GET", "/api/persona/p1/export"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, std::string("gAAAA\0\xff", 7));
    EXPECT_EQ(response.header("Content-Disposition"), "attachment; filename=\"p1.diary\"");
}


// A persona on disk with her record written, not served.
std::shared_ptr<Persona> stored() {
    auto persona = std::make_shared<Persona>(Persona{
        .name = "Ada",
        .thinking = Model{.name = "thinker", .url = "http://127.0.0.1:9"},
        .eye = Model{.name = "eye", .provider = "openai", .api_key = "sk-eye", .url = "http://127.0.0.1:9"}});
    fs::create_directories(paths::home(persona->id));
    paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona);
    return persona;
}

// A daemon starting with many personas serves every one of them before any clock begins, and then begins the clocks
// a few per turn of the loop: what the loop was handed meanwhile (a request to the dashboard) runs before the last
// clock begins, instead of waiting behind a first pass of every persona.
TEST_F(ApiTest, StartServesEveryoneFirstAndBeginsTheClocksBetweenOtherWork) {
    std::vector<std::shared_ptr<Persona>> personas;
    for (int i = 0; i < 40; ++i) {
        personas.push_back(stored());
    }
    agents::Manager booting{io.get_executor(), std::nullopt};
    std::size_t found_at_callback = 0;
    std::size_t begun_at_callback = 0;
    bool start_finished = false;
    std::optional<bool> handed_work_ran_before_the_end;
    const auto boot = [&]() -> asio::awaitable<void> {
        co_await booting.start([&] {
            for (const auto& persona : personas) {
                found_at_callback += booting.find(persona->id) != nullptr ? 1 : 0;
            }
            for (const auto& agent : booting.agents()) {
                begun_at_callback += agent->living()->pulse->worker()->idle() ? 0 : 1;
            }
            asio::post(io, [&] { handed_work_ran_before_the_end = !start_finished; });
        });
        start_finished = true;
    };
    run_coro(io, boot());
    run_coro(io, booting.stop());

    EXPECT_EQ(found_at_callback, personas.size());
    EXPECT_EQ(begun_at_callback, 0u);
    ASSERT_TRUE(handed_work_ran_before_the_end.has_value());
    EXPECT_TRUE(*handed_work_ran_before_the_end);
}

TEST_F(ApiTest, KnowledgeIsHerNonEmptyFilesAndEveryProcedure) {
    const auto persona = stored();
    orvanta::testing::spit(paths::person_identity(persona->id), "Lives in Porto\n");
    orvanta::testing::spit(paths::wishes(persona->id), "\n   \n");
    orvanta::testing::spit(paths::learned(persona->id), R"({"greet warmly": "m1"})");
    orvanta::testing::spit(paths::meanings(persona->id) / "m1.md", "1. Smile.\n");

    const Response response = call(request("GET", "/api/persona/" + persona->id + "/knowledge"));
    ASSERT_EQ(response.status, 200) << response.body;
    const Json known = parse_json(response.body);
    EXPECT_EQ(known["memory"], (Json{{"person", "Lives in Porto"}}));  // blank wishes.md has no key
    const Json& instruction = known["instruction"];
    ASSERT_GE(instruction.size(), 2u);
    EXPECT_EQ(instruction.front()["source"], "builtin");
    EXPECT_EQ(instruction.back(), (Json{{"intention", "greet warmly"}, {"body", "1. Smile."}, {"source", "custom"}}));

    EXPECT_EQ(call(request("GET", "/api/persona/nobody/knowledge")).status, 404);
}

TEST_F(ApiTest, DiagnoseMasksStoredCredentialsAndSurvivesADamagedMemoryFile) {
    const auto persona = stored();
    const Json channel{{"type", "telegram"}, {"name", "ada_bot"}, {"credentials", {{"token", "123:secret"}}}};
    orvanta::testing::spit(
        paths::memory(persona->id),
        to_line(Json::array({Json{{"messages", Json::array({Json{{"content", "hi"}, {"channel", channel}}})},
                                  {"archive", Json::array({Json::array({Json{{"channel", channel}}})})},
                                  {"context", ""}}})));
    orvanta::testing::spit(paths::health_log(persona->id),
                           to_line(Json{{"time", iso_8601(now())}, {"fault_count", 0}, {"fault_providers", {}}}) +
                               "\n");

    Response response = call(request("GET", "/api/persona/" + persona->id + "/diagnose"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body.find("secret"), std::string::npos);
    Json diagnosis = parse_json(response.body);
    EXPECT_EQ(diagnosis["status"], "active");
    EXPECT_EQ(diagnosis["mind"]["messages"][0]["channel"]["credentials"], "***");
    EXPECT_EQ(diagnosis["mind"]["messages"][0]["channel"]["name"], "ada_bot");
    EXPECT_EQ(diagnosis["mind"]["archive"][0][0]["channel"]["credentials"], "***");
    const Json& rows = diagnosis["uptime"]["rows"];
    ASSERT_EQ(rows.size(), 24u);
    // The check logged this minute (or the last one, when the minute turned meanwhile).
    EXPECT_TRUE(rows[0]["cells"][0]["tick"] == true || rows[0]["cells"][1]["tick"] == true);

    orvanta::testing::spit(paths::memory(persona->id), "{not json");
    response = call(request("GET", "/api/persona/" + persona->id + "/diagnose"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(parse_json(response.body)["mind"], Json::object());
}

TEST_F(ApiTest, UpdateStatusDecidesWhetherSheIsServed) {
    const auto persona = stored();
    const std::string update = "/api/persona/" + persona->id + "/update";

    Response response = call(request("POST", update, R"({"status": "active", "unknown": 1})"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(parse_json(response.body), (Json{{"status", "active"}, {"running", true}}));
    ASSERT_NE(manager.find(persona->id), nullptr);

    response = call(request("POST", update, R"({"status": "hibernate"})"));
    EXPECT_EQ(parse_json(response.body), (Json{{"status", "hibernate"}, {"running", false}}));
    EXPECT_EQ(manager.find(persona->id), nullptr);
    EXPECT_EQ(paths::read_json(paths::persona_identity(persona->id))["status"], "hibernate");

    // A clear flag is any value but the empty ones; the organ is gone from the record on disk.
    response = call(request("POST", update, R"({"clear_eye": 0, "clear_ear": ""})"));
    EXPECT_FALSE(paths::read_json(paths::persona_identity(persona->id))["eye"].is_null());
    response = call(request("POST", update, R"({"clear_eye": "yes"})"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_TRUE(paths::read_json(paths::persona_identity(persona->id))["eye"].is_null());
}

struct UpdateRefusal {
    std::string name;
    std::string body;
    int status;
};

class UpdateRefusals : public ApiTest, public ::testing::WithParamInterface<UpdateRefusal> {};

// Nothing on disk changes when an update is refused.
TEST_P(UpdateRefusals, LeaveTheRecordAsItWas) {
    const auto persona = stored();
    const std::string before = orvanta::testing::slurp(paths::persona_identity(persona->id));
    const Response response = call(request("POST", "/api/persona/" + persona->id + "/update", GetParam().body));
    EXPECT_EQ(response.status, GetParam().status) << response.body;
    EXPECT_EQ(orvanta::testing::slurp(paths::persona_identity(persona->id)), before);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, UpdateRefusals,
    ::testing::Values(UpdateRefusal{"NotAnObject", "[1]", 422}, UpdateRefusal{"StatusNotText", R"({"status": 5})", 422},
                      UpdateRefusal{"ModelNotAnObject", R"({"thinking": "llama3"})", 422},
                      UpdateRefusal{"ModelWithoutName", R"({"eye": {"provider": "openai"}})", 422},
                      UpdateRefusal{"ModelFieldNotText", R"({"eye": {"model": "m", "url": 7}})", 422},
                      UpdateRefusal{"ModelThatCannotBePrepared",
                                    R"({"thinking": {"model": "llama3", "url": "http://127.0.0.1:9"}})", 400}),
    [](const auto& info) { return info.param.name; });

TEST_F(ApiTest, UpdateOfAnUnknownPersonaIs404) {
    EXPECT_EQ(call(request("POST", "/api/persona/nobody/update", R"({"status": "active"})")).status, 404);
}

// A feed upload: the export under "history" and, when given, the source field.
Request feed_upload(const std::string& persona_id, const std::string& data, std::optional<std::string> source) {
    const std::string boundary = "XyZ";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"history\"; filename=\"conversations.json\"\r\n"
                       "Content-Type: application/json\r\n\r\n" +
                       data + "\r\n";
    if (source) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\n" + *source + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return request("POST", "/api/persona/" + persona_id + "/feed", std::move(body),
                   "multipart/form-data; boundary=" + boundary);
}

TEST_F(ApiTest, FeedRefusesWhatItCannotRead) {
    const auto persona = serve();
    const std::string one_line = R"([{"chat_messages": [{"sender": "human", "text": "hi"}]}])";
    struct Refusal {
        const char* name;
        std::string persona_id;
        std::string data;
        std::optional<std::string> source;
        int status;
        std::string detail;
    };
    const std::vector<Refusal> refusals{
        {"WithoutSource", persona->id, one_line, std::nullopt, 422, ""},
        {"NotServed", "nobody", one_line, "claude", 409, "Persona is not active."},
        {"NotUtf8", persona->id, "[{\"chat_messages\": [{\"sender\": \"human\", \"text\": \"caf\xE9\"}]}]", "claude",
         400, "The history file is not UTF-8 text (an invalid byte at offset 52)."},
        {"NotJson", persona->id, "caf\xC3\xA9 au lait", "claude", 400,
         "Could not parse the external data. Please check the file format."},
        {"NotAnArray", persona->id, R"({"mapping": {}})", "chatgpt", 400,
         "Could not parse the external data. Please check the file format."},
    };
    for (const Refusal& refusal : refusals) {
        const Response response = call(feed_upload(refusal.persona_id, refusal.data, refusal.source));
        EXPECT_EQ(response.status, refusal.status) << refusal.name;
        if (!refusal.detail.empty()) {
            EXPECT_EQ(parse_json(response.body)["detail"], refusal.detail) << refusal.name;
        }
    }
}

TEST_F(ApiTest, FeedAnswersWithTheMaskedRecordOnceTheFedMessagesAreOnDisk) {
    orvanta::testing::OllamaDouble engine;
    engine.set_models({"thinker"});
    engine.on(orvanta::testing::OllamaRule{
        .contains = "Live Your Consolidate moment",
        .reply = orvanta::testing::OllamaReply::text(
            R"({"context": "Ana prefers mornings.", "person": "Ana.", "traits": "", "wishes": "", "struggles": "",
                "persona_trait": "", "permissions": ""})")});
    auto persona = std::make_shared<Persona>(
        Persona{.name = "Ada", .thinking = Model{.name = "thinker", .api_key = "sk-secret", .url = engine.url()}});
    fs::create_directories(paths::home(persona->id));
    manager.add(persona);
    run_coro(io, manager.find(persona->id)->connected());

    const Response response = call(feed_upload(
        persona->id, R"([{"chat_messages": [{"sender": "human", "text": "I am a morning person"}]}])", "claude"));

    ASSERT_EQ(response.status, 200) << response.body;
    const Json answer = parse_json(response.body);
    EXPECT_EQ(answer["persona"]["id"], persona->id);
    EXPECT_EQ(answer["persona"]["thinking"]["api_key"], "***");
    EXPECT_EQ(response.body.find("sk-secret"), std::string::npos);
    const std::string stored = orvanta::testing::slurp(paths::memory(persona->id));
    EXPECT_NE(stored.find("Here is fed data from claude that seems to be useful for you. You can use it: Ana prefers "
                          "mornings."),
              std::string::npos);
    EXPECT_EQ(stored.find("I am a morning person"), std::string::npos);
    EXPECT_EQ(orvanta::testing::slurp(paths::person_identity(persona->id)), "Ana.");
}

}  // namespace
}  // namespace orvanta::web
