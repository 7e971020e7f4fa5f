#include "cli/command_line.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "cli/environment.hpp"

namespace orvanta::cli {
namespace {

constexpr const char* kUsage = "usage: orvanta [-h] [--debug] [-v] [--port PORT] [--host HOST] COMMAND ...";

// The parser tree, bound to `args`. Built afresh for every parse.
struct Parser {
    CLI::App app{"Orvanta AI persona manager", "orvanta"};
    CLI::App* service = nullptr;
    CLI::App* env = nullptr;
    CLI::App* env_check = nullptr;
    CLI::App* env_prepare = nullptr;

    Parser(Arguments& args, const Settings& settings) {
        named_placeholders(app, "COMMAND");
        app.add_flag("--debug", args.debug, "Enable debug logging and signal file output");
        app.add_flag("-v,--verbose", args.verbose, "Increase verbosity (repeatable)");
        args.port = settings.web_port;
        args.host = settings.web_host;
        app.add_option("--port", args.port, fmt::format("Web server port (default: {})", settings.web_port))
            ->option_text("PORT");
        app.add_option("--host", args.host, fmt::format("Web server host (default: {})", settings.web_host))
            ->option_text("HOST");
        app.require_subcommand(0, 1);

        app.add_subcommand("launch", "Start the daemon and open the dashboard in the default browser");
        app.add_subcommand("daemon", "Run the daemon process (used by OS service manager or for development)");

        service = app.add_subcommand("service", "Manage the Orvanta background service");
        named_placeholders(*service, "ACTION");
        service->require_subcommand(0, 1);
        for (const char* name : {"start", "restart"}) {
            CLI::App* action = service->add_subcommand(
                name, std::string(name) == "start" ? "Register and start the service" : "Restart the service");
            action->add_flag("--debug", args.svc_debug, "Run the background service with debug logging");
            action->add_flag("-v,--verbose", args.svc_verbose, "Verbosity for the background service (repeatable)");
        }
        service->add_subcommand("stop", "Stop the service");
        service->add_subcommand("status", "Show service status");
        service->add_subcommand("logs", "Follow service logs");

        app.add_subcommand("uninstall", "Remove the Orvanta service and source code (preserves persona data)");

        env = app.add_subcommand("env", "Check and prepare the environment");
        named_placeholders(*env, "ACTION");
        env->require_subcommand(0, 1);
        env_check = env->add_subcommand("check", "Check if a model is available and running");
        env_check->add_option("--model", args.model, "Model name to check")->required()->option_text("NAME");
        env_prepare = env->add_subcommand("prepare", "Pull a model (Ollama for local models, or use a cloud provider)");
        env_prepare->add_option("--model", args.model, "Model to pull (uses Ollama default if omitted)")
            ->option_text("NAME");
    }

    static void named_placeholders(CLI::App& app, const char* placeholder) {
        auto formatter = std::make_shared<CLI::Formatter>();
        formatter->label("SUBCOMMAND", placeholder);
        formatter->label("SUBCOMMANDS", std::string(placeholder) + "S");
        formatter->label("Subcommands", std::string(placeholder) == "COMMAND" ? "Commands" : "Actions");
        app.formatter(formatter);
    }

    // The usage line of the deepest command the parser got into.
    std::string usage() const {
        if (env_check->parsed()) {
            return "usage: orvanta env check [-h] --model NAME";
        }
        if (env_prepare->parsed()) {
            return "usage: orvanta env prepare [-h] [--model NAME]";
        }
        if (env->parsed()) {
            return "usage: orvanta env [-h] ACTION ...";
        }
        if (service->parsed()) {
            return "usage: orvanta service [-h] ACTION ...";
        }
        return kUsage;
    }
};

}  // namespace

std::variant<Arguments, Exit> parse_command_line(std::vector<std::string> args, const Settings& settings,
                                                 bool launch_from_bundle) {
    if (args.empty() && launch_from_bundle) {
        args.emplace_back("launch");
    }
    Arguments parsed;
    Parser parser(parsed, settings);
    // CLI11 parses a reversed vector of arguments.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        parser.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        const CLI::App* deepest = &parser.app;
        while (!deepest->get_subcommands().empty()) {
            deepest = deepest->get_subcommands().front();
        }
        return Exit{0, deepest->help()};
    } catch (const CLI::ParseError& e) {
        return Exit{2, fmt::format("{}\norvanta: error: {}\n", parser.usage(), e.what())};
    }
    if (parser.app.get_subcommands().empty()) {
        return Exit{0, parser.app.help()};
    }
    const CLI::App* command = parser.app.get_subcommands().front();
    parsed.command = command->get_name();
    if (!command->get_subcommands().empty()) {
        parsed.action = command->get_subcommands().front()->get_name();
    }
    return parsed;
}

std::string help_text(const Settings& settings) {
    Arguments ignored;
    Parser parser(ignored, settings);
    return parser.app.help();
}

std::variant<Arguments, int> read_command_line(int argc, char** argv) {
    prepare_environment();
    const Settings* loaded = nullptr;
    try {
        loaded = &settings();
    } catch (const SettingsError& e) {
        std::fprintf(stderr, "orvanta: %s\n", e.what());
        return 1;
    }
    const char* bundle = std::getenv("ORVANTA_LAUNCH_FROM_BUNDLE");
    auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), *loaded,
                                     bundle != nullptr && std::string(bundle) == "1");
    if (const auto* exit = std::get_if<Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
        return exit->status;
    }
    return std::get<Arguments>(std::move(parsed));
}

int run_main(int argc, char** argv, const std::function<int(const Arguments&)>& command) {
    try {
        const std::variant<Arguments, int> read = read_command_line(argc, argv);
        if (const int* status = std::get_if<int>(&read)) {
            return *status;
        }
        return command(std::get<Arguments>(read));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvanta: %s\n", e.what());
        return 1;
    }
}

}  // namespace orvanta::cli
