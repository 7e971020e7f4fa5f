// The orvanta command-line tool. The commands that serve (the daemon and the launcher) run in the serving program
// beside it; every other command runs here, without loading what serving needs.

#include <cstdio>
#include <exception>
#include <iostream>
#include <variant>

#include "cli/bootstrap.hpp"
#include "cli/command_line.hpp"
#include "cli/env_command.hpp"
#include "cli/server_program.hpp"
#include "cli/service.hpp"
#include "cli/uninstall.hpp"
#include "platform/http_client.hpp"

namespace {

int run(int argc, char** argv) {
    using namespace orvanta;
    const std::variant<cli::Arguments, int> read = cli::read_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&read)) {
        return *status;
    }
    const cli::Arguments& args = std::get<cli::Arguments>(read);
    if (args.command == "service") {
        return cli::service_command(args, cli::current_host(), std::cout);
    }
    if (args.command == "uninstall") {
        return cli::uninstall(cli::current_host(), std::cin, std::cout);
    }
    if (args.command == "env") {
        // libcurl's global state, before any other thread exists.
        http::global_init();
        cli::bootstrap(args);
        return cli::env_command(args, cli::print_line);
    }
    return cli::run_server_program(argv);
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
