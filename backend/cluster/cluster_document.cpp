/*
 * Imports a cluster document into the store and exports the stored cluster in the same shape.
 * ClusterImportSerializer::is_valid first runs every item through its field rules (read_list with
 * one serializer function per list) and keeps the items in member vectors; only when all pass does
 * validate check the cross-list positions and order indexes. create must follow a successful
 * is_valid: it deletes the stored cluster and creates records list by list, parents first, turning
 * each position into the new record's id through Ids vectors. get_cluster_config does the reverse,
 * turning stored ids back into positions with positions().
 */
#include "backend/cluster/cluster_document.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "backend/cluster/serializers.h"
#include "framework/log.h"
#include "framework/rest/validation.h"
#include "framework/store/db.h"

namespace backend::cluster {
namespace {

namespace store = framework::store;
using framework::rest::as_integer;
using framework::rest::Fields;
using framework::rest::IntegerRule;
using framework::rest::TextRule;
namespace messages = framework::rest::messages;

constexpr TextRule kName{.max_length = 256};
constexpr TextRule kAddress{.max_length = 15};
constexpr TextRule kMac{.max_length = 17};
// No bounds here: validate checks each position against the size of the list it points into,
// negatives included.
constexpr IntegerRule kPosition{};
// A unit location must lie between 1 and 48.
constexpr IntegerRule kUnitLocation{.min = 1, .max = 48};
// The store refuses negative counts and indexes; refusing them with the
// field rules keeps such a document from getting as far as the replacement.
constexpr IntegerRule kNonNegative{.min = 0};
// The key may be absent or null; either way the optional stays empty.
constexpr IntegerRule kOptionalPosition{.required = false, .allow_null = true};

// Assigns only when the field yielded a value, so an absent optional field keeps the item's
// default, such as unit_count 1 in ChassisItem.
template <class T>
void set(std::optional<T>&& value, T& target) {
    if (value) target = std::move(*value);
}

// The item representations of the import, one per list.

void LocationSerializer(Fields& f, std::string& name) {
    set(f.text("name", kName), name);
}

// Groups have the same shape as locations: a name and nothing else.
void GroupSerializer(Fields& f, std::string& name) {
    set(f.text("name", kName), name);
}

void RoomSerializer(Fields& f, RoomItem& r) {
    set(f.text("name", kName), r.name);
    set(f.integer("location", kPosition), r.location);
}

void RowSerializer(Fields& f, RowItem& r) {
    set(f.text("name", kName), r.name);
    set(f.integer("room", kPosition), r.room);
    set(f.integer("order_index", kNonNegative), r.order_index);
}

void RackSerializer(Fields& f, RackItem& r) {
    set(f.text("name", kName), r.name);
    set(f.integer("row", kPosition), r.row);
    set(f.integer("order_index", kNonNegative), r.order_index);
}

// unit_count is optional and falls back to the ChassisItem default of 1.
void ChassisSerializer(Fields& f, ChassisItem& r) {
    set(f.text("name", kName), r.name);
    set(f.integer("rack", kPosition), r.rack);
    set(f.integer("unit_no"), r.unit_no);
    set(f.integer("unit_count", {.required = false}), r.unit_count);
    set(f.integer("unit_location", kUnitLocation), r.unit_location);
    set(f.text("machine_type", kName), r.machine_type);
}

// A list of integers; failures keyed by the entry's index.
void position_list(Fields& f, const std::string& key, std::vector<std::int64_t>& out) {
    // A missing list leaves out empty. For [0, null, "x"], out becomes [0] and errors becomes
    // {"1": [null message], "2": [integer message]}, reported under the list's key.
    const Json* list = f.list(key);
    if (!list) return;
    Json errors = Json::object();
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Json& entry = (*list)[i];
        if (const auto value = entry.is_null() ? std::nullopt : as_integer(entry))
            out.push_back(*value);
        else
            errors[std::to_string(i)] =
                Json::array({entry.is_null() ? messages::null : messages::integer});
    }
    if (!errors.empty()) f.fail_nested(key, std::move(errors));
}

void ClusterImportNodeSerializer(Fields& f, NodeItem& item) {
    // The node's own fields are written straight into item.node; its references stay in the item
    // as positions.
    Node& n = item.node;
    set(f.text("hostname", kName), n.hostname);
    set(f.choice("type", {Node::HEAD, Node::LOGIN, Node::COMPUTE}), n.type);
    set(f.text("machine_type", kName), n.machine_type);
    position_list(f, "groups", item.groups);
    // Assigned without set, so an absent or null chassis leaves the optional empty instead of
    // keeping an earlier value.
    item.chassis = f.integer("chassis", kOptionalPosition);
    item.rack = f.integer("rack", kOptionalPosition);
    set(f.integer("unit_location", kUnitLocation), n.unit_location);
    set(f.text("ip_addr", kAddress), n.ip_addr);
    set(f.text("ip_addr_mgmt", kAddress), n.ip_addr_mgmt);
    // gpu has three cases: an explicit null clears it, a present value is read with the
    // non-negative rule, and an absent key leaves the Node default.
    if (f.is_null("gpu"))
        n.gpu.reset();
    else if (f.present("gpu"))
        n.gpu = f.integer("gpu", kNonNegative);
    set(f.integer("cpu", kNonNegative), n.cpu);
    set(f.text("mac", kMac), n.mac);
    set(f.integer("ram", kNonNegative), n.ram);
}

// Reads every item of one list, gathering failures per item ({} for an item
// that passed) under the list's key.
template <class Item, class Read>
std::vector<Item> read_list(Fields& document, const std::string& key, Read read) {
    // Each element gets its own Fields, so the errors array lines up with the list. For three
    // items where only the second fails, the list reports [{}, {...}, {}].
    std::vector<Item> out;
    const Json* list = document.list(key);
    if (!list) return out;
    out.reserve(list->size());
    Json errors = Json::array();
    bool failed = false;
    for (const auto& element : *list) {
        Fields fields(element);
        Item item{};
        // A non-object element gets one general failure and a default item, so the output keeps
        // one item per position.
        if (const auto refused = framework::rest::not_an_object(element))
            fields.fail_general(*refused);
        else
            read(fields, item);
        failed = failed || !fields.ok();
        errors.push_back(fields.errors());
        out.push_back(std::move(item));
    }
    // Nothing is reported for a list whose items all passed.
    if (failed) document.fail_nested(key, std::move(errors));
    return out;
}

// Valid positions run from 0 to size - 1; for a list of 2, both -1 and 2 are out of range.
template <class T>
bool out_of_range(std::int64_t position, const std::vector<T>& list) {
    return position < 0 || position >= static_cast<std::int64_t>(list.size());
}

// Renders a missing rack as "None" in the placement message.
std::string text(const std::optional<std::int64_t>& position) {
    return position ? std::to_string(*position) : "None";
}

// Position -> id of the records made from one list.
using Ids = std::vector<std::int64_t>;

// id -> position in a kind's default order.
template <class T>
std::unordered_map<std::int64_t, std::int64_t> positions(const std::vector<T>& records) {
    std::unordered_map<std::int64_t, std::int64_t> out;
    out.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        out.emplace(records[i].id, static_cast<std::int64_t>(i));
    return out;
}

// The id must belong to a record in the map, because at() throws for an unknown key.
Json position_or_null(const std::optional<std::int64_t>& id,
                      const std::unordered_map<std::int64_t, std::int64_t>& map) {
    return id ? Json(map.at(*id)) : Json();
}

}  // namespace

