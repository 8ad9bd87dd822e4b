/*
 * Writes the node inventory file in three steps: get_cluster_info reads every topology table
 * inside one ReadSnapshot into a ClusterInfo, render_node_csv turns it into six CSV sections
 * through CsvWriter, and replace_file puts the bytes on disk via a temporary file and a rename.
 * create_node_csv holds a process-wide mutex for the whole run and takes the credentials and
 * target path from the installation's configuration values. The command wrapper turns NodeCsvError
 * into a command failure.
 */
#include "backend/cluster/node_csv.h"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "backend/cluster/models.h"
#include "backend/main/models.h"
#include "framework/log.h"
#include "framework/store/db.h"

namespace backend::cluster {
namespace {

namespace fs = std::filesystem;
using framework::store::db;

// Two runs at once (two imports, or an import and the command) would
// otherwise race on the same temporary name and on which content lands last.
std::mutex g_run_mutex;

std::string missing(std::string_view name) {
    return "Missing configuration value '" + std::string(name) + "'";
}

// Goes byte by byte; the cast to unsigned char keeps bytes above 127 out of the negative range
// that std::tolower does not accept.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A throwaway Node is built only to reuse get_type_display, so "c" gives "Compute" and then
// "compute"; an unknown code comes back as stored, lowercased.
std::string nodetype(const std::string& code) {
    Node node;
    node.type = code;
    return lower(node.get_type_display());
}

// Appends to the caller's string; first_ records whether the next cell starts a line, which
// decides whether a comma goes before it.
class CsvWriter {
  public:
    explicit CsvWriter(std::string& out) : out_(out) {}

    CsvWriter& cell(std::string_view text) {
        separate();
        // Quotes only when needed: "rack 1" stays bare, while a"b becomes "a""b" and a value with
        // a comma or line break is wrapped in quotes.
        if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
            out_ += text;
            return *this;
        }
        out_ += '"';
        for (const char c : text) {
            if (c == '"') out_ += '"';
            out_ += c;
        }
        out_ += '"';
        return *this;
    }
    // Digits and a minus sign never need quoting.
    CsvWriter& cell(std::int64_t value) {
        separate();
        out_ += std::to_string(value);
        return *this;
    }
    // Resetting first_ keeps the next line's first cell from getting a leading comma.
    void end_line() {
        out_ += "\r\n";
        first_ = true;
    }
    // A section: its header line, then the caller's record lines, then a
    // line of empty cells as wide as the header.
    template <class Records, class WriteCells>
    void section(std::initializer_list<std::string_view> header, const Records& records,
                 WriteCells write_cells) {
        // The first header name is the section tag; each record line starts with an empty cell
        // under it, so the record's cells line up with the column names that follow.
        for (const auto name : header) cell(name);
        end_line();
        for (const auto& record : records) {
            cell("");
            write_cells(record);
            end_line();
        }
        // The closing line is header.size() - 1 commas, e.g. ",," for three names, which reads as
        // three empty cells; a section with no records still gets its header and this line.
        out_.append(header.size() - 1, ',');
        end_line();
    }

  private:
    void separate() {
        if (!first_) out_ += ',';
        first_ = false;
    }
    std::string& out_;
    bool first_ = true;
};

// Gives e.g. "Cannot write <path>: " followed by the strerror text for the saved errno.
std::string errno_text(const std::string& what, const fs::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

// Writes `content` to a new file beside `target` and renames it over the
// target, so that the target is replaced whole or not at all. A file that
// existed keeps its permission bits; a new one gets the process defaults.
void replace_file(const fs::path& target, const std::string& content) {
    // Shared by every call in the process; together with the pid it keeps temporary names from
    // colliding between threads and processes.
    static std::atomic<unsigned> counter{0};
    const fs::path dir = target.parent_path();
    int fd = -1;
    fs::path temporary;
    // Only an existing name (EEXIST, such as a file left by a crashed run) leads to a retry with
    // the next counter; any other error, or a 101st collision, throws. The temporary sits in the
    // target's directory so the final rename stays on one file system.
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                           "." + std::to_string(counter++) + ".tmp");
        // The file holds the BMC password: readable by the service's user only,
        // unless an existing file was given wider rights on purpose.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100))
            throw NodeCsvError(errno_text("Cannot create", temporary, errno));
    }
    // Saves errno before close and unlink can overwrite it, removes the temporary and throws;
    // callers set fd to -1 first once it is already closed.
    auto fail = [&](const std::string& what, const fs::path& path) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw NodeCsvError(errno_text(what, path, error));
    };
    // The mode is copied only when the target exists as a regular file; otherwise the temporary
    // keeps 0600. The 07777 mask keeps the permission and special bits and drops the file-type
    // bits.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(fd, existing.st_mode & 07777) != 0)
        fail("Cannot set the mode of", temporary);
    std::size_t written = 0;
    // write may store fewer bytes than asked, so the loop continues from the offset written; EINTR
    // retries without counting.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    // The content must be on disk before the name points at it.
    if (::fdatasync(fd) != 0) fail("Cannot write", temporary);
    // close can report a delayed write error; fd is cleared first so fail does not close it again.
    if (::close(fd) != 0) {
        fd = -1;
        fail("Cannot write", temporary);
    }
    fd = -1;
    // The rename swaps the name in one step; on failure the temporary is removed and the old
    // target stays.
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail("Cannot write", target);
}

}  // namespace

