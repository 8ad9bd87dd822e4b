// The cluster app's schema history. Names are stored in every database file,
// so they never change once released. Node columns changed over time; each
// change rebuilds the table and carries every row over.
#include "backend/cluster/migrations.h"

#include <string>

namespace backend::cluster {
namespace {

// The node table's shape after each migration that changed it: initial for 0001, sized for 0002,
// gpu_optional for 0004, unit_required for 0005.
enum class NodeStage { initial, sized, gpu_optional, unit_required };

// Builds the CREATE TABLE for a stage. Example: initial yields nine columns ending with rack_id,
// and every later stage appends cpu, gpu, mac and ram. gpu is NOT NULL only in sized, and
// unit_location is NOT NULL only in unit_required.
std::string node_table(NodeStage stage) {
    std::string sql = R"sql(CREATE TABLE "cluster_node" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "hostname" TEXT NOT NULL,
    "type" TEXT NOT NULL,
    "machine_type" TEXT NOT NULL,
)sql";
    sql += stage == NodeStage::unit_required ? R"(    "unit_location" INTEGER NOT NULL,
)"
                                             : R"(    "unit_location" INTEGER NULL,
)";
    sql += R"sql(    "ip_addr" TEXT NOT NULL,
    "ip_addr_mgmt" TEXT NOT NULL,
    "chassis_id" INTEGER NULL REFERENCES "cluster_chassis" ("id") ON DELETE CASCADE,
    "rack_id" INTEGER NULL REFERENCES "cluster_rack" ("id") ON DELETE CASCADE)sql";
    // The closing parenthesis is added at the return, so this comma continues the column list only
    // when more columns follow.
    if (stage != NodeStage::initial) {
        sql += R"sql(,
    "cpu" INTEGER NOT NULL CHECK ("cpu" >= 0),
)sql";
        sql += stage == NodeStage::sized ? R"(    "gpu" INTEGER NOT NULL CHECK ("gpu" >= 0),
)"
                                         : R"(    "gpu" INTEGER NULL CHECK ("gpu" >= 0),
)";
        sql += R"sql(    "mac" TEXT NOT NULL,
    "ram" INTEGER NOT NULL CHECK ("ram" >= 0))sql";
    }
    return sql + ")";
}

// Passed to every rebuild and run by 0001, so the node indexes are the same whichever migration
// last built the table.
const std::vector<std::string> kNodeIndexes = {
    R"(CREATE INDEX "cluster_node_chassis_id" ON "cluster_node" ("chassis_id"))",
    R"(CREATE INDEX "cluster_node_rack_id" ON "cluster_node" ("rack_id"))",
};

// The thirteen columns of every stage after initial, in table order. Each rebuild uses this as its
// target list, and 0004 also uses it as its source, because no value changes there.
const char* kNodeColumns =
    R"("id", "hostname", "type", "machine_type", "unit_location", "ip_addr", "ip_addr_mgmt", "chassis_id", "rack_id", "cpu", "gpu", "mac", "ram")";

}  // namespace

// Each entry pairs the name recorded in the database with the function that brings the schema to
// that step; node_table keeps all node shapes in one generator.
std::vector<framework::store::Migration> migrations() {
    using framework::store::rebuild_table;
    return {
        {"0001_initial",
         [](SQLite::Database& db) {
             // Creates the place hierarchy of location, room, row, rack and chassis, each child
             // with an index on its parent key.
             db.exec(R"sql(
CREATE TABLE "cluster_group" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL);
CREATE TABLE "cluster_location" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL);
CREATE TABLE "cluster_room" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "location_id" INTEGER NOT NULL REFERENCES "cluster_location" ("id") ON DELETE CASCADE);
CREATE INDEX "cluster_room_location_id" ON "cluster_room" ("location_id");
CREATE TABLE "cluster_row" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "order_index" INTEGER NOT NULL CHECK ("order_index" >= 0),
    "room_id" INTEGER NOT NULL REFERENCES "cluster_room" ("id") ON DELETE CASCADE);
CREATE INDEX "cluster_row_room_id" ON "cluster_row" ("room_id");
CREATE TABLE "cluster_rack" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "order_index" INTEGER NOT NULL CHECK ("order_index" >= 0),
    "row_id" INTEGER NOT NULL REFERENCES "cluster_row" ("id") ON DELETE CASCADE);
CREATE INDEX "cluster_rack_row_id" ON "cluster_rack" ("row_id");
-- The chassis gains its rack reference last, after the racks exist.
CREATE TABLE "cluster_chassis" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "unit_no" INTEGER NOT NULL,
    "unit_count" INTEGER NOT NULL,
    "unit_location" INTEGER NOT NULL,
    "machine_type" TEXT NOT NULL,
    "rack_id" INTEGER NOT NULL REFERENCES "cluster_rack" ("id") ON DELETE CASCADE);
CREATE INDEX "cluster_chassis_rack_id" ON "cluster_chassis" ("rack_id");
)sql");
             // Built by the same generator as the later stages, so the first form and every
             // rebuild share one column layout.
             db.exec(node_table(NodeStage::initial));
             for (const auto& index : kNodeIndexes) db.exec(index);
             db.exec(R"sql(
CREATE TABLE "cluster_node_groups" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "node_id" INTEGER NOT NULL REFERENCES "cluster_node" ("id") ON DELETE CASCADE,
    "group_id" INTEGER NOT NULL REFERENCES "cluster_group" ("id") ON DELETE CASCADE,
    UNIQUE ("node_id", "group_id"));
CREATE INDEX "cluster_node_groups_node_id" ON "cluster_node_groups" ("node_id");
CREATE INDEX "cluster_node_groups_group_id" ON "cluster_node_groups" ("group_id");
)sql");
         }},
        {"0002_node_cpu_node_gpu_node_mac_node_ram",
         [](SQLite::Database& db) {
             // Existing nodes get one-off values; only gpu keeps a default
             // (0), and the service fills that in, not the column.
             rebuild_table(db, "cluster_node", node_table(NodeStage::sized), kNodeColumns,
                           R"("id", "hostname", "type", "machine_type", "unit_location", "ip_addr", "ip_addr_mgmt", "chassis_id", "rack_id", 0, 0, '00-00-00-00-00', 0)",
                           kNodeIndexes);
         }},
        // Only the forms changed: chassis and rack may be left empty there.
        {"0003_alter_node_chassis_alter_node_rack", [](SQLite::Database&) {}},
        {"0004_alter_node_gpu",
         [](SQLite::Database& db) {
             // gpu only loses NOT NULL, so every column is copied as it is.
             rebuild_table(db, "cluster_node", node_table(NodeStage::gpu_optional), kNodeColumns,
                           kNodeColumns, kNodeIndexes);
         }},
        {"0005_alter_chassis_unit_location_alter_node_unit_location",
         [](SQLite::Database& db) {
             // Nodes without a unit get 1; the new upper bound (48) is an
             // input rule, not a store constraint.
             rebuild_table(db, "cluster_node", node_table(NodeStage::unit_required), kNodeColumns,
                           R"("id", "hostname", "type", "machine_type", COALESCE("unit_location", 1), "ip_addr", "ip_addr_mgmt", "chassis_id", "rack_id", "cpu", "gpu", "mac", "ram")",
                           kNodeIndexes);
         }},
    };
}

}  // namespace backend::cluster
