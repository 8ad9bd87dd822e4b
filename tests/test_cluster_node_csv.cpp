// The node inventory file: its bytes, its failures, and the command that
// writes it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "backend/application.h"
#include "backend/cluster/node_csv.h"
#include "framework/store/db.h"
#include "tests/cluster_support.h"
#include "tests/support/fixtures.h"

using namespace backend::cluster;
using cluster_support::install;
using cluster_support::SmallCluster;
using testing_support::read_file;
using testing_support::write_file;

namespace {

namespace fs = std::filesystem;

// Puts a carriage return before each newline. This turns readable expected text into the CRLF line
// endings of the written file.
std::string crlf(const std::string& lines) {
    std::string out;
    for (const char c : lines) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Each of the six sections is a header line and then one all-comma line, so a cluster with no
// records gives twelve lines.
const std::string kEmptyFile = crlf(
    "room,name,location_description\n,,\n"
    "group,name\n,\n"
    "row,name,index,belonging_room\n,,,\n"
    "rack,name,column,belonging_row\n,,,\n"
    "chassis,name,belonging_rack,location_u_in_rack,machine_type\n,,,,\n"
    "node,name,nodetype,immip,hostip,machine_type,ipmi_user,ipmi_pwd,belonging_rack,"
    "belonging_chassis,location_u,groups\n,,,,,,,,,,,\n");

class NodeCsv : public testing_support::DatabaseTest {
  protected:
    // The out directory is not made here. The generator creates missing directories, and a test
    // that needs the directory earlier makes it itself.
    fs::path csv() const { return tmp.path() / "out" / "nodes.csv"; }
    // The lines of the file's node section, without the header and the blank line.
    std::vector<std::string> node_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(csv()));
        bool in_nodes = false;
        for (std::string line; std::getline(in, line);) {
            // Strips the carriage return that getline leaves at the end of each CRLF line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Everything after the node header belongs to the node section, which is the last
            // section of the file.
            if (line.starts_with("node,")) {
                in_nodes = true;
                continue;
            }
            // The eleven-comma line closes the section and is dropped. A quoted field that holds a
            // newline comes back as two entries, and the quoting test relies on this.
            if (in_nodes && line != ",,,,,,,,,,,") lines.push_back(line);
        }
        return lines;
    }
    // Runs the command as an operator would; status, standard output and error.
    struct Run {
        int status;
        std::string out, err;
    };
    // Runs the binary from the temporary directory with SQLITE_PATH naming this test's database,
    // so the child reads the same records. Its output goes to files in that directory and is read
    // back. A status of -1 means the process did not exit normally.
    Run run_command() const {
        const std::string dir = tmp.str();
        const std::string cmd = "cd '" + dir + "' && env SQLITE_PATH='" +
                                framework::store::database_path() +
                                "' '" RUXA_BINARY "' create_node_csv > cmd.out 2> cmd.err";
        const int rc = std::system(cmd.c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(tmp.path() / "cmd.out"),
                read_file(tmp.path() / "cmd.err")};
    }
};

}  // namespace

TEST_F(NodeCsv, WritesTheSmallClusterByteForByte) {
    install(csv().string());
    SmallCluster c;
    Node n = c.node("node-01");
    n.save();
    n.add_group(c.group.id);
    // Captures log lines so the success message can be checked below.
    testing_support::LogCapture log;
    create_node_csv();
    // Type h is written as the word head. With no credentials installed, the ipmi_user and
    // ipmi_pwd columns are empty. A node in a chassis leaves belonging_rack empty, while
    // location_u holds its unit.
    EXPECT_EQ(read_file(csv()),
              crlf("room,name,location_description\n"
                   ",Room01,Location01\n"
                   ",,\n"
                   "group,name\n"
                   ",Group01\n"
                   ",\n"
                   "row,name,index,belonging_room\n"
                   ",Row01,1,Room01\n"
                   ",,,\n"
                   "rack,name,column,belonging_row\n"
                   ",Rack01,1,Row01\n"
                   ",,,\n"
                   "chassis,name,belonging_rack,location_u_in_rack,machine_type\n"
                   ",Chassis01,Rack01,1,MachineType01\n"
                   ",,,,\n"
                   "node,name,nodetype,immip,hostip,machine_type,ipmi_user,ipmi_pwd,"
                   "belonging_rack,belonging_chassis,location_u,groups\n"
                   ",node-01,head,192.168.0.1,10.0.0.1,MachineType01,,,,Chassis01,1,Group01\n"
                   ",,,,,,,,,,,\n"));
    EXPECT_NE(log.text().find("DEBUG Cluster information CSV file created successfully at " +
                              csv().string()),
              std::string::npos);
}