ClusterInfo get_cluster_info(const std::optional<std::string>& bmc_user,
                             const std::optional<std::string>& bmc_pass) {
    ClusterInfo info;
    // Lives until the function returns, so every query below, Group::all and groups_by_node
    // included, sees one state of the store.
    ReadSnapshot snapshot;

    // Inner joins leave out a room, row, rack or chassis whose parent row is not found.
    SQLite::Statement rooms(db(),
                            "SELECT r.\"name\", l.\"name\" FROM \"cluster_room\" r "
                            "JOIN \"cluster_location\" l ON l.\"id\" = r.\"location_id\" "
                            "ORDER BY r.\"id\"");
    while (rooms.executeStep())
        info.rooms.push_back({rooms.getColumn(0).getString(), rooms.getColumn(1).getString()});

    // Group ids are kept in ClusterInfo, but render_node_csv writes only the names.
    for (auto& g : Group::all()) info.groups.push_back({g.id, std::move(g.name)});

    SQLite::Statement rows(
        db(),
        "SELECT r.\"name\", r.\"order_index\", m.\"name\" FROM \"cluster_row\" r "
        "JOIN \"cluster_room\" m ON m.\"id\" = r.\"room_id\" "
        "ORDER BY r.\"order_index\", r.\"id\"");
    while (rows.executeStep())
        info.rows.push_back({rows.getColumn(0).getString(), rows.getColumn(1).getInt64(),
                             rows.getColumn(2).getString()});

    SQLite::Statement racks(
        db(),
        "SELECT k.\"name\", k.\"order_index\", r.\"name\" FROM \"cluster_rack\" k "
        "JOIN \"cluster_row\" r ON r.\"id\" = k.\"row_id\" "
        "ORDER BY k.\"order_index\", k.\"id\"");
    while (racks.executeStep())
        info.racks.push_back({racks.getColumn(0).getString(), racks.getColumn(1).getInt64(),
                              racks.getColumn(2).getString()});

    SQLite::Statement chassis(
        db(),
        "SELECT c.\"name\", c.\"unit_location\", c.\"machine_type\", k.\"name\" "
        "FROM \"cluster_chassis\" c "
        "JOIN \"cluster_rack\" k ON k.\"id\" = c.\"rack_id\" ORDER BY c.\"id\"");
    while (chassis.executeStep())
        info.chassis.push_back({chassis.getColumn(0).getString(), chassis.getColumn(1).getInt64(),
                                chassis.getColumn(2).getString(),
                                chassis.getColumn(3).getString()});

    const auto links = groups_by_node();
    // Left joins keep nodes without a rack or chassis; the missing name reads as an empty cell.
    SQLite::Statement nodes(db(),
                            "SELECT n.\"id\", n.\"hostname\", n.\"type\", n.\"machine_type\", "
                            "n.\"ip_addr_mgmt\", n.\"ip_addr\", k.\"name\", c.\"name\", "
                            "n.\"unit_location\" FROM \"cluster_node\" n "
                            "LEFT JOIN \"cluster_rack\" k ON k.\"id\" = n.\"rack_id\" "
                            "LEFT JOIN \"cluster_chassis\" c ON c.\"id\" = n.\"chassis_id\" "
                            "ORDER BY n.\"id\"");
    while (nodes.executeStep()) {
        CsvNodeRow row;
        row.name = nodes.getColumn(1).getString();
        row.nodetype = nodetype(nodes.getColumn(2).getString());
        row.machine_type = nodes.getColumn(3).getString();
        row.immip = nodes.getColumn(4).getString();
        row.hostip = nodes.getColumn(5).getString();
        row.belonging_rack = nodes.getColumn(6).getString();  // NULL reads as ""
        row.belonging_chassis = nodes.getColumn(7).getString();
        row.location_u = nodes.getColumn(8).getInt64();
        // Names are joined with ";" in the order groups_by_node gives, ascending id: groups "gpu"
        // (id 2) and "batch" (id 5) give "gpu;batch". A node with no links keeps an empty cell.
        if (const auto it = links.find(nodes.getColumn(0).getInt64()); it != links.end()) {
            for (const auto& g : it->second) {
                if (!row.groups.empty()) row.groups += ';';
                row.groups += g.name;
            }
        }
        info.nodes.push_back(std::move(row));
    }

    // Checked only after the reads, which change nothing; every node row then gets the same user
    // and password.
    if (!bmc_user) throw NodeCsvError(missing("ruxa_bmc_user"));
    if (!bmc_pass) throw NodeCsvError(missing("ruxa_bmc_pass"));
    for (auto& node : info.nodes) {
        node.ipmi_user = *bmc_user;
        node.ipmi_pwd = *bmc_pass;
    }
    return info;
}

