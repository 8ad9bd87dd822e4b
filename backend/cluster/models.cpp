/*
 * Maps the cluster records onto their SQLite tables and adds the node-specific operations. Each
 * Record specialisation names a table, its writable columns in bind order, a default ORDER BY, and
 * a reader that expects id first and then those columns; the shared store code and the insert
 * helpers here build their SQL from it. Node saves and bulk inserts both refuse a node placed in
 * neither or both of a chassis and a rack. Group links are set, read and bulk-added through
 * cluster_node_groups, and ReadSnapshot opens a transaction for consistent reads only when none is
 * already open.
 */
#include "backend/cluster/models.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "framework/store/records.h"

namespace store = framework::store;
using backend::cluster::Chassis;
using backend::cluster::Group;
using backend::cluster::Location;
using backend::cluster::Node;
using backend::cluster::Rack;
using backend::cluster::Room;
using backend::cluster::Row;

template <>
struct store::Record<Location> {
    static constexpr const char* table = "cluster_location";
    static constexpr const char* columns[] = {"name"};
    static constexpr const char* order = "\"id\"";
    // bind and columns must list fields in the same order, starting at position 1. The id is never
    // bound, so an insert lets the database assign it.
    static void bind(SQLite::Statement& q, const Location& r) { q.bind(1, r.name); }
    static Location read(SQLite::Statement& q) {
        // Column 0 is the id; the remaining indexes are the columns entries shifted by one.
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString()};
    }
};

template <>
struct store::Record<Room> {
    static constexpr const char* table = "cluster_room";
    static constexpr const char* columns[] = {"name", "location_id"};
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const Room& r) {
        q.bind(1, r.name);
        q.bind(2, r.location_id);
    }
    static Room read(SQLite::Statement& q) {
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64()};
    }
};

template <>
struct store::Record<Row> {
    static constexpr const char* table = "cluster_row";
    static constexpr const char* columns[] = {"name", "order_index", "room_id"};
    // Rows sort by their explicit position, with id breaking ties between equal order_index
    // values.
    static constexpr const char* order = "\"order_index\", \"id\"";
    static void bind(SQLite::Statement& q, const Row& r) {
        q.bind(1, r.name);
        q.bind(2, r.order_index);
        q.bind(3, r.room_id);
    }
    static Row read(SQLite::Statement& q) {
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                q.getColumn(3).getInt64()};
    }
};

template <>
struct store::Record<Rack> {
    static constexpr const char* table = "cluster_rack";
    static constexpr const char* columns[] = {"name", "order_index", "row_id"};
    static constexpr const char* order = "\"order_index\", \"id\"";
    static void bind(SQLite::Statement& q, const Rack& r) {
        q.bind(1, r.name);
        q.bind(2, r.order_index);
        q.bind(3, r.row_id);
    }
    static Rack read(SQLite::Statement& q) {
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                q.getColumn(3).getInt64()};
    }
};

template <>
struct store::Record<Chassis> {
    static constexpr const char* table = "cluster_chassis";
    static constexpr const char* columns[] = {"name",          "unit_no",      "unit_count",
                                              "unit_location", "machine_type", "rack_id"};
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const Chassis& r) {
        q.bind(1, r.name);
        q.bind(2, r.unit_no);
        q.bind(3, r.unit_count);
        q.bind(4, r.unit_location);
        q.bind(5, r.machine_type);
        q.bind(6, r.rack_id);
    }
    static Chassis read(SQLite::Statement& q) {
        Chassis r;
        r.id = q.getColumn(0).getInt64();
        r.name = q.getColumn(1).getString();
        r.unit_no = q.getColumn(2).getInt64();
        r.unit_count = q.getColumn(3).getInt64();
        r.unit_location = q.getColumn(4).getInt64();
        r.machine_type = q.getColumn(5).getString();
        r.rack_id = q.getColumn(6).getInt64();
        return r;
    }
};

template <>
struct store::Record<Group> {
    static constexpr const char* table = "cluster_group";
    static constexpr const char* columns[] = {"name"};
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const Group& r) { q.bind(1, r.name); }
    static Group read(SQLite::Statement& q) {
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString()};
    }
};

