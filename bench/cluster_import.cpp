// Imports a large generated cluster document through the HTTP application
// (over loopback), then times the export and the inventory file generator.
//
//   bench_cluster_import [--runs N] [--nodes N]
//
// The document holds 2 locations, 4 rooms, 10 rows, 100 racks, 500 chassis,
// 20 groups and 10,000 nodes by default: four fifths of the nodes in chassis,
// the rest directly in racks, each node in one or two groups.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/application.h"
#include "backend/cluster/node_csv.h"
#include "backend/main/models.h"
#include "backend/startup.h"
#include "framework/http/server.h"
#include "framework/rest/json.h"
#include "framework/store/db.h"
#include "framework/store/migrations.h"

namespace {

using framework::rest::Json;
using Clock = std::chrono::steady_clock;

// Fixed sizes of the generated document; only the node count comes from the command line, and the
// printed summary reuses these constants.
constexpr int kRacks = 100;
constexpr int kRowsCount = 10;
constexpr int kChassisPerRack = 5;
constexpr int kGroups = 20;

// Builds the import body, where references are small integers matching positions in the referenced
// array. The counts here must agree with the divisions and moduli below; room i / 2, for example,
// puts rooms 0 and 1 in the first location and rooms 2 and 3 in the second.
Json generate_document(int node_count) {
    Json doc = Json::object();
    doc["locations"] = Json::array({{{"name", "Location01"}}, {{"name", "Location02"}}});
    doc["rooms"] = Json::array();
    for (int i = 0; i < 4; ++i)
        doc["rooms"].push_back({{"name", "Room" + std::to_string(i)}, {"location", i / 2}});
    doc["rows"] = Json::array();
    for (int i = 0; i < kRowsCount; ++i)
        doc["rows"].push_back(
            {{"name", "Row" + std::to_string(i)}, {"room", i % 4}, {"order_index", i + 1}});
    // Rack i sits in row i % 10 at order_index i / 10 + 1, so every row gets ten racks ordered 1
    // to 10; rack 37 is in row 7 at position 4.
    doc["racks"] = Json::array();
    for (int i = 0; i < kRacks; ++i)
        doc["racks"].push_back({{"name", "Rack" + std::to_string(i)},
                                {"row", i % kRowsCount},
                                {"order_index", i / kRowsCount + 1}});
    // Chassis i sits in rack i / 5 at unit_no 1 to 5, with unit_location stepping by 8: 1, 9, 17,
    // 25, 33.
    doc["chassiss"] = Json::array();
    for (int i = 0; i < kRacks * kChassisPerRack; ++i)
        doc["chassiss"].push_back({{"name", "Chassis" + std::to_string(i)},
                                   {"rack", i / kChassisPerRack},
                                   {"unit_no", i % kChassisPerRack + 1},
                                   {"unit_count", 2},
                                   {"unit_location", (i % kChassisPerRack) * 8 + 1},
                                   {"machine_type", "MachineType01"}});
    doc["groups"] = Json::array();
    for (int i = 0; i < kGroups; ++i)
        doc["groups"].push_back({{"name", "Group" + std::to_string(i)}});
    doc["nodes"] = Json::array();
    // Four fifths of the nodes, rounded down, go into chassis: 8,000 of the default 10,000.
    const int in_chassis = node_count * 4 / 5;
    for (int i = 0; i < node_count; ++i) {
        const std::string n = std::to_string(i);
        Json node = {
            {"hostname", "node-" + n},
            {"type", i < 2    ? "h"
                     : i < 10 ? "l"
                              : "c"},
            {"machine_type", "MachineType01"},
            {"ip_addr", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
            {"ip_addr_mgmt", "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
            {"groups", i % 3 == 0 ? Json::array({i % kGroups, (i + 7) % kGroups})
                                  : Json::array({i % kGroups})}};
        // Chassis nodes cycle through all 500 chassis, and i / 500 % 16 + 1 picks the slot, so
        // 8,000 such nodes give each chassis slots 1 to 16; node 1234 lands in chassis 234 at slot
        // 3.
        if (i < in_chassis) {
            node["chassis"] = i % (kRacks * kChassisPerRack);
            node["unit_location"] = i / (kRacks * kChassisPerRack) % 16 + 1;
        } else {
            node["rack"] = i % kRacks;
            node["unit_location"] = 41 + i % 8;
        }
        node["gpu"] = i % 5;
        node["cpu"] = 64;
        node["ram"] = 262144;
        node["mac"] = "00:00:00:00:00:00";
        doc["nodes"].push_back(std::move(node));
    }
    return doc;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the times by value so the caller's vector stays unsorted; the median is the element at
// size / 2, the upper one for an even count. The vector is never empty here, because main reports
// only when every run succeeded.
void report(const char* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("%-32s best %8.1f ms   median %8.1f ms   (%zu runs)\n", what, times.front(),
                times[times.size() / 2], times.size());
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int node_count = 10'000;
    // Options come in name-value pairs, and an unpaired last argument is ignored; a non-numeric
    // value gives 0 from atoi and is raised to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--nodes") node_count = std::max(1, std::atoi(argv[i + 1]));
    }

    // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable and ends up
    // holding the created directory's path.
    std::string dir_pattern =
        (std::filesystem::temp_directory_path() / "ruxa-bench-XXXXXX").string();
    if (!::mkdtemp(dir_pattern.data())) return 1;
    const std::filesystem::path dir = dir_pattern;
    ::setenv("SQLITE_PATH", (dir / "db.sqlite3").c_str(), 1);
    ::setenv("LOG_LEVEL", "INFO", 1);
    // SQLITE_PATH and LOG_LEVEL are set before start reads the settings, and the schema is
    // migrated before any row is saved.
    backend::start("/proc/self/exe");
    framework::store::migration_history().migrate(framework::store::db());
    {
        using namespace backend::main;
        OperatingSystem os{0, "rocky"};
        os.save();
        RuxaVersion version{0, "7.1.0"};
        version.save();
        // The seeded rows use the ids that save assigned; nodes_csv points into the temporary
        // directory, which is where the final size report reads the file.
        Installation installation;
        installation.operatingsystem_id = os.id;
        installation.ruxaversion_id = version.id;
        installation.save();
        const std::string csv = (dir / "nodes.csv").string();
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"ruxa_bmc_user", "admin"},
              {"ruxa_bmc_pass", "secret"},
              {"nodes_csv", csv}}) {
            EnvironmentVariable v{0, os.id, version.id, name, value};
            v.save();
        }
    }

