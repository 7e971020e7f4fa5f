// The orvanta command-line tool. It runs the help, the service commands and uninstall itself; the environment
// commands and the serving ones (the daemon and the launcher) run in the programs beside it.

#include <iostream>

#include "cli/command_line.hpp"
#include "cli/service.hpp"
#include "cli/sibling_program.hpp"
#include "cli/uninstall.hpp"

int main(int argc, char** argv) {
    using namespace orvanta;
    return cli::run_main(argc, argv, [argv](const cli::Arguments& args) {
        if (args.command == "service") {
            return cli::service_command(args, cli::current_host(), std::cout);
        }
        if (args.command == "uninstall") {
            return cli::uninstall(cli::current_host(), std::cin, std::cout);
        }
        return cli::run_sibling(args.command == "env" ? cli::kEnvProgram : cli::kServerProgram, argv);
    });
}
