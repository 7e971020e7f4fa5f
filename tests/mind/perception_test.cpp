#include "mind/perception.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "platform/crypto.hpp"
#include "support/http_double.hpp"
#include "support/run_coro.hpp"

namespace orvanta::abilities {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using ::testing::HasSubstr;
using testing::HttpDouble;
using testing::slurp;
using testing::spit;

const ToolResult& result_of(const CallResult& call) {
    const auto* result = dynamic_cast<const ToolResult*>(call.entry.get());
    if (result == nullptr) {
        throw std::logic_error("the entry is no ToolResult");
    }
    return *result;
}

class Perception : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        persona = std::make_shared<Persona>(
            Persona{.name = "Ada", .thinking = Model{.name = "m"}, .ear = Model{.name = "whisper"}});
    }

    CallResult call(std::string name, Json arguments) {
        return orvanta::testing::run_coro(
            io, abilities::call(Context{.persona = persona}, std::move(name), std::move(arguments)));
    }

    // A search against the doubles; throws what the ability throws.
    MessagePtr search(Json arguments) {
        const SearchHosts hosts{.duck_duck_go = web.url(), .wikipedia = web.url("/"), .yahoo_finance = web.url()};
        tools::Arguments args("search", std::move(arguments), registry().find("search")->params);
        const abilities::Answer answer =
            orvanta::testing::run_coro(io, search_with(Context{.persona = persona}, std::move(args), hosts));
        return std::get<MessagePtr>(answer);
    }

    // The message a search fails with.
    std::string search_failure(Json arguments) {
        try {
            search(std::move(arguments));
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << "the search succeeded";
        return "";
    }

    fs::path result_file(const std::string& query) const {
        return paths::media(persona->id) / ("search-" + crypto::generate_unique_id(query) + ".md");
    }

    asio::io_context io;
    HttpDouble web;
    std::shared_ptr<Persona> persona;
};

void expect_request(const MessagePtr& entry, const std::string& source, const std::string& question) {
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(dynamic_cast<const ToolResult*>(entry.get()), nullptr);
    EXPECT_EQ(entry->content, "");
    ASSERT_TRUE(entry->media.has_value());
    EXPECT_EQ(entry->media->source, source);
    EXPECT_EQ(entry->media->caption, "");
    EXPECT_EQ(entry->media->question, question);
    EXPECT_TRUE(entry->profound);
}

// ---------------------------------------------------------------- look, listen, research

struct SenseCase {
    std::string name;
    std::string verb;
    std::string noun;
};

void PrintTo(const SenseCase& c, std::ostream* out) { *out << c.name; }

class Senses : public Perception, public ::testing::WithParamInterface<SenseCase> {};

TEST_P(Senses, AnswerWithAPerceptionRequestForAnExistingFile) {
    const SenseCase& c = GetParam();
    spit(scratch / "work" / "file.bin", "data");
    fs::create_directories(scratch / "work" / "sub");
    const std::string given = (scratch / "work" / "." / "sub" / ".." / "file.bin").string();
    const CallResult done = call(c.verb, Json{{"source", given}, {"question", "what is it?"}});
    EXPECT_EQ(done.status, "ok");
    expect_request(done.entry, (scratch / "work" / "file.bin").string(), "what is it?");

    const auto lines = entries("ability." + c.verb);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].context["source"], given);
    EXPECT_EQ(lines[0].context["question"], "what is it?");
}

TEST_P(Senses, FailWithASentenceForAMissingSource) {
    const SenseCase& c = GetParam();
    fs::create_directories(scratch / "folder");
    const struct {
        Json arguments;
        std::string message;
    } cases[] = {
        {Json::object(), "source is required"},
        {Json{{"source", ""}, {"question", "q"}}, "source is required"},
        {Json{{"source", (scratch / "gone.png").string()}},
         c.noun + " not found at " + (scratch / "gone.png").string()},
        {Json{{"source", (scratch / "folder").string()}}, c.noun + " not found at " + (scratch / "folder").string()},
        {Json{{"source", 5}}, c.verb + "() argument 'source' must be str, not int"},
    };
    for (const auto& one : cases) {
        const CallResult done = call(c.verb, one.arguments);
        EXPECT_EQ(done.status, "error") << to_line(one.arguments);
        EXPECT_EQ(result_of(done).result, one.message) << to_line(one.arguments);
    }
}