// Field failures take precedence. A document failure is stored as a one-message array under the
// general key.
bool ClusterImportSerializer::is_valid() {
    if (!read_fields()) return false;
    if (auto message = validate()) {
        errors_ = Json{{framework::rest::kGeneralKey, Json::array({*message})}};
        return false;
    }
    return true;
}

bool ClusterImportSerializer::read_fields() {
    Fields document(data_);
    // A document that is not an object gets one general failure, and none of its lists are read.
    if (const auto refused = framework::rest::not_an_object(data_)) {
        document.fail_general(*refused);
    } else {
        // Every list is read even when an earlier one fails, so one answer carries all the field
        // errors.
        locations_ = read_list<std::string>(document, "locations", LocationSerializer);
        rooms_ = read_list<RoomItem>(document, "rooms", RoomSerializer);
        rows_ = read_list<RowItem>(document, "rows", RowSerializer);
        racks_ = read_list<RackItem>(document, "racks", RackSerializer);
        chassiss_ = read_list<ChassisItem>(document, "chassiss", ChassisSerializer);
        groups_ = read_list<std::string>(document, "groups", GroupSerializer);
        nodes_ = read_list<NodeItem>(document, "nodes", ClusterImportNodeSerializer);
    }
    errors_ = document.errors();
    return document.ok();
}