template <>
struct store::Record<Node> {
    static constexpr const char* table = "cluster_node";
    // Positions 7, 8 and 10 go through bind_optional because chassis_id, rack_id and gpu are the
    // nullable columns.
    static constexpr const char* columns[] = {
        "hostname",   "type",    "machine_type", "unit_location", "ip_addr", "ip_addr_mgmt",
        "chassis_id", "rack_id", "cpu",          "gpu",           "mac",     "ram"};
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const Node& r) {
        q.bind(1, r.hostname);
        q.bind(2, r.type);
        q.bind(3, r.machine_type);
        q.bind(4, r.unit_location);
        q.bind(5, r.ip_addr);
        q.bind(6, r.ip_addr_mgmt);
        store::bind_optional(q, 7, r.chassis_id);
        store::bind_optional(q, 8, r.rack_id);
        q.bind(9, r.cpu);
        store::bind_optional(q, 10, r.gpu);
        q.bind(11, r.mac);
        q.bind(12, r.ram);
    }
    static Node read(SQLite::Statement& q) {
        Node r;
        r.id = q.getColumn(0).getInt64();
        r.hostname = q.getColumn(1).getString();
        r.type = q.getColumn(2).getString();
        r.machine_type = q.getColumn(3).getString();
        r.unit_location = q.getColumn(4).getInt64();
        r.ip_addr = q.getColumn(5).getString();
        r.ip_addr_mgmt = q.getColumn(6).getString();
        // optional_int reads the nullable columns back into the optionals.
        r.chassis_id = store::optional_int(q.getColumn(7));
        r.rack_id = store::optional_int(q.getColumn(8));
        r.cpu = q.getColumn(9).getInt64();
        r.gpu = store::optional_int(q.getColumn(10));
        r.mac = q.getColumn(11).getString();
        r.ram = q.getColumn(12).getInt64();
        return r;
    }
};

namespace backend::cluster {
namespace {

// SQLite leaves autocommit mode while a BEGIN is open, so 0 means a transaction is already active
// on the shared connection.
bool in_transaction() {
    return sqlite3_get_autocommit(store::db().getHandle()) == 0;
}

// OR IGNORE together with the table's UNIQUE (node_id, group_id) turns re-adding an existing link
// into a no-op rather than an error.
constexpr const char* kAddLink =
    "INSERT OR IGNORE INTO \"cluster_node_groups\" (\"node_id\", \"group_id\") VALUES (?, ?)";

// Example: for Location this yields INSERT INTO "cluster_location" ("name") VALUES (?), with one
// placeholder per entry in columns.
template <class T>
std::string insert_sql() {
    std::string names, marks;
    for (const char* c : store::Record<T>::columns) {
        if (!names.empty()) {
            names += ", ";
            marks += ", ";
        }
        names += std::string("\"") + c + "\"";
        marks += "?";
    }
    return "INSERT INTO \"" + std::string(store::Record<T>::table) + "\" (" + names + ") VALUES (" +
           marks + ")";
}

// A statement prepared on first use and reset for every later one.
SQLite::Statement& reuse(std::optional<SQLite::Statement>& statement, const std::string& sql) {
    // reset keeps the old bindings, but every caller binds every position again, so values from
    // the previous run never carry over.
    if (!statement)
        statement.emplace(store::db(), sql);
    else
        statement->reset();
    return *statement;
}

// After the insert, the new row id is written back into the record, so later inserts can use it as
// a parent key.
template <class T>
void insert(std::optional<SQLite::Statement>& statement, T& record) {
    SQLite::Statement& q = reuse(statement, insert_sql<T>());
    store::Record<T>::bind(q, record);
    q.exec();
    // This reads the connection's most recent insert, so it must come before any other insert on
    // the same connection.
    record.id = store::db().getLastInsertRowid();
}

}  // namespace

FRAMEWORK_RECORD_OPERATIONS(Location)
FRAMEWORK_RECORD_OPERATIONS(Room)
FRAMEWORK_RECORD_OPERATIONS(Row)
FRAMEWORK_RECORD_OPERATIONS(Rack)
FRAMEWORK_RECORD_OPERATIONS(Chassis)
FRAMEWORK_RECORD_OPERATIONS(Group)
FRAMEWORK_RECORD_OPERATIONS(Node)

bool Location::save() { return store::save(*this); }
bool Room::save() { return store::save(*this); }
bool Row::save() { return store::save(*this); }
bool Rack::save() { return store::save(*this); }
bool Chassis::save() { return store::save(*this); }
bool Group::save() { return store::save(*this); }

// Uses SQLite's default case-sensitive equality. Several groups can come back, since the column is
// not unique.
std::vector<Group> Group::named(std::string_view name) {
    return store::select<Group>("\"name\" = ?", "", std::string(name));
}

// Returns the raw code when it is not listed in NODE_TYPES.
std::string Node::get_type_display() const {
    for (const auto& t : NODE_TYPES)
        if (type == t.code) return t.label;
    return type;
}

// Exactly one placement is accepted: chassis only or rack only returns nothing, while neither or
// both returns the message to show.
std::optional<std::string> Node::placement_error(bool has_chassis, bool has_rack) {
    if (!has_chassis && !has_rack)
        return "One of chassis or rack must be entered, both cannot be none";
    if (has_chassis && has_rack) return "Only one of chassis or rack must be entered, not both";
    return std::nullopt;
}

// The placement is checked before the database is touched, so a node breaking the rule is never
// written, even though both columns are nullable.
bool Node::save() {
    if (auto refused = placement_error(chassis_id.has_value(), rack_id.has_value()))
        throw PlacementError(*refused);
    return store::save(*this);
}

std::vector<Group> Node::groups() const {
    SQLite::Statement q(store::db(),
                        "SELECT g.\"id\", g.\"name\" FROM \"cluster_group\" g "
                        "JOIN \"cluster_node_groups\" l ON l.\"group_id\" = g.\"id\" "
                        "WHERE l.\"node_id\" = ? ORDER BY g.\"id\"");
    q.bind(1, id);
    std::vector<Group> out;
    while (q.executeStep()) out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString()});
    return out;
}