    const std::string body = framework::rest::dump(generate_document(node_count));
    std::printf("document: %d nodes, %d racks, %d chassis, %d groups, %.1f MB\n", node_count,
                kRacks, kRacks * kChassisPerRack, kGroups, body.size() / 1e6);

    // With port 0 the system chooses a free port, which server.port() reads back after bind; the
    // client's timeouts are twice the server's.
    const auto app = backend::make_application();
    framework::http::ServerOptions options;
    options.port = 0;
    options.threads = 2;
    options.read_timeout_seconds = 60;
    options.write_timeout_seconds = 60;
    framework::http::Server server(*app, options);
    if (!server.bind()) return 1;
    std::thread serving([&] { server.run(); });
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);

    std::vector<double> imports, exports, generators;
    int status = 0;
    // Each run times the import, the export and a direct call of the generator. A failed request
    // stops the loop, sets exit status 1 and suppresses the report.
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        const auto imported = client.Post("/cluster/import/", body, "application/json");
        imports.push_back(ms_since(start));
        if (!imported || imported->status != 200) {
            std::fprintf(stderr, "import failed: %d\n", imported ? imported->status : -1);
            status = 1;
            break;
        }

        start = Clock::now();
        const auto exported = client.Get("/cluster/config/");
        exports.push_back(ms_since(start));
        if (!exported || exported->status != 200) {
            std::fprintf(stderr, "export failed\n");
            status = 1;
            break;
        }

        start = Clock::now();
        backend::cluster::create_node_csv();
        generators.push_back(ms_since(start));
    }
    server.stop();
    serving.join();

    if (status == 0) {
        report("import request (incl. generator)", imports);
        report("export request", exports);
        report("generator (create_node_csv)", generators);
        std::printf("nodes.csv: %.1f MB\n",
                    static_cast<double>(std::filesystem::file_size(dir / "nodes.csv")) / 1e6);
    }
    // The database connection is closed before its directory is removed.
    framework::store::close_connection();
    std::filesystem::remove_all(dir);
    return status;
}