// Returns the first failing check in this order: room locations, row rooms, unique row order
// indexes, rack rows, rack order indexes per row, chassis racks, then node groups and placement.
std::optional<std::string> ClusterImportSerializer::validate() const {
    for (const auto& room : rooms_)
        if (out_of_range(room.location, locations_))
            return "Invalid location index " + std::to_string(room.location);

    for (const auto& row : rows_)
        if (out_of_range(row.room, rooms_)) return "Invalid room index " + std::to_string(row.room);

    // Row order indexes must be unique across all rows, not just within a room: two rows in
    // different rooms that both use order_index 1 fail.
    std::unordered_set<std::int64_t> row_indexes;
    for (const auto& row : rows_)
        if (!row_indexes.insert(row.order_index).second)
            return std::string("Duplicate order indexes found for rows");

    // Rack order indexes per row position, rows in the order racks first name them.
    std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> racks_by_row;
    std::unordered_map<std::int64_t, std::size_t> row_slot;
    for (const auto& rack : racks_) {
        if (out_of_range(rack.row, rows_)) return "Invalid row index " + std::to_string(rack.row);
        // emplace returns the slot already held when the row has been seen, so each row's indexes
        // gather in one vector.
        auto [it, added] = row_slot.emplace(rack.row, racks_by_row.size());
        if (added) racks_by_row.push_back({rack.row, {}});
        racks_by_row[it->second].second.push_back(rack.order_index);
    }
    // Rows are scanned in first-mention order. With racks on rows [1, 0, 1] and order indexes [3,
    // 2, 3], the slots are (1, [3, 3]) and (0, [2]), and the message names row index 1.
    for (auto& [row, indexes] : racks_by_row) {
        // Sorting puts equal indexes next to each other, so adjacent_find finds any duplicate.
        std::sort(indexes.begin(), indexes.end());
        if (std::adjacent_find(indexes.begin(), indexes.end()) != indexes.end())
            return "Duplicate order indexes found for row index " + std::to_string(row);
    }

    for (const auto& chassis : chassiss_)
        if (out_of_range(chassis.rack, racks_))
            return "Invalid rack index " + std::to_string(chassis.rack);

    for (const auto& node : nodes_) {
        for (const auto g : node.groups)
            if (out_of_range(g, groups_)) return "Invalid group index " + std::to_string(g);
        // A node without a chassis must name a rack in range. When it names a chassis, only the
        // chassis is checked.
        if (!node.chassis) {
            if (!node.rack || out_of_range(*node.rack, racks_))
                return "Missing chassis or Invalid rack index " + text(node.rack);
        } else if (out_of_range(*node.chassis, chassiss_)) {
            return "Invalid chassis index " + std::to_string(*node.chassis);
        }
    }
    return std::nullopt;
}

void ClusterImportSerializer::_truncate_data() {
    LOG_DEBUG("Truncating old cluster data");
    // Everything else hangs below the locations and goes with them.
    store::db().exec("DELETE FROM \"cluster_location\"");
    // Groups are not below the locations, so they are deleted on their own.
    store::db().exec("DELETE FROM \"cluster_group\"");
}