std::string render_node_csv(const ClusterInfo& info) {
    std::string out;
    // Only a capacity hint, about 160 bytes per node row plus 4096 for the other sections; longer
    // output still grows the string.
    out.reserve(4096 + info.nodes.size() * 160);
    CsvWriter csv(out);
    csv.section({"room", "name", "location_description"}, info.rooms,
                [&](const CsvRoomSerializer& r) { csv.cell(r.name).cell(r.location_description); });
    csv.section({"group", "name"}, info.groups, [&](const CsvGroup& g) { csv.cell(g.name); });
    csv.section(
        {"row", "name", "index", "belonging_room"}, info.rows,
        [&](const CsvRowSerializer& r) { csv.cell(r.name).cell(r.index).cell(r.belonging_room); });
    csv.section(
        {"rack", "name", "column", "belonging_row"}, info.racks,
        [&](const CsvRackSerializer& r) { csv.cell(r.name).cell(r.column).cell(r.belonging_row); });
    // The cells follow the header's order, not the struct's: belonging_rack comes before
    // location_u_in_rack and machine_type.
    csv.section(
        {"chassis", "name", "belonging_rack", "location_u_in_rack", "machine_type"}, info.chassis,
        [&](const CsvChassisSerializer& c) {
            csv.cell(c.name).cell(c.belonging_rack).cell(c.location_u_in_rack).cell(c.machine_type);
        });
    csv.section({"node", "name", "nodetype", "immip", "hostip", "machine_type", "ipmi_user",
                 "ipmi_pwd", "belonging_rack", "belonging_chassis", "location_u", "groups"},
                info.nodes, [&](const CsvNodeRow& n) {
                    csv.cell(n.name)
                        .cell(n.nodetype)
                        .cell(n.immip)
                        .cell(n.hostip)
                        .cell(n.machine_type)
                        .cell(n.ipmi_user)
                        .cell(n.ipmi_pwd)
                        .cell(n.belonging_rack)
                        .cell(n.belonging_chassis)
                        .cell(n.location_u)
                        .cell(n.groups);
                });
    return out;
}

void generate_node_csv(const std::optional<std::string>& bmc_user,
                       const std::optional<std::string>& bmc_pass,
                       const std::optional<std::string>& path) {
    // The credentials are checked before the path, so a run missing both reports the credential
    // first.
    const ClusterInfo info = get_cluster_info(bmc_user, bmc_pass);
    if (!path) throw NodeCsvError(missing("nodes_csv"));
    if (path->empty()) throw NodeCsvError("The configuration value 'nodes_csv' is empty");
    const std::string content = render_node_csv(info);

    // Resolved against the working directory at this call; its parent is both the directory to
    // create and the place of the temporary file.
    const fs::path target = fs::absolute(*path);
    try {
        // Existing directories are not an error; a filesystem_error becomes NodeCsvError so
        // callers catch one type.
        fs::create_directories(target.parent_path());
    } catch (const fs::filesystem_error& e) {
        throw NodeCsvError(e.what());
    }
    replace_file(target, content);
    LOG_DEBUG("Cluster information CSV file created successfully at {}", *path);
}

void create_node_csv() {
    // Held for the whole run, reading and writing alike, so a second run waits until the first has
    // renamed its file.
    std::lock_guard lock(g_run_mutex);
    const auto installation = main::Installation::first();
    if (!installation) throw NodeCsvError("Missing installation");
    std::optional<std::string> bmc_user, bmc_pass, path;
    // Storage order: a name given twice counts with its last record.
    for (auto& value : main::EnvironmentVariable::for_pair(installation->operatingsystem_id,
                                                           installation->ruxaversion_id)) {
        // Names match exactly; other configuration values are ignored.
        if (value.name == "ruxa_bmc_user")
            bmc_user = std::move(value.value);
        else if (value.name == "ruxa_bmc_pass")
            bmc_pass = std::move(value.value);
        else if (value.name == "nodes_csv")
            path = std::move(value.value);
    }
    generate_node_csv(bmc_user, bmc_pass, path);
}

// Takes no options; a NodeCsvError becomes a CommandError with the same message, other exceptions
// pass through unchanged, and success returns 0.
framework::cli::Command create_node_csv_command() {
    return {"create_node_csv",
            "Generates a nodes csv file based on the data held by the ruxa installer cluster app",
            nullptr, [](const framework::cli::Invocation&) {
                try {
                    create_node_csv();
                } catch (const NodeCsvError& e) {
                    throw framework::cli::CommandError(e.what());
                }
                return 0;
            }};
}

}  // namespace backend::cluster
