/*
 * Declares the factory of the development-server command.
 */
#pragma once

#include "framework/cli/command_line.h"

namespace backend {

framework::cli::Command serve_command();

}  // namespace backend
