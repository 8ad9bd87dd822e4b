/*
 * Declares the function that returns this module's command-line commands.
 */
#pragma once

#include <vector>

#include "framework/cli/command_line.h"

namespace backend::main {

std::vector<framework::cli::Command> commands();

}  // namespace backend::main