// Relies on a successful is_valid: positions index the Ids vectors without bounds checks, except
// for a node's rack.
void ClusterImportSerializer::create() {
    LOG_DEBUG("Creating new cluster data");
    _truncate_data();

    BulkCreator creator;
    // Each Ids vector maps a list position to the id of the record created from it. Every list is
    // created after its parents, so a parent's vector is complete before any child reads it.
    Ids location_ids, room_ids, row_ids, rack_ids, chassis_ids, group_ids;
    for (const auto& name : locations_) {
        // The id starts at 0; creator.create fills in the id the store assigns.
        Location r{0, name};
        creator.create(r);
        location_ids.push_back(r.id);
    }
    for (const auto& item : rooms_) {
        // Room position references become ids here; location 1 resolves to the id of the second
        // location created.
        Room r{0, item.name, location_ids[item.location]};
        creator.create(r);
        room_ids.push_back(r.id);
    }
    for (const auto& item : rows_) {
        Row r{0, item.name, item.order_index, room_ids[item.room]};
        creator.create(r);
        row_ids.push_back(r.id);
    }
    for (const auto& item : racks_) {
        Rack r{0, item.name, item.order_index, row_ids[item.row]};
        creator.create(r);
        rack_ids.push_back(r.id);
    }
    for (const auto& item : chassiss_) {
        Chassis r{0,
                  item.name,
                  item.unit_no,
                  item.unit_count,
                  item.unit_location,
                  item.machine_type,
                  rack_ids[item.rack]};
        creator.create(r);
        chassis_ids.push_back(r.id);
    }
    for (const auto& name : groups_) {
        Group r{0, name};
        creator.create(r);
        group_ids.push_back(r.id);
    }
    for (const auto& item : nodes_) {
        // Copies the node's fields, then fills the id references from the positions.
        Node node = item.node;
        if (item.chassis) node.chassis_id = chassis_ids[*item.chassis];
        if (item.rack) {
            // The checks leave a node's rack untested only when it also names
            // a chassis, which the placement rule refuses whatever the rack.
            node.rack_id = out_of_range(*item.rack, rack_ids) ? 0 : rack_ids[*item.rack];
        }
        creator.create(node);
        // Group links are added after the node is created, so the node already has its id.
        for (const auto g : item.groups) creator.add_group(node, group_ids[g]);
    }
}

Json get_cluster_config() {
    // Held while every list is read.
    ReadSnapshot snapshot;
    Json document = Json::object();

    // Each kind is read before its children, so the parents' position maps are ready when the
    // children's references are turned into positions.
    const auto locations = Location::all();
    const auto location_pos = positions(locations);
    Json& location_items = document["locations"] = Json::array();
    for (const auto& r : locations) location_items.push_back({{"id", r.id}, {"name", r.name}});

    const auto rooms = Room::all();
    const auto room_pos = positions(rooms);
    Json& room_items = document["rooms"] = Json::array();
    for (const auto& r : rooms)
        room_items.push_back(
            {{"id", r.id}, {"name", r.name}, {"location", location_pos.at(r.location_id)}});

    const auto rows = Row::all();
    const auto row_pos = positions(rows);
    Json& row_items = document["rows"] = Json::array();
    for (const auto& r : rows)
        row_items.push_back({{"id", r.id},
                             {"name", r.name},
                             {"room", room_pos.at(r.room_id)},
                             {"order_index", r.order_index}});

    const auto racks = Rack::all();
    const auto rack_pos = positions(racks);
    Json& rack_items = document["racks"] = Json::array();
    for (const auto& r : racks)
        rack_items.push_back({{"id", r.id},
                              {"name", r.name},
                              {"row", row_pos.at(r.row_id)},
                              {"order_index", r.order_index}});

    const auto chassiss = Chassis::all();
    const auto chassis_pos = positions(chassiss);
    Json& chassis_items = document["chassiss"] = Json::array();
    for (const auto& r : chassiss)
        chassis_items.push_back({{"id", r.id},
                                 {"name", r.name},
                                 {"unit_no", r.unit_no},
                                 {"unit_count", r.unit_count},
                                 {"unit_location", r.unit_location},
                                 {"machine_type", r.machine_type},
                                 {"rack", rack_pos.at(r.rack_id)}});

    const auto groups = Group::all();
    const auto group_pos = positions(groups);
    Json& group_items = document["groups"] = Json::array();
    for (const auto& r : groups) group_items.push_back({{"id", r.id}, {"name", r.name}});

    // Nodes with no entry in the map get an empty groups list.
    const auto links = groups_by_node();
    Json& node_items = document["nodes"] = Json::array();
    for (const auto& n : Node::all()) {
        Json node_groups = Json::array();
        if (const auto it = links.find(n.id); it != links.end())
            for (const auto& g : it->second) node_groups.push_back(group_pos.at(g.id));
        node_items.push_back({{"hostname", n.hostname},
                              {"type", n.type},
                              {"machine_type", n.machine_type},
                              {"ip_addr", n.ip_addr},
                              {"ip_addr_mgmt", n.ip_addr_mgmt},
                              {"groups", std::move(node_groups)},
                              {"chassis", position_or_null(n.chassis_id, chassis_pos)},
                              {"rack", position_or_null(n.rack_id, rack_pos)},
                              {"unit_location", n.unit_location},
                              {"cpu", n.cpu},
                              {"gpu", n.gpu ? Json(*n.gpu) : Json()},
                              {"ram", n.ram},
                              {"mac", n.mac}});
    }
    return document;
}

