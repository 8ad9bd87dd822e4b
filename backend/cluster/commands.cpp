/*
 * Gathers the cluster app's command-line commands: node CSV creation and file download.
 */
#include "backend/cluster/commands.h"

#include "backend/cluster/download_files.h"
#include "backend/cluster/node_csv.h"

namespace backend::cluster {

std::vector<framework::cli::Command> commands() {
    return {
        create_node_csv_command(),
        download_files::command(),
    };
}

}  // namespace backend::cluster
