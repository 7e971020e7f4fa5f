// The orvanta executable: the command-line tool and the daemon.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli/bootstrap.hpp"
#include "cli/command_line.hpp"
#include "cli/daemon.hpp"
#include "cli/environment.hpp"
#include "platform/http_client.hpp"
#include "runtime/settings.hpp"

namespace {

int not_available(const std::string& command) {
    std::fprintf(stderr, "orvanta: the '%s' command is not available in this build\n", command.c_str());
    return 1;
}

int run(int argc, char** argv) {
    using namespace orvanta;
    cli::prepare_environment();
    http::global_init();  // libcurl's global state, before any other thread exists
    const Settings* loaded = nullptr;
    try {
        loaded = &settings();
    } catch (const SettingsError& e) {
        std::fprintf(stderr, "orvanta: %s\n", e.what());
        return 1;
    }
    const char* bundle = std::getenv("ORVANTA_LAUNCH_FROM_BUNDLE");
    const auto parsed = cli::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), *loaded,
                                                bundle != nullptr && std::string(bundle) == "1");
    if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
        return exit->status;
    }
    const auto& args = std::get<cli::Arguments>(parsed);
    if (args.command == "service" || args.command == "env") {
        if (args.action.empty()) {
            std::fprintf(stderr, "usage: orvanta %s [-h] ACTION ...\n", args.command.c_str());
            return 1;
        }
    }
    if (args.command == "daemon") {
        return daemon::serve(cli::bootstrap(args));
    }
    if (args.command == "launch" || args.command == "env") {
        cli::bootstrap(args);
    }
    return not_available(args.command);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvanta: %s\n", e.what());
        return 1;
    }
}
