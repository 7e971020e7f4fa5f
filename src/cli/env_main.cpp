// The program of the environment commands: whether a model is ready, and preparing the engine and a model. The
// orvanta tool hands `env` over with its own arguments.

#include <cstdio>
#include <exception>
#include <variant>

#include "cli/bootstrap.hpp"
#include "cli/command_line.hpp"
#include "cli/env_command.hpp"
#include "cli/sibling_program.hpp"
#include "platform/http_client.hpp"

namespace {

int run(int argc, char** argv) {
    using namespace orvanta;
    const std::variant<cli::Arguments, int> read = cli::read_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&read)) {
        return *status;
    }
    const cli::Arguments& args = std::get<cli::Arguments>(read);
    if (args.command != "env") {
        return cli::refuse_command(args.command, "its environment program");
    }
    // libcurl's global state, before any other thread exists.
    http::global_init();
    cli::bootstrap(args);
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
