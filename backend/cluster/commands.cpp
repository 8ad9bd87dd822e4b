#include "backend/cluster/commands.h"

namespace backend::cluster {

std::vector<framework::cli::Command> commands() { return {}; }

}  // namespace backend::cluster
