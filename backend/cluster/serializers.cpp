/*
 * Turns cluster records into JSON objects for the record endpoints and reads request bodies back
 * into records under per-field rules. The serializers are plain mappings in which references are
 * ids. NodeSerializer also embeds the node's groups, and node_list pairs each stored node with its
 * groups from one lookup map. Each read_ function takes a Fields wrapper over a body and a record,
 * writes only the members whose keys pass their rules, and leaves failures collected in the Fields
 * for the caller to answer with. read_node also returns the group names it read instead of writing
 * them into the record.
 */
#include "backend/cluster/serializers.h"

namespace backend::cluster::serializers {
namespace {

using framework::rest::IntegerRule;
using framework::rest::TextRule;

constexpr TextRule kName{.max_length = 256};
constexpr TextRule kAddress{.max_length = 15};
constexpr TextRule kMac{.max_length = 17};
// Unit locations run from 1 through 48 inclusive: 48 passes, while 0 or 49 is refused.
constexpr IntegerRule kUnitLocation{.min = 1, .max = 48};
// The store refuses negative counts and indexes; refusing them here answers
// 400 before anything is written.
constexpr IntegerRule kNonNegative{.min = 0};

// Copies a read value into the record only when reading produced one. An absent or refused key
// leaves `target` as it was, which is how replace keeps stored values and create keeps the
// record's defaults.
template <class T>
void set(std::optional<T>&& value, T& target) {
    if (value) target = std::move(*value);
}

// A reference member: the id of an existing record of kind T.
template <class T>
std::optional<std::int64_t> reference(Fields& fields, const std::string& key) {
    // When no integer was read, nothing is looked up and the old reference stays.
    const auto id = fields.integer(key);
    if (!id) return std::nullopt;
    // The id must name an existing record. For key "location" with id 7 and no Location 7, the
    // failure reads Invalid pk "7" - object does not exist., and the nullopt return keeps the old
    // reference.
    if (!T::get(*id)) {
        fields.fail(key, "Invalid pk \"" + std::to_string(*id) + "\" - object does not exist.");
        return std::nullopt;
    }
    return id;
}

// A reference that may be null (a node's chassis and rack). Absent: kept.
template <class T>
void nullable_reference(Fields& fields, const std::string& key,
                        std::optional<std::int64_t>& target) {
    // There are three cases: a key left out keeps the stored reference, an explicit null clears
    // it, and any other value must pass reference<T>, where a failed check leaves `target`
    // unchanged.
    if (!fields.present(key)) return;
    if (fields.is_null(key)) {
        target.reset();
        return;
    }
    if (const auto id = reference<T>(fields, key)) target = id;
}

// Renders each group with GroupSerializer, so a node's groups appear as {id, name} objects in the
// given order; no groups gives [].
Json group_refs(const std::vector<Group>& groups) {
    Json out = Json::array();
    for (const auto& g : groups) out.push_back(GroupSerializer(g));
    return out;
}

}  // namespace

Json LocationSerializer(const Location& location) {
    return Json{{"id", location.id}, {"name", location.name}};
}

Json GroupSerializer(const Group& group) {
    return Json{{"id", group.id}, {"name", group.name}};
}

Json RoomSerializer2(const Room& room) {
    return Json{{"id", room.id}, {"name", room.name}, {"location", room.location_id}};
}

Json RowSerializer2(const Row& row) {
    return Json{{"id", row.id},
                {"name", row.name},
                {"room", row.room_id},
                {"order_index", row.order_index}};
}

Json RackSerializer2(const Rack& rack) {
    return Json{{"id", rack.id},
                {"name", rack.name},
                {"row", rack.row_id},
                {"order_index", rack.order_index}};
}

Json ChassisSerializer2(const Chassis& chassis) {
    return Json{{"id", chassis.id},
                {"name", chassis.name},
                {"rack", chassis.rack_id},
                {"unit_no", chassis.unit_no},
                {"unit_count", chassis.unit_count},
                {"unit_location", chassis.unit_location},
                {"machine_type", chassis.machine_type}};
}

Json NodeSerializer(const Node& node, const std::vector<Group>& groups) {
    // Empty optionals become JSON null, so a node without a chassis, rack or gpu still carries
    // those keys.
    auto optional = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); };
    return Json{{"id", node.id},
                {"hostname", node.hostname},
                {"type", node.type},
                {"machine_type", node.machine_type},
                {"groups", group_refs(groups)},
                {"get_type_display", node.get_type_display()},
                {"ip_addr", node.ip_addr},
                {"ip_addr_mgmt", node.ip_addr_mgmt},
                {"chassis", optional(node.chassis_id)},
                {"rack", optional(node.rack_id)},
                {"unit_location", node.unit_location},
                {"mac", node.mac},
                {"gpu", optional(node.gpu)},
                {"cpu", node.cpu},
                {"ram", node.ram}};
}

