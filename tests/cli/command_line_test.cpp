#include "cli/command_line.hpp"

#include <gtest/gtest.h>

namespace orvanta::cli {
namespace {

Arguments parse_ok(std::vector<std::string> args, bool bundle = false) {
    auto parsed = parse_command_line(std::move(args), Settings{}, bundle);
    if (auto* exit = std::get_if<Exit>(&parsed)) {
        ADD_FAILURE() << "exit " << exit->status << ": " << exit->text;
        return {};
    }
    return std::get<Arguments>(parsed);
}

Exit parse_exit(std::vector<std::string> args, bool bundle = false, Settings settings = {}) {
    auto parsed = parse_command_line(std::move(args), settings, bundle);
    if (!std::holds_alternative<Exit>(parsed)) {
        ADD_FAILURE() << "parsed without exit";
        return {};
    }
    return std::get<Exit>(parsed);
}

TEST(CommandLine, GlobalOptionsBeforeTheCommand) {
    const Arguments args = parse_ok({"--debug", "-vv", "--port", "6000", "--host", "0.0.0.0", "daemon"});
    EXPECT_TRUE(args.debug);
    EXPECT_EQ(args.verbose, 2);
    EXPECT_EQ(args.port, 6000);
    EXPECT_EQ(args.host, "0.0.0.0");
    EXPECT_EQ(args.command, "daemon");
    EXPECT_EQ(parse_ok({"-v", "-v", "-v", "launch"}).verbose, 3);
}

TEST(CommandLine, DefaultsComeFromSettings) {
    Settings settings;
    settings.web_port = 7100;
    settings.web_host = "localhost";
    const auto parsed = parse_command_line({"daemon"}, settings, false);
    const Arguments& args = std::get<Arguments>(parsed);
    EXPECT_EQ(args.port, 7100);
    EXPECT_EQ(args.host, "localhost");
    const std::string help = parse_exit({"--help"}, false, settings).text;
    EXPECT_NE(help.find("Web server port (default: 7100)"), std::string::npos) << help;
    EXPECT_NE(help.find("Web server host (default: localhost)"), std::string::npos) << help;
}

TEST(CommandLine, ServiceOptionsAreTheirOwn) {
    const Arguments args = parse_ok({"service", "start", "--debug", "-vv"});
    EXPECT_EQ(args.command, "service");
    EXPECT_EQ(args.action, "start");
    EXPECT_TRUE(args.svc_debug);
    EXPECT_EQ(args.svc_verbose, 2);
    EXPECT_FALSE(args.debug);
    EXPECT_EQ(args.verbose, 0);
    EXPECT_EQ(parse_ok({"service", "restart", "-v"}).svc_verbose, 1);
}

TEST(CommandLine, EnvActions) {
    const Arguments check = parse_ok({"env", "check", "--model", "llama3"});
    EXPECT_EQ(check.action, "check");
    EXPECT_EQ(check.model, "llama3");
    const Arguments prepare = parse_ok({"env", "prepare"});
    EXPECT_EQ(prepare.action, "prepare");
    EXPECT_EQ(prepare.model, "");
    EXPECT_EQ(parse_ok({"env"}).action, "");
}

struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* usage;
};

class MalformedCommandLine : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedCommandLine, ExitsTwoWithUsage) {
    const Exit exit = parse_exit(GetParam().args);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.text.rfind(GetParam().usage, 0), 0u) << exit.text;
    EXPECT_NE(exit.text.find("orvanta: error: "), std::string::npos) << exit.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedCommandLine,
    ::testing::Values(BadCase{"unknown_option", {"--bogus", "daemon"}, "usage: orvanta [-h]"},
                      BadCase{"missing_value", {"--port"}, "usage: orvanta [-h]"},
                      BadCase{"not_a_number", {"--port", "http", "daemon"}, "usage: orvanta [-h]"},
                      BadCase{"unknown_command", {"dance"}, "usage: orvanta [-h]"},
                      BadCase{"check_without_model", {"env", "check"}, "usage: orvanta env check"},
                      BadCase{"unknown_action", {"service", "fly"}, "usage: orvanta service"},
                      BadCase{"option_of_other_action", {"service", "stop", "--debug"}, "usage: orvanta service"}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLine, NoCommandPrintsHelp) {
    const Exit exit = parse_exit({});
    EXPECT_EQ(exit.status, 0);
    for (const char* text : {"Orvanta AI persona manager", "COMMAND", "Enable debug logging and signal file output",
                             "Increase verbosity (repeatable)",
                             "Start the daemon and open the dashboard in the default browser",
                             "Run the daemon process (used by OS service manager or for development)",
                             "Manage the Orvanta background service",
                             "Remove the Orvanta service and source code (preserves persona data)",
                             "Check and prepare the environment"}) {
        EXPECT_NE(exit.text.find(text), std::string::npos) << text;
    }
}

TEST(CommandLine, ActionHelpTexts) {
    const std::string service = parse_exit({"service", "--help"}).text;
    for (const char* text : {"ACTION", "Register and start the service", "Stop the service", "Restart the service",
                             "Show service status", "Follow service logs"}) {
        EXPECT_NE(service.find(text), std::string::npos) << text;
    }
    const std::string start = parse_exit({"service", "start", "--help"}).text;
    EXPECT_NE(start.find("Run the background service with debug logging"), std::string::npos);
    EXPECT_NE(start.find("Verbosity for the background service (repeatable)"), std::string::npos);
    const std::string env = parse_exit({"env", "--help"}).text;
    EXPECT_NE(env.find("Check if a model is available and running"), std::string::npos);
    EXPECT_NE(env.find("Pull a model (Ollama for local models, or use a cloud provider)"), std::string::npos);
    EXPECT_NE(parse_exit({"env", "prepare", "-h"}).text.find("Model to pull (uses Ollama default if omitted)"),
              std::string::npos);
}

TEST(CommandLine, LaunchFromBundleOnlyWithoutArguments) {
    EXPECT_EQ(parse_ok({}, true).command, "launch");
    EXPECT_EQ(parse_ok({"daemon"}, true).command, "daemon");
    EXPECT_EQ(parse_exit({}, false).status, 0);
}

}  // namespace
}  // namespace orvanta::cli