TEST_F(NodeCsv, AnEmptyClusterGivesTwelveLines) {
    install(csv().string());
    create_node_csv();
    EXPECT_EQ(read_file(csv()), kEmptyFile);
}

TEST_F(NodeCsv, WritesPlacementTypesGroupsCredentialsAndQuotes) {
    // The password holds a quote and a comma, so it must come out quoted with its quote doubled.
    // The login node's machine type checks the same rule.
    install(csv().string(), "admin", "p\"w,d");
    SmallCluster c;
    Group second{0, "Group02"};
    second.save();
    Node login = c.node("login-1", true);  // directly in the rack, unit 7
    login.type = Node::LOGIN;
    login.unit_location = 7;
    login.machine_type = "big, \"fast\" box";
    login.save();
    // Group02 is linked first, yet the groups column lists Group01;Group02: by group id, joined by
    // semicolons.
    login.add_group(second.id);
    login.add_group(c.group.id);
    Node compute = c.node("compute-1");
    compute.type = Node::COMPUTE;
    // A newline inside a field is kept within quotes, so node_lines sees this record as two lines.
    compute.machine_type = "line\nbreak";
    compute.save();
    create_node_csv();
    // The login node sits directly in the rack at unit 7, so belonging_chassis is empty. The
    // compute node has no groups, which leaves the last column empty.
    EXPECT_EQ(node_lines(),
              (std::vector<std::string>{
                  ",login-1,login,192.168.0.1,10.0.0.1,\"big, \"\"fast\"\" box\",admin,"
                  "\"p\"\"w,d\",Rack01,,7,Group01;Group02",
                  ",compute-1,compute,192.168.0.1,10.0.0.1,\"line",
                  "break\",admin,\"p\"\"w,d\",,Chassis01,1,",
              }));
}

// Rows and racks are each ordered across the whole file, not within their parent.
TEST_F(NodeCsv, RacksOfAllRowsComeByOrderIndexThenId) {
    install(csv().string());
    SmallCluster c;
    Row second{0, "Row02", 0, c.room.id};
    second.save();
    for (const auto& [name, order, row] :
         {std::tuple{"R2", 2, c.row.id}, {"R1b", 1, second.id}, {"R0", 0, c.row.id}}) {
        Rack rack{0, name, order, row};
        rack.save();
    }
    // Row02, at index 0, comes before Row01. Rack01 and R1b share index 1. Rack01, from
    // SmallCluster, has the lower id and comes first, although R1b belongs to a different row.
    create_node_csv();
    const std::string file = read_file(csv());
    EXPECT_NE(file.find(crlf("row,name,index,belonging_room\n"
                             ",Row02,0,Room01\n"
                             ",Row01,1,Room01\n")),
              std::string::npos);
    EXPECT_NE(file.find(crlf("rack,name,column,belonging_row\n"
                             ",R0,0,Row01\n"
                             ",Rack01,1,Row01\n"
                             ",R1b,1,Row02\n"
                             ",R2,2,Row01\n")),
              std::string::npos);
}

