// The node inventory file nodes.csv: the whole stored cluster in six
// sections (room, group, row, rack, chassis, node), with the management
// credentials in every node row. The install steps find it through the
// configuration value `nodes_csv`.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/cli/command_line.h"

namespace backend::cluster {

// A run that cannot write the file; the message names what is missing or
// gives the file system's error.
struct NodeCsvError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The inventory representations, members in their declared order. The file
// takes the cells in its own column order.
struct CsvRoomSerializer {
    std::string name;
    std::string location_description;
};

struct CsvGroup {  // GroupSerializer; the id is not written
    std::int64_t id = 0;
    std::string name;
};

struct CsvRowSerializer {
    std::string name;
    std::int64_t index = 0;
    std::string belonging_room;
};

struct CsvRackSerializer {
    std::string name;
    std::int64_t column = 0;
    std::string belonging_row;
};

struct CsvChassisSerializer {
    std::string name;
    std::int64_t location_u_in_rack = 0;
    std::string machine_type;
    std::string belonging_rack;
};

struct CsvNodeSerializer {
    std::string name;
    std::string nodetype;
    std::string machine_type;
    std::string immip;
    std::string hostip;
    std::string belonging_rack;     // empty for a node in a chassis
    std::string belonging_chassis;  // empty for a node placed directly in a rack
    std::int64_t location_u = 0;
    std::string groups;  // names in ascending group id, joined with ";"
};

// A node row of the file: the representation plus the credential cells,
// which only the generator adds.
struct CsvNodeRow : CsvNodeSerializer {
    std::string ipmi_user;
    std::string ipmi_pwd;
};

struct ClusterInfo {
    std::vector<CsvRoomSerializer> rooms;
    std::vector<CsvGroup> groups;
    std::vector<CsvRowSerializer> rows;
    std::vector<CsvRackSerializer> racks;
    std::vector<CsvChassisSerializer> chassis;
    std::vector<CsvNodeRow> nodes;
};

// Gathers the six sections from the store and adds the credentials to every
// node row. Throws NodeCsvError naming a credential value that is missing.
ClusterInfo get_cluster_info(const std::optional<std::string>& bmc_user,
                             const std::optional<std::string>& bmc_pass);

// The file's bytes: six sections, CR LF line ends, minimal quoting.
std::string render_node_csv(const ClusterInfo& info);

// Writes the file at `path` (relative paths from the working directory),
// creating missing directories. The file is replaced whole: a reader sees
// the old or the new content, never a part. Throws NodeCsvError.
void generate_node_csv(const std::optional<std::string>& bmc_user,
                       const std::optional<std::string>& bmc_pass,
                       const std::optional<std::string>& path);

// The whole run: finds the installation and its three configuration values,
// then writes the file. Runs in one process never overlap. Throws
// NodeCsvError; nothing on disk changes when a value is missing.
void create_node_csv();

framework::cli::Command create_node_csv_command();

}  // namespace backend::cluster
