#include "platform/http_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/file_text.hpp"
#include "support/http_double.hpp"
#include "support/run_coro.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta::http_tools {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using ::testing::HasSubstr;
using testing::HttpDouble;
using testing::RecordedRequest;
using ::testing::StartsWith;

// Every name below `directory`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        names.push_back(entry.path().lexically_relative(directory).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------- OAuth 1.0a

// The worked example of RFC 5849, section 3.4.1: the query of the request line and the form body together, "a3"
// given twice.
const ParamList kRfcParams{
    {"b5", "=%3D"},
    {"a3", "a"},
    {"c@", ""},
    {"a2", "r b"},
    {"oauth_consumer_key", "9djdj82h48djs9d2"},
    {"oauth_token", "kkk9d7dh3k39sjv7"},
    {"oauth_signature_method", "HMAC-SHA1"},
    {"oauth_timestamp", "137131201"},
    {"oauth_nonce", "7d8f3e4a"},
    {"c2", ""},
    {"a3", "2 q"},
};

TEST(OAuth1, BaseStringOfTheRfcExampleMatchesByteForByte) {
    EXPECT_EQ(oauth1_base_string("post", "http://EXAMPLE.COM:80/request", kRfcParams),
              "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%3D%253D%25253D%26c%25"
              "40%3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_method%"
              "3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkk9d7dh3k39sjv7");
}

TEST(OAuth1, SignaturesMatchKnownVectors) {
    // The RFC example under its client and token secrets (section 1.2); the value was computed independently with
    // `openssl dgst -sha1 -hmac` over the base string above.
    EXPECT_EQ(oauth1_sign("POST", "http://example.com/request", kRfcParams, "j49sk3j29djd", "dh893hdasih9"),
              "r6/TJjbCOr97/+UU0NsvSne7s5g=");
    // The widely published status-update example: a "+", "," and "!" in a value, https and a path of several parts.
    const ParamList params{
        {"status", "Hello Ladies + Gentlemen, a signed OAuth request!"},
        {"include_entities", "true"},
        {"oauth_consumer_key", "xvz1evFS4wEEPTGEFPHBog"},
        {"oauth_nonce", "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "1318622958"},
        {"oauth_token", "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb"},
        {"oauth_version", "1.0"},
    };
    EXPECT_EQ(oauth1_sign("POST", "https://api.twitter.com/1.1/statuses/update.json", params,
                          "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw", "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"),
              "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");
}

// The name="value" pairs of an Authorization header, in order, values percent-decoded.
std::vector<std::pair<std::string, std::string>> oauth_fields(const std::string& header) {
    EXPECT_THAT(header, StartsWith("OAuth "));
    std::vector<std::pair<std::string, std::string>> fields;
    std::string_view rest = std::string_view(header).substr(6);
    while (!rest.empty()) {
        const std::size_t equals = rest.find("=\"");
        const std::size_t close = rest.find('"', equals + 2);
        std::string value(rest.substr(equals + 2, close - equals - 2));
        std::string decoded;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '%') {
                decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += value[i];
            }
        }
        fields.emplace_back(std::string(rest.substr(0, equals)), decoded);
        rest = rest.substr(std::min(rest.size(), close + 3));  // past '", '
    }
    return fields;
}

const Json kCredentials{
    {"consumer_key", "ck"}, {"consumer_secret", "cs&/"}, {"access_token", "at"}, {"access_token_secret", "ts"}};