TEST_F(NodeCsv, RewritesTheWholeFileInPlace) {
    install(csv().string());
    SmallCluster c;
    for (const char* name : {"a", "b", "c"}) c.node(name).save();
    create_node_csv();
    const std::string first = read_file(csv());
    // A second run over unchanged data gives identical bytes, not appended content.
    create_node_csv();
    EXPECT_EQ(read_file(csv()), first);
    // A file that existed keeps its permission bits.
    fs::permissions(csv(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Location::remove(c.location.id);
    Group::remove(c.group.id);
    create_node_csv();
    EXPECT_EQ(read_file(csv()), kEmptyFile);
    EXPECT_EQ(fs::status(csv()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Nothing but the file is left in its directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(csv().parent_path()), {}), 1);
}

// Four threads each run the generator ten times while the others write. Every read must equal the
// full single-run file, so no reader may see a half-written or mixed file. Any exception also
// counts as a failure.
TEST_F(NodeCsv, OverlappingRunsEachWriteAWholeFile) {
    install(csv().string());
    SmallCluster c;
    for (int i = 0; i < 50; ++i) c.node("node-" + std::to_string(i)).save();
    create_node_csv();
    const std::string expected = read_file(csv());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                try {
                    create_node_csv();
                } catch (...) {
                    ++failures;
                }
                if (read_file(csv()) != expected) ++failures;
            }
            // Closes the store connection this thread used before the thread ends.
            framework::store::close_connection();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // After all the overlapping runs, no extra file remains beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(csv().parent_path()), {}), 1);
}

TEST_F(NodeCsv, CreatesMissingDirectoriesAndTakesRelativePathsFromTheWorkingDirectory) {
    // A relative path. The generator resolves it against the working directory at call time and
    // creates deep/er.
    install("deep/er/nodes.csv");
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    create_node_csv();
    // Restores the working directory so that later tests see the original one.
    fs::current_path(before);
    EXPECT_EQ(read_file(tmp.path() / "deep/er/nodes.csv"), kEmptyFile);
}

// The generator's failure message, or "no failure".
std::string generator_failure() {
    try {
        create_node_csv();
    } catch (const NodeCsvError& e) {
        return e.what();
    }
    return "no failure";
}

TEST_F(NodeCsv, FailsNamingWhatIsMissingAndLeavesTheFileAlone) {
    fs::create_directories(csv().parent_path());
    write_file(csv(), "old content");
    const std::string path = csv().string();
    // No install() has run yet, so the generator fails before it reads any configuration value.
    EXPECT_EQ(generator_failure(), "Missing installation");

    // Each case gives nodes_csv, user and password, with nullopt for a missing value, plus the
    // name the message must contain. An empty string counts as present: the first case fails only
    // on the user, although its password is empty.
    const std::tuple<std::optional<std::string>, std::optional<std::string>,
                     std::optional<std::string>, const char*>
        cases[] = {
            {path, std::nullopt, "", "ruxa_bmc_user"},
            {path, "", std::nullopt, "ruxa_bmc_pass"},
            {std::nullopt, "", "", "nodes_csv"},
        };
    for (const auto& [nodes_csv, user, pass, named] : cases) {
        // Empties main_operatingsystem before each install(), so values from the previous case do
        // not remain.
        framework::store::db().exec("DELETE FROM main_operatingsystem");
        install(nodes_csv, user, pass);
        EXPECT_NE(generator_failure().find(named), std::string::npos) << named;
        // A failing run leaves the content of the existing file unchanged.
        EXPECT_EQ(read_file(csv()), "old content") << named;
    }
    // Through the command line: the message on standard error, nothing on
    // standard output, a failing status.
    auto run = run_command();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("CommandError: Missing configuration value 'nodes_csv'"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(csv()), "old content");

    // With the installation row gone, the command reports the missing installation instead.
    framework::store::db().exec("DELETE FROM main_installation");
    run = run_command();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Missing installation"), std::string::npos) << run.err;
}

TEST_F(NodeCsv, TheCommandWritesTheFileAndNothingOnStandardOutput) {
    install(csv().string());
    SmallCluster c;
    c.node("node-01").save();
    const auto run = run_command();
    EXPECT_EQ(run.status, 0) << run.err;
    // On success the command prints nothing, and the file alone carries the result.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(node_lines(),
              std::vector<std::string>{
                  ",node-01,head,192.168.0.1,10.0.0.1,MachineType01,,,,Chassis01,1,"});
}

TEST_F(NodeCsv, FileSystemFailuresLeaveNoPartialFile) {
    install(csv().string());
    // The target's directory is a file.
    write_file(csv().parent_path(), "a file");
    EXPECT_NE(generator_failure().find("Not a directory"), std::string::npos);
    // Removed so that the next case can create the directory.
    fs::remove(csv().parent_path());
    // The target is a directory: the new content cannot take its name.
    fs::create_directories(csv() / "inner");
    EXPECT_NE(generator_failure().find("Is a directory"), std::string::npos);
    // The directory in the target's place keeps its contents and is still the only entry in out,
    // so no partial file was left beside it.
    EXPECT_TRUE(fs::is_directory(csv() / "inner"));
    EXPECT_EQ(std::distance(fs::directory_iterator(csv().parent_path()), {}), 1);
}
