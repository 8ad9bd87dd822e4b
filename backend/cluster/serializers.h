// JSON representations of the cluster records for the record endpoints and
// the node lists, and the input rules that read them back. References are
// record ids here; the cluster document (cluster_document.h) uses positions.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/cluster/models.h"
#include "framework/rest/validation.h"

namespace backend::cluster::serializers {

using framework::rest::Fields;
using framework::rest::Json;

Json LocationSerializer(const Location& location);
Json GroupSerializer(const Group& group);
Json RoomSerializer2(const Room& room);
Json RowSerializer2(const Row& row);
Json RackSerializer2(const Rack& rack);
Json ChassisSerializer2(const Chassis& chassis);
Json NodeSerializer(const Node& node, const std::vector<Group>& groups);

// Every stored node in storage order, each with its groups.
Json node_list();

// Input rules of the record endpoints, for create and replace alike: each
// reads the body's members into `record` (which holds the stored values on
// replace) and records every failure in `fields`. Keys that may be left out
// keep the value that `record` already holds.
void read_location(Fields& fields, Location& record);
void read_group(Fields& fields, Group& record);
void read_room(Fields& fields, Room& record);
void read_row(Fields& fields, Row& record);
void read_rack(Fields& fields, Rack& record);
void read_chassis(Fields& fields, Chassis& record);
// Returns the sent group names, or nullopt when `groups` was not sent.
std::optional<std::vector<std::string>> read_node(Fields& fields, Node& record);


}  // namespace backend::cluster::serializers
