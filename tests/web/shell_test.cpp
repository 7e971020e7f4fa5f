#include "web/shell.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "runtime/logger.hpp"
#include "support/run_coro.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta::web {
namespace {

namespace fs = std::filesystem;
using testing::run_coro;

constexpr const char* kIndex = "<html><head><title>Orvanta</title></head><body><head></head></body></html>";

class AppShell : public ::testing::Test {
protected:
    void SetUp() override {
        options = ShellOptions{scratch.path() / "assets", scratch.path() / "ui",
                               [] { return std::string("v0.13.7-5-g2ad6dd0"); }};
        fs::create_directories(options.assets_dir);
        fs::create_directories(options.ui_dir / "views");
        std::ofstream(options.ui_dir / "index.html") << kIndex;
        std::ofstream(options.ui_dir / "app.js") << "console.log(1);";
        std::ofstream(options.ui_dir / "views" / "index.html") << "<p>views</p>";
        std::ofstream(options.assets_dir / "orvanta-icon.png") << "png";
        logger::default_media([this](const logger::LogMessage& message) { logged.push_back(message.title); });
    }
    void TearDown() override { logger::default_media({}); }

    Response get(const std::string& target, Headers extra = {}, std::string method = "GET") {
        if (!router) {
            router = make_application(options, [](Router& routes) {
                routes.add("GET", "/api/personas", [](Request) -> asio::awaitable<Response> {
                    co_return Response::json(200, Json{{"personas", Json::array()}});
                });
            });
        }
        Request request;
        request.method = std::move(method);
        request.target = target;
        request.path = split_target(target).first;
        request.headers = {{"Host", "127.0.0.1:5000"}};
        request.headers.insert(request.headers.end(), extra.begin(), extra.end());
        return run_coro(io, router->handle(request));
    }

    testing::ScratchDir scratch;
    ShellOptions options;
    std::shared_ptr<Router> router;
    asio::io_context io;
    std::vector<std::string> logged;
};

TEST_F(AppShell, StaticFilesRevalidateAgainstTheBuildId) {
    const Response first = get("/ui/app.js");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "console.log(1);");
    EXPECT_EQ(first.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(first.header("ETag"), "v0.13.7-5-g2ad6dd0");
    EXPECT_EQ(first.header("Cache-Control"), "no-cache, must-revalidate");

    const Response again = get("/ui/app.js", {{"If-None-Match", "v0.13.7-5-g2ad6dd0"}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("ETag"), "v0.13.7-5-g2ad6dd0");
    EXPECT_EQ(again.header("Cache-Control"), "no-cache, must-revalidate");

    const Response older = get("/assets/orvanta-icon.png", {{"If-None-Match", "v0.13.6"}});
    EXPECT_EQ(older.status, 200);
    EXPECT_EQ(older.body, "png");
    EXPECT_EQ(older.header("ETag"), "v0.13.7-5-g2ad6dd0");
    EXPECT_EQ(older.header("Content-Type"), "image/png");
}

TEST_F(AppShell, DirectoriesServeTheirIndexAndNothingLeavesTheTree) {
    EXPECT_EQ(get("/ui/views/").body, "<p>views</p>");
    EXPECT_EQ(get("/ui/views").body, "<p>views</p>");
    EXPECT_EQ(get("/ui").body, kIndex);  // the raw file: only page routes render it
    EXPECT_EQ(get("/ui/missing.js").status, 404);
    EXPECT_EQ(get("/assets").status, 404);  // no index.html there
    EXPECT_EQ(get("/ui/..%2F..%2Fetc%2Fpasswd").status, 404);
    EXPECT_EQ(get("/ui/%2E%2E/assets/orvanta-icon.png").status, 404);
    EXPECT_EQ(get("/ui/app.js", {}, "POST").status, 405);
}

TEST_F(AppShell, EveryOtherGetIsTheRenderedIndexPage) {
    const std::string rendered =
        "<html><head><title>Orvanta</title><script>window.ORVANTA_BUILD = 'v0.13.7-5-g2ad6dd0';</script></head>"
        "<body><head></head></body></html>";
    for (const std::string target : {"/", "/persona/123/inner", "/apiary"}) {
        const Response page = get(target);
        EXPECT_EQ(page.status, 200) << target;
        EXPECT_EQ(page.body, rendered) << target;
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_FALSE(page.header("ETag")) << target;
    }
    EXPECT_EQ(get("/api/personas").body, R"({"personas": []})");
}

// A client calling a route the server lacks gets JSON it can show, never the page taken for data; a route known under
// another method stays 405.
TEST_F(AppShell, UnknownApiPathsAnswerJson) {
    for (const std::string method : {"GET", "POST", "DELETE"}) {
        const Response missing = get("/api/does-not-exist", {}, method);
        EXPECT_EQ(missing.status, 404) << method;
        EXPECT_EQ(missing.body, R"({"detail": "Not Found"})") << method;
    }
    EXPECT_EQ(get("/api/personas", {}, "POST").status, 405);
}

TEST_F(AppShell, IndexIsReadOnEveryRequestAndItsAbsenceIsTheLastResort500) {
    std::ofstream(options.ui_dir / "index.html") << "<p>no head</p>";
    EXPECT_EQ(get("/x").body, "<p>no head</p>");
    fs::remove(options.ui_dir / "index.html");
    const Response missing = get("/x");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(parse_json(missing.body)["detail"], "Internal Server Error");
    EXPECT_EQ(logged, std::vector<std::string>{"Unhandled exception"});
}

TEST_F(AppShell, MissingStaticDirectoryRefusesToStart) {
    fs::remove_all(options.assets_dir);
    EXPECT_THROW(make_application(options, {}), std::runtime_error);
}

TEST(IndexRendering, ExactScriptAndEscaping) {
    EXPECT_EQ(render_index("<head></head>", "dev"), "<head><script>window.ORVANTA_BUILD = 'dev';</script></head>");
    EXPECT_EQ(render_index("<head></head>", "a'b</script>"),
              "<head><script>window.ORVANTA_BUILD = 'a\\'b\\x3c/script>';</script></head>");
}

}  // namespace
}  // namespace orvanta::web
