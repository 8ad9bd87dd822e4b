// The cluster topology: where the machines stand (location, room, row, rack,
// chassis), the node groups and the nodes. Plain records with their display
// strings and store operations; deleting a record deletes everything below it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace backend::cluster {

struct Location {
    std::int64_t id = 0;
    std::string name;

    std::string str() const { return name; }
    static std::vector<Location> all();
    static std::optional<Location> get(std::int64_t id);
    bool save();  // false when the stored row is gone
    static bool remove(std::int64_t id);
};

struct Room {
    std::int64_t id = 0;
    std::string name;
    std::int64_t location_id = 0;

    std::string str() const { return name; }
    static std::vector<Room> all();
    static std::optional<Room> get(std::int64_t id);
    bool save();  // false when the stored row is gone
    static bool remove(std::int64_t id);
};

struct Row {
    std::int64_t id = 0;
    std::string name;
    std::int64_t order_index = 0;
    std::int64_t room_id = 0;

    std::string str() const { return name; }
    static std::vector<Row> all();  // by order_index, then id
    static std::optional<Row> get(std::int64_t id);
    bool save();  // false when the stored row is gone
    static bool remove(std::int64_t id);
};

struct Rack {
    std::int64_t id = 0;
    std::string name;
    std::int64_t order_index = 0;
    std::int64_t row_id = 0;

    std::string str() const { return name; }
    static std::vector<Rack> all();  // by order_index over all rows, then id
    static std::optional<Rack> get(std::int64_t id);
    bool save();  // false when the stored row is gone
    static bool remove(std::int64_t id);
};

struct Chassis {
    std::int64_t id = 0;
    std::string name;
    std::int64_t unit_no = 0;
    std::int64_t unit_count = 1;
    std::int64_t unit_location = 0;  // rack unit, 1 to 48
    std::string machine_type;
    std::int64_t rack_id = 0;

    std::string str() const { return name; }
    static std::vector<Chassis> all();
    static std::optional<Chassis> get(std::int64_t id);
    bool save();  // false when the stored row is gone
    static bool remove(std::int64_t id);
};

struct Group {
    std::int64_t id = 0;
    std::string name;

    std::string str() const { return name; }
    static std::vector<Group> all();
    static std::optional<Group> get(std::int64_t id);
    static std::vector<Group> named(std::string_view name);  // exact, case-sensitive
    bool save();  // false when the stored row is gone
    static bool remove(std::int64_t id);
};

// A node save that breaks the placement rule. Not a field validation
// failure: it surfaces as a failed request.
struct PlacementError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct NodeType {
    const char* code;
    const char* label;
};

struct Node {
    static constexpr const char* HEAD = "h";
    static constexpr const char* LOGIN = "l";
    static constexpr const char* COMPUTE = "c";

    std::int64_t id = 0;
    std::string hostname;
    std::string type;
    std::string machine_type;
    std::int64_t unit_location = 0;  // slot in its chassis, or rack unit; 1 to 48
    std::string ip_addr;
    std::string ip_addr_mgmt;
    std::optional<std::int64_t> chassis_id;
    std::optional<std::int64_t> rack_id;
    std::int64_t cpu = 0;
    std::optional<std::int64_t> gpu = 0;  // may be missing
    std::string mac;
    std::int64_t ram = 0;
    // groups: links in cluster_node_groups

    std::string str() const { return hostname; }
    // The label of the type ("Head", "Login", "Compute"); an unknown code as stored.
    std::string get_type_display() const;

    static std::vector<Node> all();
    static std::optional<Node> get(std::int64_t id);
    // Applies the placement rule before anything is written; throws
    // PlacementError and writes nothing when it fails.
    bool save();  // false when the stored row is gone
    static bool remove(std::int64_t id);

    // The placement rule's message for a node with or without each
    // reference; nullopt when the placement is allowed.
    static std::optional<std::string> placement_error(bool has_chassis, bool has_rack);

    std::vector<Group> groups() const;            // ascending id
    void add_group(std::int64_t group_id) const;  // a link exists once
    // Links exactly these groups; joins the caller's transaction when one is open.
    void set_groups(const std::vector<std::int64_t>& group_ids) const;
    void clear_groups() const;
};

// Node types in the order in which they are offered.
inline constexpr NodeType NODE_TYPES[] = {
    {Node::HEAD, "Head"}, {Node::LOGIN, "Login"}, {Node::COMPUTE, "Compute"}};

// The groups of every node that has any, each list in ascending group id:
// one query for listings of many nodes.
std::unordered_map<std::int64_t, std::vector<Group>> groups_by_node();

// Creates many records with statements prepared once per kind, for the
// import's thousands of rows. Saves as each record's own save() does, the
// placement rule included; the caller holds the transaction. Lives no
// longer than the transaction and the thread's connection.
class BulkCreator {
  public:
    BulkCreator();
    ~BulkCreator();
    BulkCreator(const BulkCreator&) = delete;
    BulkCreator& operator=(const BulkCreator&) = delete;

    void create(Location& record);
    void create(Room& record);
    void create(Row& record);
    void create(Rack& record);
    void create(Chassis& record);
    void create(Group& record);
    void create(Node& record);                                // throws PlacementError
    void add_group(const Node& node, std::int64_t group_id);  // a link exists once

  private:
    struct Statements;
    std::unique_ptr<Statements> statements_;
};

// A read transaction: everything read while it lives comes from one state of
// the store, even while others write.
class ReadSnapshot {
  public:
    ReadSnapshot();
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  private:
    bool owned_ = false;
};

}  // namespace backend::cluster
