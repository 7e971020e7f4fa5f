// The serving program: the daemon, and the launcher that runs it and opens the dashboard. The command-line tool
// hands these two commands over with its own arguments.

#ifdef __linux__
#include <malloc.h>
#endif

#include <memory>

#include "cli/bootstrap.hpp"
#include "cli/command_line.hpp"
#include "cli/daemon.hpp"
#include "cli/launch.hpp"
#include "cli/sibling_program.hpp"
#include "cli/tray_launcher.hpp"
#include "platform/http_client.hpp"

int main(int argc, char** argv) {
    using namespace orvanta;
#ifdef __GLIBC__
    // Blocking work (decoding a screen capture, packing a diary, deriving a key) runs on pool threads, and glibc gives
    // each thread an arena of its own that keeps the memory it once held: after a few large images an idle daemon
    // stayed at several times its size. Two arenas let that memory be reused, at no measurable cost in speed.
    mallopt(M_ARENA_MAX, 2);
#endif
    return cli::run_main(argc, argv, [](const cli::Arguments& args) {
        if (args.command != "daemon" && args.command != "launch") {
            return cli::refuse_command(args.command, "the serving program");
        }
        // libcurl's global state, before any other thread exists.
        http::global_init();
        const cli::Config config = cli::bootstrap(args);
        if (args.command == "daemon") {
            return daemon::serve(config);
        }
        if (const std::unique_ptr<cli::Tray> tray = cli::system_tray()) {
            return cli::run_tray_launcher(config, *tray);
        }
        return cli::launch(config);
    });
}
