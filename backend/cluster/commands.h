/*
 * Declares the cluster app's list of command-line commands.
 */
#pragma once

#include <vector>

#include "framework/cli/command_line.h"

namespace backend::cluster {

std::vector<framework::cli::Command> commands();

}  // namespace backend::cluster
