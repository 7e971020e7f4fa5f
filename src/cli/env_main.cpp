// The program of the environment commands: whether a model is ready, and preparing the engine and a model. The
// orvanta tool hands `env` over with its own arguments.

#include "cli/bootstrap.hpp"
#include "cli/command_line.hpp"
#include "cli/env_command.hpp"
#include "cli/sibling_program.hpp"
#include "platform/http_client.hpp"

int main(int argc, char** argv) {
    using namespace orvanta;
    return cli::run_main(argc, argv, [](const cli::Arguments& args) {
        if (args.command != "env") {
            return cli::refuse_command(args.command, "its environment program");
        }
        // libcurl's global state, before any other thread exists.
        http::global_init();
        cli::bootstrap(args);
        return cli::env_command(args, cli::print_line);
    });
}
