// The orvanta executable: the command-line tool and the daemon.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/bootstrap.hpp"
#include "cli/command_line.hpp"
#include "cli/daemon.hpp"
#include "cli/env_command.hpp"
#include "cli/environment.hpp"
#include "cli/launch.hpp"
#include "cli/service.hpp"
#include "cli/tray_launcher.hpp"
#include "cli/uninstall.hpp"
#include "platform/http_client.hpp"
#include "runtime/settings.hpp"

namespace {

int run(int argc, char** argv) {
    using namespace orvanta;
#ifdef __GLIBC__
    // Blocking work (decoding a screen capture, packing a diary, deriving a key) runs on pool threads, and glibc gives
    // each thread an arena of its own that keeps the memory it once held: after a few large images an idle daemon
    // stayed at several times its size. Two arenas let that memory be reused, at no measurable cost in speed.
    mallopt(M_ARENA_MAX, 2);
#endif
    cli::prepare_environment();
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
    if (args.command == "service") {
        return cli::service_command(args, cli::current_host(), std::cout);
    }
    if (args.command == "uninstall") {
        return cli::uninstall(cli::current_host(), std::cin, std::cout);
    }
    // libcurl's global state, before any other thread exists; only the commands that run the system need it.
    http::global_init();
    const cli::Config config = cli::bootstrap(args);
    if (args.command == "daemon") {
        return daemon::serve(config);
    }
    if (args.command == "launch") {
        if (const std::unique_ptr<cli::Tray> tray = cli::system_tray()) {
            return cli::run_tray_launcher(config, *tray);
        }
        return cli::launch(config);
    }
    return cli::env_command(args, cli::print_line);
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