TEST(OAuth1, SignedRequestsListTheSevenParametersAndSignTheQueryToo) {
    const Json headers = sign_request("get", "https://api.example.com/1/items?q=a%20b&page=1&q=last#top", kCredentials);
    ASSERT_EQ(headers.size(), 1u);
    const auto fields = oauth_fields(headers.at("Authorization").get<std::string>());
    std::vector<std::string> names;
    std::map<std::string, std::string> by_name;
    for (const auto& [name, value] : fields) {
        names.push_back(name);
        by_name[name] = value;
    }
    EXPECT_THAT(names,
                ::testing::ElementsAre("oauth_consumer_key", "oauth_nonce", "oauth_signature", "oauth_signature_method",
                                       "oauth_timestamp", "oauth_token", "oauth_version"));
    EXPECT_EQ(by_name["oauth_consumer_key"], "ck");
    EXPECT_THAT(by_name["oauth_nonce"], ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(by_name["oauth_token"], "at");
    EXPECT_EQ(by_name["oauth_version"], "1.0");

    // Recomputed from the parts: the query's parameters (a repeated name keeps its last value) are signed too.
    ParamList signed_params{{"q", "last"}, {"page", "1"}};
    for (const auto& [name, value] : by_name) {
        if (name != "oauth_signature") {
            signed_params.emplace_back(name, value);
        }
    }
    EXPECT_EQ(by_name["oauth_signature"],
              oauth1_sign("GET", "https://api.example.com/1/items", signed_params, "cs&/", "ts"));

    const Json again = sign_request("GET", "https://api.example.com/1/items", kCredentials);
    EXPECT_NE(oauth_fields(again.at("Authorization").get<std::string>())[1].second, by_name["oauth_nonce"]);
}

TEST(OAuth1, AnUnknownSchemeIsRefused) {
    EXPECT_THROW(
        {
            try {
                sign_request("GET", "https://example.com/", kCredentials, "oauth2");
            } catch (const ToolError& e) {
                EXPECT_STREQ(e.what(), "unknown signing scheme: oauth2");
                throw;
            }
        },
        ToolError);
}

// ---------------------------------------------------------------- URLs and names

struct UrlCase {
    std::string name;
    std::string url;
    Json params;
    std::string expected;
};

void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.name; }

class AppendParams : public ::testing::TestWithParam<UrlCase> {};

