#include "backend/cluster/commands.h"

#include "backend/cluster/download_files.h"

namespace backend::cluster {

std::vector<framework::cli::Command> commands() {
    return {
        download_files::command(),
    };
}

}  // namespace backend::cluster
