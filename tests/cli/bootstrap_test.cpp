#include "cli/bootstrap.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

#include "runtime/records.hpp"
#include "support/run_coro.hpp"

namespace orvanta::cli {
namespace {

class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("orvanta-bootstrap-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        files.application = [this] { return dir / "app.log"; };
        files.signals = [this] { return dir / "signals.log"; };
        files.persona = [this](std::string_view id) { return dir / ("persona-" + std::string(id) + ".log"); };
        persona = std::make_shared<Persona>(Persona{.id = "p1", .name = "Ada", .thinking = Model{.name = "m", .api_key = "sk-9"}});
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Logs one message of each level and sends one signal of each kind through a fresh bootstrap.
    void exercise(const Config& config) {
        const logger::Medium medium = console_and_file_medium(config, files, console());
        for (const auto level : {logger::Level::error, logger::Level::info, logger::Level::debug}) {
            logger::log(logger::make_message(level, "message", {{"persona", persona}}), {medium});
        }
        bus::clear();
        bus::subscribe(signal_logger(config, files, console()));
        asio::io_context io;
        testing::run_coro(io, bus::send({make_signal(Kind::Plan, "plan", {{"persona", persona}}),
                                         make_signal(Kind::Tock, "tock"), make_signal(Kind::Message, "message"),
                                         make_signal(Kind::Command, "command")}));
        bus::clear();
    }

    Console console() {
        return [this](const std::string& line) { printed.push_back(line); };
    }

    std::size_t lines_in(const std::filesystem::path& file) const {
        std::ifstream in(file);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            ++count;
        }
        return count;
    }

    std::filesystem::path dir;
    LogFiles files;
    std::shared_ptr<Persona> persona;
    std::vector<std::string> printed;
};

struct VerbosityCase {
    const char* name;
    bool debug;
    int verbosity;
    std::vector<std::string> printed_prefixes;
};

class Verbosity : public Bootstrap, public ::testing::WithParamInterface<VerbosityCase> {};

TEST_P(Verbosity, ConsoleFollowsTheTable) {
    exercise(Config{.debug = GetParam().debug, .verbosity = GetParam().verbosity});
    std::vector<std::string> prefixes;
    for (const auto& line : printed) {
        prefixes.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(prefixes, GetParam().printed_prefixes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Verbosity,
    ::testing::Values(VerbosityCase{"quiet", false, 0, {}},
                      VerbosityCase{"v_plans_and_events", false, 1, {"[Plan]", "[Tock]"}},
                      VerbosityCase{"vv_info_and_all_signals",
                                    false,
                                    2,
                                    {"[error]", "[info]", "[Plan]", "[Tock]", "[Message]", "[Command]"}},
                      VerbosityCase{"vvv_without_debug_same_as_vv",
                                    false,
                                    3,
                                    {"[error]", "[info]", "[Plan]", "[Tock]", "[Message]", "[Command]"}},
                      VerbosityCase{"vvv_with_debug_adds_debug",
                                    true,
                                    3,
                                    {"[error]", "[info]", "[debug]", "[Plan]", "[Tock]", "[Message]", "[Command]"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Bootstrap, WithoutDebugOnlyTheApplicationLogIsWritten) {
    exercise(Config{.debug = false, .verbosity = 0});
    EXPECT_EQ(lines_in(dir / "app.log"), 2u);  // error and info; debug dropped
    EXPECT_FALSE(std::filesystem::exists(dir / "signals.log"));
    EXPECT_FALSE(std::filesystem::exists(dir / "persona-p1.log"));
}

TEST_F(Bootstrap, DebugWritesSignalAndPersonaLogs) {
    exercise(Config{.debug = true, .verbosity = 0});
    EXPECT_EQ(lines_in(dir / "app.log"), 3u);
    EXPECT_EQ(lines_in(dir / "signals.log"), 4u);
    EXPECT_EQ(lines_in(dir / "persona-p1.log"), 4u);  // three messages and the plan signal
    std::ifstream in(dir / "signals.log");
    std::string first;
    std::getline(in, first);
    const Json line = parse_json(first);
    EXPECT_EQ(line["title"], "plan");
    EXPECT_EQ(line["level"], "info");
    EXPECT_EQ(line["context"].begin().key(), "_type");
    EXPECT_EQ(line["context"]["_type"], "Plan");
    EXPECT_EQ(line["context"]["persona"]["thinking"]["api_key"], "***");
}

TEST_F(Bootstrap, ConsoleLinesAreMasked) {
    exercise(Config{.debug = false, .verbosity = 2});
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed[0].rfind("[error] message {\"persona\": {", 0), 0u) << printed[0];
    for (const auto& line : printed) {
        EXPECT_EQ(line.find("sk-9"), std::string::npos) << line;
    }
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 64) {
        GTEST_SKIP() << "hard limit too low to lower the soft one";
    }
    rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raise_descriptor_limit();
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
}

}  // namespace
}  // namespace orvanta::cli
