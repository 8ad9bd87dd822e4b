// The schema that the migration history produces, what the store enforces,
// and upgrades of files made by older releases.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "framework/store/db.h"
#include "framework/store/migrations.h"
#include "tests/support/fixtures.h"

using framework::store::db;
using testing_support::DatabaseTest;

namespace {

std::vector<std::string> columns(const std::string& table) {
    SQLite::Statement q(db(), "SELECT name FROM pragma_table_info(?) ORDER BY cid");
    q.bind(1, table);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
}

// A table name is an identifier and cannot be bound as a parameter, so it is spliced between
// double quotes. Every caller in this file passes a literal table name.
std::int64_t count(const std::string& table) {
    SQLite::Statement q(db(), "SELECT COUNT(*) FROM \"" + table + "\"");
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// getLastInsertRowid reports the rowid of the most recent successful INSERT on this connection, so
// the result only means something when sql is a single INSERT.
std::int64_t insert(const std::string& sql) {
    db().exec(sql);
    return db().getLastInsertRowid();
}

// A small cluster: location > room > row > rack > chassis, with a node in the
// chassis and one directly in the rack, and a group linked to both.
void seed_cluster() {
    // The ids are fixed so that tests can address rows directly. Node 1 hangs off chassis 1 and
    // has no rack; node 2 has no chassis, sits in rack 1 and has gpu NULL. Both nodes link to
    // group 1.
    db().exec(R"sql(
INSERT INTO cluster_location (id, name) VALUES (1, 'L');
INSERT INTO cluster_room (id, name, location_id) VALUES (1, 'R', 1);
INSERT INTO cluster_row (id, name, order_index, room_id) VALUES (1, 'W', 1, 1);
INSERT INTO cluster_rack (id, name, order_index, row_id) VALUES (1, 'K', 1, 1);
INSERT INTO cluster_chassis (id, name, unit_no, unit_count, unit_location, machine_type, rack_id)
    VALUES (1, 'C', 1, 1, 1, 'm', 1);
INSERT INTO cluster_group (id, name) VALUES (1, 'G');
INSERT INTO cluster_node (id, hostname, type, machine_type, unit_location, ip_addr, ip_addr_mgmt,
    chassis_id, rack_id, cpu, gpu, mac, ram) VALUES
    (1, 'in-chassis', 'c', 'm', 1, 'a', 'b', 1, NULL, 1, 0, 'x', 1),
    (2, 'in-rack', 'c', 'm', 2, 'a', 'b', NULL, 1, 1, NULL, 'x', 1);
INSERT INTO cluster_node_groups (node_id, group_id) VALUES (1, 1), (2, 1);
)sql");
}

// Version 1 is linked to both operating systems. There is one install step per operating system,
// and both steps use component 1. The single installation points at operating system 1, so
// deleting OS 1 later removes it.
void seed_catalogue() {
    db().exec(R"sql(
INSERT INTO main_operatingsystem (id, name) VALUES (1, 'rocky'), (2, 'sles');
INSERT INTO main_ruxaversion (id, name) VALUES (1, '7.1.0');
INSERT INTO main_ruxaversion_operating_systems (ruxaversion_id, operatingsystem_id) VALUES (1, 1), (1, 2);
INSERT INTO main_ruxacomponentgroup (id, name, order_index) VALUES (1, 'core', 1);
INSERT INTO main_ruxacomponent (id, name, group_id) VALUES (1, 'base', 1);
INSERT INTO main_command (id, name, value) VALUES (1, 'ls', 'ls -l');
INSERT INTO main_installstep (order_index, command_id, ruxacomponent_id, ruxaversion_id, operatingsystem_id)
    VALUES (1, 1, 1, 1, 1), (2, 1, 1, 1, 2);
INSERT INTO main_installation (created_at, updated_at, key, has_prereqs, status, log, ruxaversion_id, operatingsystem_id)
    VALUES ('2026-01-01 00:00:00', '2026-01-01 00:00:00', '__key__', 0, 'P', '{}', 1, 1);
)sql");
}

}  // namespace

TEST_F(DatabaseTest, TablesHaveTheirColumnsInOrder) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"main_operatingsystem", {"id", "name"}},
        {"main_ruxaversion", {"id", "name"}},
        {"main_ruxaversion_operating_systems", {"id", "ruxaversion_id", "operatingsystem_id"}},
        {"main_ruxacomponentgroup", {"id", "name", "order_index"}},
        {"main_ruxacomponent", {"id", "name", "group_id"}},
        {"main_command", {"id", "name", "value"}},
        {"main_installstep", {"id", "order_index", "command_id", "ruxacomponent_id", "ruxaversion_id", "operatingsystem_id"}},
        {"main_validatestep", {"id", "label", "order_index", "return_code", "output", "command_id", "ruxaversion_id", "operatingsystem_id"}},
        {"main_environmentvariable", {"id", "name", "value", "ruxaversion_id", "operatingsystem_id"}},
        {"main_installation", {"id", "created_at", "updated_at", "key", "has_prereqs", "status", "log", "ruxaversion_id", "operatingsystem_id"}},
        {"main_prereqmd5", {"id", "name", "value", "ruxaversion_id", "operatingsystem_id"}},
        {"cluster_location", {"id", "name"}},
        {"cluster_room", {"id", "name", "location_id"}},
        {"cluster_row", {"id", "name", "order_index", "room_id"}},
        {"cluster_rack", {"id", "name", "order_index", "row_id"}},
        {"cluster_chassis", {"id", "name", "unit_no", "unit_count", "unit_location", "machine_type", "rack_id"}},
        {"cluster_group", {"id", "name"}},
        {"cluster_node", {"id", "hostname", "type", "machine_type", "unit_location", "ip_addr", "ip_addr_mgmt", "chassis_id", "rack_id", "cpu", "gpu", "mac", "ram"}},
        {"cluster_node_groups", {"id", "node_id", "group_id"}},
    };
    // Streaming the table name makes a failure say which table's column list differs.
    for (const auto& [table, cols] : expected) EXPECT_EQ(columns(table), cols) << table;
    // Every reference is indexed.
    SQLite::Statement q(db(), R"sql(
        SELECT m.name, f."from" FROM sqlite_master m, pragma_foreign_key_list(m.name) f
        WHERE m.type = 'table' AND NOT EXISTS (
            SELECT 1 FROM pragma_index_list(m.name) il, pragma_index_info(il.name) ii
            WHERE ii.name = f."from" AND ii.seqno = 0))sql");
    while (q.executeStep()) ADD_FAILURE() << q.getColumn(0).getString() << "." << q.getColumn(1).getString();
}

