// The orvanta command-line tool. It runs the help, the service commands and uninstall itself; the environment
// commands and the serving ones (the daemon and the launcher) run in the programs beside it.

#include <cstdio>
#include <exception>
#include <iostream>
#include <variant>

#include "cli/command_line.hpp"
#include "cli/service.hpp"
#include "cli/sibling_program.hpp"
#include "cli/uninstall.hpp"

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
    return cli::run_sibling(args.command == "env" ? cli::kEnvProgram : cli::kServerProgram, argv);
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
