#pragma once
// "orvanta uninstall": removes the service, the command link and the installed program, and never the personas.

#include <filesystem>
#include <iosfwd>
#include <string>

#include "cli/service.hpp"

namespace orvanta::cli {

// The installed program, the persona data and the command link of `host`'s user.
std::filesystem::path installed_program(const ServiceHost& host);
std::filesystem::path persona_data(const ServiceHost& host);
std::filesystem::path command_link(const ServiceHost& host);

// The PowerShell command that drops every entry equal to `directory` from the user's Path, keeping the rest in order.
std::string path_removal(const std::filesystem::path& directory);

// The command interpreter's line that deletes `directory` about two seconds later, once the running program (which
// Windows will not delete while it runs) has ended.
std::string delayed_removal(const std::filesystem::path& directory);

// Asks on `in`, reports on `out`; the exit status (1 when the installed program could not be removed).
int uninstall(const ServiceHost& host, std::istream& in, std::ostream& out);

}  // namespace orvanta::cli