// Rows for the "framework" app are skipped; they are the migration machinery's own bookkeeping.
// The expected list is in applied order, main before cluster, each app numbered in sequence.
TEST_F(DatabaseTest, BookkeepingListsEveryMigrationAndMigrateIsIdempotent) {
    std::vector<std::string> names;
    for (const auto& a : framework::store::migration_history().applied(db()))
        if (a.app != "framework") names.push_back(a.app + "." + a.name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "main.0001_initial", "main.0002_validatestep", "main.0003_prereqmd5",
                         "cluster.0001_initial", "cluster.0002_node_cpu_node_gpu_node_mac_node_ram",
                         "cluster.0003_alter_node_chassis_alter_node_rack", "cluster.0004_alter_node_gpu",
                         "cluster.0005_alter_chassis_unit_location_alter_node_unit_location"}));
    // migrate returns the migrations it applied. An empty result on an already current database
    // shows that nothing is run twice.
    EXPECT_TRUE(framework::store::migration_history().migrate(db()).empty());
}

// Both seeds are needed because the refused statements update or duplicate seeded rows. A
// statement that silently succeeded would leave the test's later state changed.
TEST_F(DatabaseTest, StoreRefusesWhatItMustRefuse) {
    seed_catalogue();
    seed_cluster();
    // Each statement breaks a single rule, so the throw can only come from that rule. location_id
    // = 99 is refused only if foreign keys are enforced on this connection.
    const char* refused[] = {
        // negative non-negative integers
        "UPDATE cluster_node SET cpu = -1 WHERE id = 1",
        "UPDATE cluster_node SET ram = -1 WHERE id = 1",
        "UPDATE cluster_node SET gpu = -1 WHERE id = 1",
        "UPDATE cluster_row SET order_index = -1",
        "UPDATE main_installstep SET order_index = -1",
        // missing required values and broken references
        "UPDATE cluster_node SET mac = NULL",
        "UPDATE cluster_room SET location_id = 99",
        // invalid JSON, a second installation
        "UPDATE main_installation SET log = '{'",
        "INSERT INTO main_installation (created_at, updated_at, key, has_prereqs, status, log, "
        "ruxaversion_id, operatingsystem_id) VALUES ('x', 'x', '__key__', 0, 'P', '{}', 1, 1)",
        // a link exists once
        "INSERT INTO cluster_node_groups (node_id, group_id) VALUES (1, 1)",
        "INSERT INTO main_ruxaversion_operating_systems (ruxaversion_id, operatingsystem_id) VALUES (1, 1)",
    };
    // Each statement must raise SQLite::Exception through db().exec. The statement text is
    // streamed so that a failure names the rule that was not enforced.
    for (const char* sql : refused) EXPECT_THROW(db().exec(sql), SQLite::Exception) << sql;
    // Widths are not the store's business; a missing gpu is allowed.
    db().exec("UPDATE cluster_location SET name = '" + std::string(300, 'x') + "'");
    // This succeeds on both seeded nodes, including node 1, whose gpu was 0.
    db().exec("UPDATE cluster_node SET gpu = NULL");
}

