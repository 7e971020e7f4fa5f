#include "runtime/logger.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "runtime/records.hpp"

namespace orvanta {
namespace {

std::vector<Json> read_lines(const std::filesystem::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(parse_json(line));
    }
    return lines;
}

class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("orvanta-logger-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
    }
    void TearDown() override {
        logger::default_media({});
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
};

TEST_F(Logger, WithoutDefaultMediumLoggingDoesNothing) {
    logger::default_media({});
    EXPECT_NO_THROW(logger::error("nobody listens", {{"x", 1}}));
}

TEST_F(Logger, ExplicitMediaBypassTheDefault) {
    std::vector<std::string> defaults, explicit_titles;
    logger::default_media([&](const logger::LogMessage& m) { defaults.push_back(m.title); });
    const logger::Medium mine = [&](const logger::LogMessage& m) { explicit_titles.push_back(m.title); };
    logger::info("to mine", {}, {mine});
    logger::warning("to default");
    EXPECT_EQ(defaults, std::vector<std::string>{"to default"});
    EXPECT_EQ(explicit_titles, std::vector<std::string>{"to mine"});
}

// A daemon started without --debug makes no debug message at all; every other level still goes out.
TEST_F(Logger, DebuggingOffDropsDebugMessagesOnly) {
    std::vector<std::string> titles;
    logger::default_media([&](const logger::LogMessage& m) { titles.push_back(m.title); });
    const logger::Medium mine = [&](const logger::LogMessage& m) { titles.push_back("mine: " + m.title); };
    logger::set_debugging(false);
    logger::debug("dropped");
    logger::debug("dropped too", {}, {mine});
    logger::info("kept");
    EXPECT_FALSE(logger::debugging());
    logger::set_debugging(true);
    logger::debug("kept again");
    EXPECT_EQ(titles, (std::vector<std::string>{"kept", "kept again"}));
}

TEST_F(Logger, FileMediumWritesMaskedJsonLinesAndCreatesTheDirectory) {
    const auto file = dir / "nested" / "app.log";
    const logger::Medium medium = logger::file_media(file);
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
    for (const auto& made : {dir, file.parent_path()}) {
        EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all) << made;
    }
    auto persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m", .api_key = "sk-1"}});
    persona->channels = std::vector<Channel>{Channel{.type = "telegram", .credentials = {{"token", "bot"}}}};
    logger::warning("Run fault", {{"persona", persona}, {"note", "caf\u00e9"}}, {medium});
    const auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : lines[0].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "level", "title", "context"}));
    EXPECT_EQ(lines[0]["level"], "warning");
    EXPECT_EQ(lines[0]["context"]["persona"]["thinking"]["api_key"], "***");
    EXPECT_EQ(lines[0]["context"]["persona"]["channels"][0]["credentials"], "***");
    EXPECT_EQ(lines[0]["context"]["note"], "caf\u00e9");
    std::ifstream raw(file);
    std::string text((std::istreambuf_iterator<char>(raw)), {});
    EXPECT_EQ(text.find("sk-1"), std::string::npos);
    EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
}

TEST_F(Logger, PathFunctionIsAskedOnEveryWrite) {
    std::string day = "day1";
    const logger::Medium medium =
        logger::file_media(std::function<std::filesystem::path()>([&] { return dir / (day + ".log"); }));
    logger::info("one", {}, {medium});
    day = "day2";
    logger::info("two", {}, {medium});
    EXPECT_EQ(read_lines(dir / "day1.log").size(), 1u);
    EXPECT_EQ(read_lines(dir / "day2.log").at(0)["title"], "two");
}

// Log files stay open between lines; one deleted from under the daemon (a cleared logs folder) is written anew.
TEST_F(Logger, AFileOrFolderRemovedBetweenLinesIsCreatedAgain) {
    const auto file = dir / "logs" / "app.log";
    const logger::Medium medium = logger::file_media(std::function<std::filesystem::path()>([&] { return file; }));
    logger::info("one", {}, {medium});
    std::filesystem::remove(file);
    logger::info("two", {}, {medium});
    ASSERT_EQ(read_lines(file).size(), 1u);
    EXPECT_EQ(read_lines(file)[0]["title"], "two");
    std::filesystem::remove_all(dir);
    logger::info("three", {}, {medium});
    ASSERT_EQ(read_lines(file).size(), 1u);
    EXPECT_EQ(read_lines(file)[0]["title"], "three");
}

TEST_F(Logger, LinesFromManyThreadsNeverInterleave) {
    const auto file = dir / "threads.log";
    const logger::Medium medium = logger::file_media(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                logger::info("line", {{"thread", t}, {"pad", std::string(500, 'x')}}, {medium});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(read_lines(file).size(), 800u);  // every line parses
}

TEST(LevelText, IsLowerCase) {
    EXPECT_EQ(logger::level_text(logger::Level::emergency), "emergency");
    EXPECT_EQ(logger::level_text(logger::Level::debug), "debug");
    EXPECT_LT(logger::Level::warning, logger::Level::info);
}

}  // namespace
}  // namespace orvanta
