#pragma once
// "orvanta env check|prepare": checking or preparing a model from the terminal.

#include <functional>
#include <string>

#include "cli/command_line.hpp"
#include "runtime/bus.hpp"

namespace orvanta::cli {

// Receives one line for the terminal.
using Printer = std::function<void(const std::string& line)>;

// Turns the engine's pull progress into terminal lines: one per new status, and for a download one per whole
// percent gained. Other signals pass unseen.
Handler pull_progress(Printer print);

// Runs the action on a loop of its own; the exit status. The process has been through the bootstrap.
int env_command(const Arguments& args, const Printer& print);

}  // namespace orvanta::cli