Json example_cluster_config() {
    // Parsed once, on first call. Every node places itself either by chassis or by rack alone, so
    // the example passes validate.
    static const Json example = Json::parse(R"json({
  "locations": [{"name": "Location01"}, {"name": "Location02"}],
  "rooms": [
    {"name": "Room01", "location": 0},
    {"name": "Room02", "location": 1}
  ],
  "rows": [
    {"name": "Row01", "order_index": 1, "room": 0},
    {"name": "Row02", "order_index": 2, "room": 1}
  ],
  "racks": [
    {"name": "Rack01", "order_index": 1, "row": 0},
    {"name": "Rack02", "order_index": 2, "row": 0},
    {"name": "Rack03", "order_index": 3, "row": 1},
    {"name": "Rack04", "order_index": 4, "row": 1}
  ],
  "chassiss": [
    {"name": "Chassis01", "unit_no": 1, "unit_count": 2, "unit_location": 1,
     "machine_type": "MachineType01", "rack": 0},
    {"name": "Chassis02", "unit_no": 1, "unit_count": 2, "unit_location": 4,
     "machine_type": "MachineType02", "rack": 1}
  ],
  "groups": [{"name": "Group01"}, {"name": "Group02"}],
  "nodes": [
    {"hostname": "node-01", "type": "h", "machine_type": "MachineType01",
     "ip_addr": "10.0.0.1", "ip_addr_mgmt": "192.168.0.1", "groups": [0, 1], "chassis": 0,
     "unit_location": 1, "gpu": 1, "cpu": 1, "ram": 1024, "mac": "00:00:00:00:00:00"},
    {"hostname": "node-02", "type": "l", "machine_type": "MachineType02",
     "ip_addr": "10.0.0.2", "ip_addr_mgmt": "192.168.0.2", "groups": [0], "chassis": 1,
     "unit_location": 2, "gpu": 2, "cpu": 2, "ram": 1024, "mac": "00:00:00:00:00:00"},
    {"hostname": "node-03", "type": "c", "machine_type": "MachineType03",
     "ip_addr": "10.0.0.3", "ip_addr_mgmt": "192.168.0.3", "groups": [1], "rack": 0,
     "unit_location": 1, "gpu": 3, "cpu": 3, "ram": 1024, "mac": "00:00:00:00:00:00"}
  ]
})json");
    // Returned by value, so each caller gets its own copy of the shared document.
    return example;
}

}  // namespace backend::cluster