// Trace with the seeds. Deleting component group 1 removes component 1, and through it both
// install steps. Deleting OS 1 removes the installation and the link (1,1), leaving version 1 and
// the link (1,2).
TEST_F(DatabaseTest, DeletionsCascadeThroughEveryReference) {
    seed_catalogue();
    seed_cluster();
    db().exec("DELETE FROM main_ruxacomponentgroup WHERE id = 1");
    EXPECT_EQ(count("main_ruxacomponent"), 0);
    EXPECT_EQ(count("main_installstep"), 0);

    db().exec("DELETE FROM main_operatingsystem WHERE id = 1");
    EXPECT_EQ(count("main_installation"), 0);
    EXPECT_EQ(count("main_ruxaversion"), 1);  // a link never deletes the other side
    EXPECT_EQ(count("main_ruxaversion_operating_systems"), 1);

    // Only node 1 references chassis 1; node 2 has chassis_id NULL and survives.
    db().exec("DELETE FROM cluster_chassis WHERE id = 1");
    EXPECT_EQ(count("cluster_node"), 1);  // the node directly in the rack stays
    // Deleting the group cascades to its link rows only, so the node count stays at 1.
    db().exec("DELETE FROM cluster_group WHERE id = 1");
    EXPECT_EQ(count("cluster_node"), 1);
    EXPECT_EQ(count("cluster_node_groups"), 0);
    // The cascade runs through location, room, row, rack and node 2, so each of the four tables
    // ends up empty.
    db().exec("DELETE FROM cluster_location");
    for (const char* t : {"cluster_room", "cluster_row", "cluster_rack", "cluster_node"}) EXPECT_EQ(count(t), 0) << t;
}

// The ids behave like AUTOINCREMENT rather than plain rowids. With an empty table, first is 1 and
// second is 2. After 2 is deleted, a plain rowid table would hand out max(rowid) + 1 = 2 again,
// but here the next id is 3.
TEST_F(DatabaseTest, IdsAreNeverReused) {
    const auto first = insert("INSERT INTO cluster_group (name) VALUES ('a')");
    const auto second = insert("INSERT INTO cluster_group (name) VALUES ('b')");
    db().exec("DELETE FROM cluster_group WHERE id = " + std::to_string(second));
    EXPECT_EQ(insert("INSERT INTO cluster_group (name) VALUES ('c')"), second + 1);
    EXPECT_GT(second, first);
}

// The store is pointed at a fresh file under tmp before db() is used here. The history is then
// migrated only up to each app's 0001_initial, so the schema matches that of an older release.
class UpgradeTest : public DatabaseTest {
protected:
    void SetUp() override {
        framework::store::set_database_path((tmp.path() / "old.sqlite3").string());
        auto& history = framework::store::migration_history();
        history.migrate(db(), framework::store::AppliedMigration{"main", "0001_initial"});
        history.migrate(db(), framework::store::AppliedMigration{"cluster", "0001_initial"});
    }
};