INSTANTIATE_TEST_SUITE_P(Verbs, Senses,
                         ::testing::Values(SenseCase{"look_at", "look_at", "image"},
                                           SenseCase{"listen_to", "listen_to", "audio"},
                                           SenseCase{"research_into", "research_into", "document"}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- search

constexpr const char* kWikipediaPath =
    "/w/api.php?action=query&format=json&generator=search&gsrlimit=3&prop=extracts&exintro&explaintext&gsrsearch=";

TEST_F(Perception, SearchWritesOneSectionPerSourceAndAsksTheResearcher) {
    const std::string wiki_json = R"({"query":{"pages":{"1":{"title":"Caf\u00e9","extract":"A place."}}}})";
    web.route("GET", "/w/api.php", Answer::json(200, wiki_json));
    const std::string query = "caf\xc3\xa9 au/lait & more";

    const MessagePtr request =
        search(Json{{"query", query}, {"question", "what is it?"}, {"sources", {"wikipedia", "bing"}}});
    expect_request(request, result_file(query).string(), "what is it?");
    EXPECT_EQ(slurp(result_file(query)),
              "# This is the wikipedia result\n\n" + wiki_json + "\n\n# bing is not a known source");

    const auto sent = web.requests().at(0);
    EXPECT_EQ(sent.target, std::string(kWikipediaPath) + "caf%C3%A9%20au/lait%20%26%20more");
    EXPECT_EQ(sent.header("User-Agent"), "Mozilla/5.0 (compatible; Orvanta/1.0)");
}

TEST_F(Perception, SearchDefaultsToDuckDuckGoAndKeepsItsPageAsMarkdown) {
    web.route("GET", "/html/",
              Answer::text(200, "<html><body><div class=result><a href='https://a.example/'>First</a><p>Snippet",
                           "text/html"));
    web.route("GET", "/v1/finance/search", Answer::json(200, R"({"quotes":[]})"));

    for (const Json& sources : {Json(nullptr), Json::array()}) {
        const MessagePtr request = search(Json{{"query", "weather"}, {"sources", sources}});
        EXPECT_EQ(request->media->question, "");
        EXPECT_EQ(slurp(result_file("weather")),
                  "# This is the duck_duck_go result\n\n[First](https://a.example/)\n\nSnippet");
    }
    EXPECT_EQ(web.requests().at(0).target, "/html/?q=weather");

    search(Json{{"query", "AAPL"}, {"sources", {"yahoo_finance"}}});
    EXPECT_EQ(web.requests().back().target, "/v1/finance/search?q=AAPL");
    EXPECT_EQ(slurp(result_file("AAPL")), "# This is the yahoo_finance result\n\n{\"quotes\":[]}");
}

struct EngineCase {
    std::string name;
    Answer answer;
    std::optional<std::string> section;  // none: the source fails
};

void PrintTo(const EngineCase& c, std::ostream* out) { *out << c.name; }

class BadEngines : public Perception, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(BadEngines, AreKeptAsTheyAnswerOrReportedAsFailed) {
    const EngineCase& c = GetParam();
    web.route("GET", "/w/api.php", c.answer);
    web.route("GET", "/v1/finance/search", Answer::json(200, "{}"));
    search(Json{{"query", "q"}, {"sources", {"wikipedia", "yahoo_finance"}}});
    const std::string text = slurp(result_file("q"));
    if (!c.section) {
        EXPECT_THAT(text, ::testing::StartsWith("# The wikipedia source failed\n\n")) << text;
        EXPECT_EQ(entries("ability.search source failed").size(), 1u);
    } else {
        EXPECT_EQ(text,
                  "# This is the wikipedia result\n\n" + *c.section + "\n\n# This is the yahoo_finance result\n\n{}");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadEngines,
    ::testing::Values(EngineCase{"garbage_json", Answer::json(200, "{\"query\": [tru"), "{\"query\": [tru"},
                      EngineCase{"empty_body", Answer::text(200, ""), ""},
                      EngineCase{"broken_html", Answer::text(200, "<ul><li>one<li>two</ul></b><p>three", "text/html"),
                                 "- one\n- two\n\nthree"},
                      EngineCase{"server_error", Answer::text(500, "oops"), std::nullopt},
                      EngineCase{"not_found", Answer::text(404, "missing"), std::nullopt},
                      EngineCase{"dropped_connection", Answer::drop(), std::nullopt},
                      EngineCase{"cut_midway", Answer::stream(200, "application/json").chunk("{\"a\":").cut(),
                                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(Perception, SearchFailsWhenEverySourceFails) {
    web.route("GET", "/html/", Answer::text(503, "busy"));
    EXPECT_EQ(search_failure(Json{{"query", "x y"}}), "search found nothing for 'x y' \u2014 every source failed");
    EXPECT_EQ(search_failure(Json{{"query", "x y"}, {"sources", {"bing", "google"}}}),
              "search found nothing for 'x y' \u2014 every source failed");
    EXPECT_FALSE(fs::exists(result_file("x y")));
    EXPECT_EQ(web.requests().size(), 1u);  // names outside the table ask nobody
}

TEST_F(Perception, SearchRefusesBadArguments) {
    EXPECT_EQ(search_failure(Json{{"query", ""}}), "query is required");
    EXPECT_EQ(search_failure(Json{{"query", "x"}, {"sources", "wikipedia"}}),
              "search() argument 'sources' must be list, not str");
    EXPECT_TRUE(web.requests().empty());
}

TEST_F(Perception, SearchOfAUrlReadsThatPageAlone) {
    web.route("GET", "/article", Answer::text(200, "<h2>Title</h2><p>Body</p>", "text/html; charset=utf-8"));
    web.route("GET", "/missing", Answer::text(404, "no"));
    const std::string url = web.url("/article");

    const MessagePtr request = search(Json{{"query", url}, {"question", "summary?"}, {"sources", {"wikipedia"}}});
    expect_request(request, result_file(url).string(), "summary?");
    EXPECT_EQ(slurp(result_file(url)), "## Title\n\nBody");
    ASSERT_EQ(web.requests().size(), 1u);
    EXPECT_EQ(web.requests()[0].path, "/article");
    EXPECT_NE(web.requests()[0].header("User-Agent"), "Mozilla/5.0 (compatible; Orvanta/1.0)");

    EXPECT_EQ(search_failure(Json{{"query", web.url("/missing")}}),
              "fetch failed: " + web.url("/missing") + " returned 404");
}

TEST_F(Perception, TheSameQueryReplacesItsEarlierResult) {
    std::atomic<int> round = 0;  // the double answers on its own thread
    web.route("GET", "/html/", [&round](const testing::RecordedRequest&) {
        return Answer::text(200, "round " + std::to_string(++round));
    });
    search(Json{{"query", "news"}});
    search(Json{{"query", "news"}});
    EXPECT_EQ(slurp(result_file("news")), "# This is the duck_duck_go result\n\nround 2");
    EXPECT_EQ(testing::tree(paths::media(persona->id)).size(), 1u);
}

}  // namespace
}  // namespace orvanta::abilities