// Prepares a fresh statement on every call; BulkCreator::add_group keeps one for repeated inserts
// instead.
void Node::add_group(std::int64_t group_id) const {
    SQLite::Statement q(store::db(), kAddLink);
    q.bind(1, id);
    q.bind(2, group_id);
    q.exec();
}

void Node::clear_groups() const {
    SQLite::Statement q(store::db(), "DELETE FROM \"cluster_node_groups\" WHERE \"node_id\" = ?");
    q.bind(1, id);
    q.exec();
}

// Replaces the node's links as one unit. Its own transaction is opened only when none is active;
// otherwise the work joins the caller's transaction. If a link insert throws, tx is left
// uncommitted.
void Node::set_groups(const std::vector<std::int64_t>& group_ids) const {
    std::optional<store::Transaction> tx;
    if (!in_transaction()) tx.emplace();
    clear_groups();
    for (const auto g : group_ids) add_group(g);
    if (tx) tx->commit();
}

// One query for all nodes instead of one per node. Nodes without groups are simply absent from the
// map, and each list is in group id order.
std::unordered_map<std::int64_t, std::vector<Group>> groups_by_node() {
    SQLite::Statement q(store::db(),
                        "SELECT l.\"node_id\", g.\"id\", g.\"name\" FROM \"cluster_node_groups\" l "
                        "JOIN \"cluster_group\" g ON g.\"id\" = l.\"group_id\" "
                        "ORDER BY l.\"node_id\", g.\"id\"");
    std::unordered_map<std::int64_t, std::vector<Group>> out;
    while (q.executeStep())
        out[q.getColumn(0).getInt64()].push_back(
            {q.getColumn(1).getInt64(), q.getColumn(2).getString()});
    return out;
}

// One lazily prepared statement per record type, kept for the creator's lifetime so repeated
// creates of one type reuse the same insert.
struct BulkCreator::Statements {
    std::optional<SQLite::Statement> location, room, row, rack, chassis, group, node, link;
};

BulkCreator::BulkCreator() : statements_(std::make_unique<Statements>()) {}
// Defined here, where Statements is a complete type, so the unique_ptr can delete it.
BulkCreator::~BulkCreator() = default;

void BulkCreator::create(Location& r) {
    insert(statements_->location, r);
}
void BulkCreator::create(Room& r) {
    insert(statements_->room, r);
}
void BulkCreator::create(Row& r) {
    insert(statements_->row, r);
}
void BulkCreator::create(Rack& r) {
    insert(statements_->rack, r);
}
void BulkCreator::create(Chassis& r) {
    insert(statements_->chassis, r);
}
void BulkCreator::create(Group& r) {
    insert(statements_->group, r);
}

// Applies the same placement rule as Node::save before the prepared insert runs.
void BulkCreator::create(Node& r) {
    if (auto refused = Node::placement_error(r.chassis_id.has_value(), r.rack_id.has_value()))
        throw PlacementError(*refused);
    insert(statements_->node, r);
}

// Only node.id is used, so the node must have been created first.
void BulkCreator::add_group(const Node& node, std::int64_t group_id) {
    SQLite::Statement& q = reuse(statements_->link, kAddLink);
    q.bind(1, node.id);
    q.bind(2, group_id);
    q.exec();
}

// Opens a deferred transaction so that every read until destruction sees one database state.
// Inside a caller's transaction it does nothing and owns nothing.
ReadSnapshot::ReadSnapshot() {
    if (in_transaction()) return;  // the caller's transaction already gives one state
    store::db().exec("BEGIN");
    owned_ = true;
}

// Only the owner ends the transaction. If COMMIT throws, ROLLBACK is tried, and both are caught
// because an exception leaving a destructor would terminate the program.
ReadSnapshot::~ReadSnapshot() {
    if (!owned_) return;
    try {
        store::db().exec("COMMIT");
    } catch (...) {
        try {
            store::db().exec("ROLLBACK");
        } catch (...) {
        }
    }
}

}  // namespace backend::cluster