// The starting schema has 9 node columns and no validate-step table. Node 3 is inserted and then
// deleted so that id 3 has been consumed before the upgrade.
TEST_F(UpgradeTest, CarriesNodesOverWithTheOneOffValues) {
    EXPECT_EQ(columns("cluster_node").size(), 9u);
    EXPECT_EQ(columns("main_validatestep").size(), 0u);
    db().exec(R"sql(
INSERT INTO cluster_location (id, name) VALUES (1, 'L');
INSERT INTO cluster_room (id, name, location_id) VALUES (1, 'R', 1);
INSERT INTO cluster_row (id, name, order_index, room_id) VALUES (1, 'W', 1, 1);
INSERT INTO cluster_rack (id, name, order_index, row_id) VALUES (1, 'K', 1, 1);
INSERT INTO cluster_group (id, name) VALUES (1, 'G');
INSERT INTO cluster_node (id, hostname, type, machine_type, unit_location, ip_addr, ip_addr_mgmt, chassis_id, rack_id)
    VALUES (1, 'placed', 'h', 'm', 7, '10.0.0.1', '10.1.0.1', NULL, 1),
           (2, 'unplaced', 'c', 'm', NULL, '10.0.0.2', '10.1.0.2', NULL, 1),
           (3, 'gone', 'c', 'm', 1, 'a', 'b', NULL, 1);
INSERT INTO cluster_node_groups (node_id, group_id) VALUES (1, 1), (2, 1);
DELETE FROM cluster_node WHERE id = 3;
)sql");
    // 7 = main 0002 and 0003 (2) + cluster 0002 to 0005 (4) + the machinery (1). Afterwards the
    // node table has 13 columns, as in the first test.
    const auto applied = framework::store::migration_history().migrate(db());
    EXPECT_EQ(applied.size(), 7u);  // the rest of both histories and the machinery
    EXPECT_EQ(columns("cluster_node").size(), 13u);

    SQLite::Statement q(db(), "SELECT id, hostname, unit_location, cpu, gpu, mac, ram, rack_id FROM cluster_node ORDER BY id");
    // Node 1 keeps unit_location 7. The new cpu, gpu and ram columns are filled with 0 and mac
    // with "00-00-00-00-00" for rows that existed before.
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(2).getInt(), 7);
    EXPECT_EQ(q.getColumn(3).getInt(), 0);
    EXPECT_EQ(q.getColumn(4).getInt(), 0);
    EXPECT_EQ(q.getColumn(5).getString(), "00-00-00-00-00");
    EXPECT_EQ(q.getColumn(6).getInt(), 0);
    // Node 2 had unit_location NULL, and the migration turned it into 1.
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(1).getString(), "unplaced");
    EXPECT_EQ(q.getColumn(2).getInt(), 1);
    // Node 3 was deleted before the upgrade, so only two rows come back.
    EXPECT_FALSE(q.executeStep());
    EXPECT_EQ(count("cluster_node_groups"), 2);  // the rebuilds keep the links

    // The one-off values are no defaults, the freed id 3 stays used, and the
    // references still cascade.
    EXPECT_THROW(db().exec("INSERT INTO cluster_node (hostname, type, machine_type, unit_location, ip_addr, "
                           "ip_addr_mgmt, rack_id, gpu) VALUES ('n', 'c', 'm', 1, 'a', 'b', 1, 0)"),
                 SQLite::Exception);
    // The insert just before this, which leaves out cpu, mac and ram, was refused, so the one-off
    // values are not column defaults. Here every column is given and gpu is NULL. The new id is 4,
    // not 3, because the deleted id 3 remains used across the table rebuilds.
    EXPECT_EQ(insert("INSERT INTO cluster_node (hostname, type, machine_type, unit_location, ip_addr, ip_addr_mgmt, "
                     "rack_id, cpu, gpu, mac, ram) VALUES ('n', 'c', 'm', 1, 'a', 'b', 1, 1, NULL, 'm', 1)"),
              4);
    // Both remaining nodes have rack_id 1, so the delete removes them, and their group links go
    // with them.
    db().exec("DELETE FROM cluster_rack");
    EXPECT_EQ(count("cluster_node"), 0);
    EXPECT_EQ(count("cluster_node_groups"), 0);
}