Json node_list() {
    // This snapshot object is held across both reads below, the group links and the nodes.
    ReadSnapshot snapshot;
    const auto links = groups_by_node();
    // Nodes missing from `links` share this empty list, so a node in no group serializes with
    // "groups": [].
    const std::vector<Group> none;
    Json out = Json::array();
    for (const auto& node : Node::all()) {
        const auto it = links.find(node.id);
        out.push_back(NodeSerializer(node, it == links.end() ? none : it->second));
    }
    return out;
}


void read_location(Fields& f, Location& r) {
    set(f.text("name", kName), r.name);
}

void read_group(Fields& f, Group& r) {
    set(f.text("name", kName), r.name);
}

void read_room(Fields& f, Room& r) {
    set(f.text("name", kName), r.name);
    set(reference<Location>(f, "location"), r.location_id);
}

void read_row(Fields& f, Row& r) {
    set(f.text("name", kName), r.name);
    set(reference<Room>(f, "room"), r.room_id);
    set(f.integer("order_index", kNonNegative), r.order_index);
}

void read_rack(Fields& f, Rack& r) {
    set(f.text("name", kName), r.name);
    set(reference<Row>(f, "row"), r.row_id);
    set(f.integer("order_index", kNonNegative), r.order_index);
}

void read_chassis(Fields& f, Chassis& r) {
    set(f.text("name", kName), r.name);
    set(reference<Rack>(f, "rack"), r.rack_id);
    set(f.integer("unit_no"), r.unit_no);
    set(f.integer("unit_count", {.required = false}), r.unit_count);
    set(f.integer("unit_location", kUnitLocation), r.unit_location);
    set(f.text("machine_type", kName), r.machine_type);
}

std::optional<std::vector<std::string>> read_node(Fields& f, Node& r) {
    std::optional<std::vector<std::string>> group_names;
    set(f.text("hostname", kName), r.hostname);
    set(f.choice("type", {Node::HEAD, Node::LOGIN, Node::COMPUTE}), r.type);
    set(f.text("machine_type", {.required = false, .max_length = 256}), r.machine_type);
    // Only a sent list produces names. Even [] engages group_names with an empty vector, which the
    // node views treat differently from a missing key.
    if (const Json* groups = f.list("groups", false)) {
        group_names.emplace();
        Json errors = Json::array();
        bool failed = false;
        // Each item gets its own Fields so its failures stay separate. One error entry is pushed
        // per item, valid or not, so entry i of the nested errors lines up with item i.
        for (const auto& item : *groups) {
            Fields g(item);
            // An item that is not an object gets a general failure instead of a name check.
            if (const auto refused = framework::rest::not_an_object(item))
                g.fail_general(*refused);
            else if (auto name = g.text("name", kName))
                group_names->push_back(std::move(*name));
            failed = failed || !g.ok();
            errors.push_back(g.errors());
        }
        // The nested errors are attached only when some item failed, so a list of valid items adds
        // nothing to `f`.
        if (failed) f.fail_nested("groups", std::move(errors));
    }
    set(f.text("ip_addr", kAddress), r.ip_addr);
    set(f.text("ip_addr_mgmt", kAddress), r.ip_addr_mgmt);
    nullable_reference<Chassis>(f, "chassis", r.chassis_id);
    nullable_reference<Rack>(f, "rack", r.rack_id);
    set(f.integer("unit_location", kUnitLocation), r.unit_location);
    set(f.text("mac", kMac), r.mac);
    // gpu follows the nullable pattern: a key left out keeps the stored count, null clears it, and
    // any other value must be an integer of at least 0.
    if (f.present("gpu")) {
        if (f.is_null("gpu"))
            r.gpu.reset();
        else if (const auto gpu = f.integer("gpu", kNonNegative))
            r.gpu = gpu;
    }
    set(f.integer("cpu", kNonNegative), r.cpu);
    set(f.integer("ram", kNonNegative), r.ram);
    return group_names;
}

}  // namespace backend::cluster::serializers