TEST_P(AppendParams, EncodesEveryPairOnce) {
    EXPECT_EQ(append_encoded_params(GetParam().url, GetParam().params), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendParams,
    ::testing::Values(
        UrlCase{"no_params", "https://h/p?x=1", nullptr, "https://h/p?x=1"},
        UrlCase{"empty_map", "https://h/p", Json::object(), "https://h/p"},
        UrlCase{"after_an_existing_query", "https://h/p?a=1", Json{{"q", "a b&c"}}, "https://h/p?a=1&q=a%20b%26c"},
        UrlCase{"kinds_as_text", "https://h/p", Json{{"on", true}, {"off", false}, {"n", 5}, {"x", 2.5}},
                "https://h/p?on=True&off=False&n=5&x=2.5"},
        UrlCase{"unicode_and_reserved", "https://h/p", Json{{"k/é", "~._-!*"}}, "https://h/p?k%2F%C3%A9=~._-%21%2A"},
        UrlCase{"list_as_json", "https://h/p", Json{{"ids", Json::array({1, 2})}}, "https://h/p?ids=%5B1%2C%202%5D"}),
    [](const auto& info) { return info.param.name; });

struct WebUrlCase {
    std::string name;
    std::string url;
    std::string expected;  // empty: refused
};

void PrintTo(const WebUrlCase& c, std::ostream* out) { *out << c.name; }

class WebUrl : public ::testing::TestWithParam<WebUrlCase> {};

TEST_P(WebUrl, KeepsToTheWebAndEncodesWhatCannotBeSent) {
    const WebUrlCase& c = GetParam();
    if (c.expected.empty()) {
        EXPECT_THROW(web_url(c.url), ToolError);
    } else {
        EXPECT_EQ(web_url(c.url), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebUrl,
    ::testing::Values(WebUrlCase{"plain", "https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
                      WebUrlCase{"upper_case_scheme", "HTTP://example.com/", "HTTP://example.com/"},
                      WebUrlCase{"spaces", " http://h/a b?q=c d ", "http://h/a%20b?q=c%20d"},
                      WebUrlCase{"non_ascii_path", "http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
                      WebUrlCase{"escapes_kept_stray_percent_encoded", "http://h/a%2Fb%zz", "http://h/a%2Fb%25zz"},
                      WebUrlCase{"unsafe_characters", "http://h/<a>|{b}", "http://h/%3Ca%3E%7C%7Bb%7D"},
                      WebUrlCase{"file_scheme", "file:///etc/passwd", ""}, WebUrlCase{"ftp_scheme", "ftp://h/x", ""},
                      WebUrlCase{"no_scheme", "example.com/page", ""}, WebUrlCase{"no_host", "http:///path", ""}),
    [](const auto& info) { return info.param.name; });

TEST(WebUrl, RefusalsSayWhichUrlsAreAllowed) {
    try {
        web_url("file:///etc/passwd");
        FAIL() << "file URL accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "file:// URLs are not allowed: only http:// and https:// URLs can be used");
    }
}

struct NameCase {
    std::string name;
    std::string url;
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class FileNameFromUrl : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameFromUrl, StaysASingleSafeName) { EXPECT_EQ(file_name_from_url(GetParam().url), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FileNameFromUrl,
    ::testing::Values(NameCase{"last_segment", "https://h/files/report.pdf?x=1#y", "report.pdf"},
                      NameCase{"encoded_traversal", "https://h/a/..%2F..%2Fetc%2Fpasswd", "_.._etc_passwd"},
                      NameCase{"dot_dot_segment", "https://h/a/..", "download"},
                      NameCase{"hidden_name", "https://h/.bashrc", "bashrc"},
                      NameCase{"no_path", "https://h", "download"}, NameCase{"trailing_slash", "https://h/dir/", "dir"},
                      NameCase{"spaces_and_unicode", "https://h/my%20caf%C3%A9.txt", "my_caf__.txt"},
                      NameCase{"backslash", "https://h/a%5C..%5Cx", "a_.._x"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- the tools against a double

class HttpTools : public ::testing::Test {
protected:
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return orvanta::testing::run_coro(io, std::move(task));
    }

    // The message of the failure `task` ends with.
    template <typename T>
    std::string failure(boost::asio::awaitable<T> task) {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << "no failure";
        return "";
    }

    boost::asio::io_context io;
    HttpDouble server;
    orvanta::testing::ScratchDir dir;
};

TEST_F(HttpTools, RequestSendsParamsJsonAndHeadersAndAnswersAnyStatus) {
    server.route("POST", "/api", Answer::json(404, R"({"error":"none"})").header("X-Tag", "a").header("X-Tag", "b"));
    const Json answer = run(request("post", server.url("/api"), Json{{"q", "a b"}}, Json{{"name", "Zoë"}},
                                    Json{{"Authorization", "Bearer t"}}));
    EXPECT_EQ(answer["status"], 404);
    EXPECT_EQ(answer["body"], R"({"error":"none"})");
    EXPECT_EQ(answer["headers"]["x-tag"], "a, b");

    const RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api?q=a%20b");
    EXPECT_EQ(sent.body, R"({"name": "Zo\u00eb"})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer t");
}

TEST_F(HttpTools, RequestWithAnEmptyBodySendsNoBodyAndNoContentType) {
    server.route("PUT", "/api", Answer::text(200, "ok"));
    run(request("PUT", server.url("/api"), nullptr, Json::object()));
    const RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
}

TEST_F(HttpTools, RequestKeepsAContentTypeGivenUnderItsExactName) {
    server.route("POST", "/api", Answer::text(200, "ok"));
    run(request("POST", server.url("/api"), nullptr, Json{{"a", 1}}, Json{{"Content-Type", "application/x-custom"}}));
    EXPECT_EQ(server.requests().at(0).header("Content-Type"), "application/x-custom");
}

TEST_F(HttpTools, RequestDoesNotFollowRedirectsAndDecodesTheDeclaredCharset) {
    server.route("GET", "/moved", Answer::redirect(302, "/elsewhere"));
    server.route("GET", "/latin", Answer::text(200, "caf\xe9", "text/plain; charset=ISO-8859-1"));
    server.route("GET", "/broken", Answer::text(200, "a\xff", "text/plain"));
    EXPECT_EQ(run(request("GET", server.url("/moved")))["status"], 302);
    EXPECT_EQ(run(request("GET", server.url("/latin")))["body"], "caf\xc3\xa9");
    EXPECT_EQ(run(request("GET", server.url("/broken")))["body"], "a\xef\xbf\xbd");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpTools, ABodyPastTheLimitIsRefusedWithAClearMessage) {
    server.route("GET", "/big", Answer::text(200, std::string(5000, 'x')));
    server.route("GET", "/stream", Answer::stream(200, "text/plain").chunk(std::string(1000, 'y')).repeat(10));
    const Limits small{.response_bytes = 4096, .download_bytes = 4096};
    EXPECT_THAT(failure(request("GET", server.url("/big"), nullptr, nullptr, nullptr, small)),
                HasSubstr("is larger than 4.0 KB"));
    // No Content-Length to go by: the limit holds while reading.
    EXPECT_THAT(failure(fetch(server.url("/stream"), (dir.path() / "s.md").string(), nullptr, small)),
                HasSubstr("is larger than 4.0 KB"));
    EXPECT_FALSE(fs::exists(dir.path() / "s.md"));
}

TEST_F(HttpTools, DownloadFollowsRedirectsAndSavesTheBytes) {
    server.route("GET", "/a", Answer::redirect(301, "/b"));
    server.route("GET", "/b", Answer::redirect(302, "/file.bin"));
    const std::string bytes("\x00\x01\xff binary", 10);
    server.route("GET", "/file.bin", Answer::text(200, bytes, "application/octet-stream"));
    const std::string target = (dir.path() / "new" / "deep" / "f.bin").string();
    const Json record = run(download(server.url("/a"), target));
    EXPECT_EQ(record,
              (Json{{"status", 200}, {"path", target}, {"size", 10}, {"content_type", "application/octet-stream"}}));
    EXPECT_EQ(testing::slurp(target), bytes);
}

TEST_F(HttpTools, DownloadIntoADirectoryNamesTheFileFromTheUrlOnly) {
    server.route("GET", "/docs/..%2Fescape.txt",
                 Answer::text(200, "x").header("Content-Disposition", "attachment; filename=\"../../evil.sh\""));
    const Json record = run(download(server.url("/docs/..%2Fescape.txt"), dir.path().string()));
    EXPECT_EQ(record["path"], (dir.path() / "_escape.txt").string());
    EXPECT_EQ(testing::slurp(dir.path() / "_escape.txt"), "x");
    // Nothing lands outside the directory, whatever the URL or the Content-Disposition say.
    EXPECT_THAT(tree(dir.path()), ::testing::ElementsAre("_escape.txt"));
}

TEST_F(HttpTools, DownloadFailuresLeaveNothingBehind) {
    server.route("GET", "/missing", Answer::text(404, "no"));
    server.route("GET", "/huge",
                 Answer::stream(200, "application/octet-stream").chunk(std::string(1024, 'z')).repeat(8));
    server.route("GET", "/to-file", Answer::redirect(302, "file:///etc/hostname"));
    const std::string target = (dir.path() / "out.bin").string();
    const Limits small{.response_bytes = 4096, .download_bytes = 4096};

    EXPECT_EQ(failure(download(server.url("/missing"), target)),
              "download failed: " + server.url("/missing") + " returned 404");
    EXPECT_THAT(failure(download(server.url("/huge"), target, nullptr, small)), HasSubstr("is larger than 4.0 KB"));
    EXPECT_EQ(failure(download(server.url("/to-file"), target)),
              server.url("/to-file") +
                  " redirected to a URL that is not http or https; only http:// and https:// URLs are followed");
    // With a private header the redirect is followed hop by hop: refused all the same.
    EXPECT_THAT(failure(fetch(server.url("/to-file"), target, Json{{"Authorization", "x"}})),
                HasSubstr("only http:// and https://"));
    EXPECT_THAT(failure(download("file:///etc/hostname", target)), HasSubstr("only http:// and https://"));
    EXPECT_THAT(tree(dir.path()), ::testing::IsEmpty());
}

TEST_F(HttpTools, ADownloadThatCannotBeWrittenLeavesNothingBehind) {
    server.route("GET", "/big.bin", Answer::text(200, std::string(64 * 1024, 'b'), "application/octet-stream"));
    const std::string target = (dir.path() / "big.bin").string();
    std::string message;
    {
        // Every write past 4 KB fails with EFBIG, as on a full disk.
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{4096, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
        message = failure(download(server.url("/big.bin"), target));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(message, "writing the download to " + target + " failed (is the disk full?)");
    EXPECT_THAT(tree(dir.path()), ::testing::IsEmpty());
}

TEST_F(HttpTools, HeadersDoNotFollowARedirectToAnotherOrigin) {
    HttpDouble other;
    other.route("GET", "/landing", Answer::text(200, "there"));
    server.route("GET", "/away", Answer::redirect(302, other.url("/landing")));
    server.route("GET", "/home", Answer::redirect(302, "/landing"));
    server.route("GET", "/landing", Answer::text(200, "here"));
    const Json secret{{"Authorization", "Bearer persona-secret"}, {"User-Agent", "Orvanta-test"}};

    run(download(server.url("/away"), (dir.path() / "a").string(), secret));
    const RecordedRequest abroad = other.requests().at(0);
    EXPECT_EQ(abroad.header("Authorization"), std::nullopt);
    EXPECT_EQ(abroad.header("User-Agent"), "Orvanta-test");

    run(fetch(server.url("/home"), (dir.path() / "b.md").string(), secret));
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer persona-secret");
}

TEST_F(HttpTools, FetchSavesHtmlAsMarkdownAndOtherTextUnchanged) {
    server.route("GET", "/page",
                 Answer::text(200,
                              "<html><head><title>t</title><script>x()</script></head><body><h1>Caf\xc3\xa9</h1>"
                              "<p>One <b>two</b><p>unclosed <a href='/x'>link</a></body>",
                              "text/html; charset=utf-8"));
    server.route("GET", "/plain", Answer::text(200, "# not <b>html</b>\n", "text/plain"));
    const std::string page = (dir.path() / "page.md").string();
    const Json record = run(fetch(server.url("/page"), page));
    const std::string markdown = testing::slurp(page);
    EXPECT_EQ(markdown, "# Caf\xc3\xa9\n\nOne **two**\n\nunclosed [link](/x)");
    EXPECT_EQ(record["size"], markdown.size() - 1);  // characters, not bytes
    EXPECT_EQ(record["content_type"], "text/html; charset=utf-8");

    const std::string plain = (dir.path() / "plain.md").string();
    run(fetch(server.url("/plain"), plain));
    EXPECT_EQ(testing::slurp(plain), "# not <b>html</b>\n");
}

// A page whose Content-Type names no charset is read in the one its <meta> declares; the header wins when both do.
TEST_F(HttpTools, FetchReadsAPageInTheCharsetItDeclares) {
    const std::string latin = "<p>caf\xe9 \x93quoted\x94</p>";
    server.route("GET", "/meta", Answer::text(200, "<head><META Charset='windows-1252'></head>" + latin, "text/html"));
    server.route("GET", "/equiv",
                 Answer::text(200,
                              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">"
                              "<p>caf\xe9</p>",
                              "text/html"));
    server.route("GET", "/header",
                 Answer::text(200, "<meta charset=\"iso-8859-1\"><p>caf\xc3\xa9</p>", "text/html; charset=utf-8"));
    server.route("GET", "/utf16", Answer::text(200, "<meta charset=\"utf-16le\"><p>caf\xc3\xa9</p>", "text/html"));
    server.route("GET", "/unknown", Answer::text(200, "<meta charset=\"klingon\"><p>caf\xe9</p>", "text/html"));
    const std::string out = (dir.path() / "page.md").string();
    const auto fetched = [&](const char* path) {
        run(fetch(server.url(path), out));
        return testing::slurp(out);
    };
    EXPECT_EQ(fetched("/meta"), "caf\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d");
    EXPECT_EQ(fetched("/equiv"), "caf\xc3\xa9");
    EXPECT_EQ(fetched("/header"), "caf\xc3\xa9");
    EXPECT_EQ(fetched("/utf16"), "caf\xc3\xa9");
    EXPECT_EQ(fetched("/unknown"), "caf\xef\xbf\xbd");
}

TEST_F(HttpTools, FetchRefusesARelativeDestinationBeforeSendingAndFailsOnErrorStatus) {
    server.route("GET", "/down", Answer::text(500, "oops"));
    EXPECT_EQ(failure(fetch(server.url("/down"), "page.md")), "path must be absolute, got 'page.md'");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(failure(fetch(server.url("/down"), (dir.path() / "p.md").string())),
              "fetch failed: " + server.url("/down") + " returned 500");
}

TEST_F(HttpTools, FetchHandlesUrlsWithSpacesAndNonAscii) {
    server.route("GET", "/caf%C3%A9 menu", Answer::text(200, "never"));
    server.route("GET", "/caf%C3%A9%20menu", Answer::text(200, "menu"));
    const std::string out = (dir.path() / "m.md").string();
    run(fetch(server.url("/caf\xc3\xa9 menu?day=mon tue"), out));
    EXPECT_EQ(server.requests().at(0).target, "/caf%C3%A9%20menu?day=mon%20tue");
    EXPECT_EQ(testing::slurp(out), "menu");
}

TEST_F(HttpTools, UploadSendsFilesAndFieldsAsMultipart) {
    server.route("POST", "/up", Answer::json(201, R"({"ok":true})"));
    testing::spit(dir.path() / "a.txt", "alpha");
    const Json answer = run(upload(server.url("/up"), Json{{"doc", (dir.path() / "a.txt").string()}},
                                   Json{{"title", "Notes"}, {"n", 3}}, Json{{"X-Key", "k"}}));
    EXPECT_EQ(answer["status"], 201);
    const RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.header("X-Key"), "k");
    const auto parts = testing::form_parts(sent);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "doc");
    EXPECT_EQ(parts[0].filename, "a.txt");
    EXPECT_EQ(parts[0].data, "alpha");
    EXPECT_EQ(parts[1].name, "title");
    EXPECT_EQ(parts[1].data, "Notes");
    EXPECT_EQ(parts[2].data, "3");
}

TEST_F(HttpTools, UploadOfAMissingFileFailsBeforeSending) {
    const std::string missing = (dir.path() / "none.txt").string();
    EXPECT_EQ(failure(upload(server.url("/up"), Json{{"doc", missing}})),
              "cannot read the file '" + missing + "' for the form field 'doc'");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTools, SignedRequestSendsExactlyTheSignedUrl) {
    server.route("GET", "/1/search", Answer::json(200, "[]"));
    const Json answer =
        run(oauth1_request("get", server.url("/1/search"), Json{{"q", "café & co"}}, nullptr, kCredentials));
    EXPECT_EQ(answer["status"], 200);
    const RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.target, "/1/search?q=caf%C3%A9%20%26%20co");
    const auto fields = oauth_fields(*sent.header("Authorization"));
    ParamList params{{"q", "caf\xc3\xa9 & co"}};
    std::string signature;
    for (const auto& [name, value] : fields) {
        if (name == "oauth_signature") {
            signature = value;
        } else {
            params.emplace_back(name, value);
        }
    }
    EXPECT_EQ(signature, oauth1_sign("GET", server.url("/1/search"), params, "cs&/", "ts"));
}

TEST_F(HttpTools, NoAnswerIsAFailureWithTheClientsMessage) {
    const unsigned short closed = [] {
        HttpDouble gone;
        return gone.port();
    }();
    EXPECT_THAT(failure(request("GET", "http://127.0.0.1:" + std::to_string(closed) + "/")),
                ::testing::Not(::testing::IsEmpty()));
}

}  // namespace
}  // namespace orvanta::http_tools
