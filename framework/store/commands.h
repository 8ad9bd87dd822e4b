#pragma once

#include "framework/cli/command_line.h"

namespace framework::store {

// The schema command: creates the schema or brings it up to date.
cli::Command migrate_command();

}  // namespace framework::store
