// The cluster document: the whole cluster as one JSON object of seven lists
// (locations, rooms, rows, racks, chassiss, groups, nodes) whose items refer
// to each other by their 0-based position in their own list. The import
// replaces the stored cluster with one; the export writes the stored one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/cluster/models.h"
#include "framework/rest/json.h"

namespace backend::cluster {

using framework::rest::Json;

// Items of an imported document, references still positions.
struct RoomItem {
    std::string name;
    std::int64_t location = 0;
};
struct RowItem {
    std::string name;
    std::int64_t room = 0;
    std::int64_t order_index = 0;
};
struct RackItem {
    std::string name;
    std::int64_t row = 0;
    std::int64_t order_index = 0;
};
struct ChassisItem {
    std::string name;
    std::int64_t rack = 0;
    std::int64_t unit_no = 0;
    std::int64_t unit_count = 1;
    std::int64_t unit_location = 0;
    std::string machine_type;
};
struct NodeItem {
    Node node;  // every field but the references
    std::vector<std::int64_t> groups;
    std::optional<std::int64_t> chassis;
    std::optional<std::int64_t> rack;
};

// Reads a cluster document through the item representations, checks it as
// a whole, and replaces the stored cluster with it.
class ClusterImportSerializer {
  public:
    explicit ClusterImportSerializer(const Json& data) : data_(data) {}

    // The field rules of every item, then (only when they all pass) the
    // document checks. Fills errors() when it answers false.
    bool is_valid();
    const Json& errors() const { return errors_; }

    // Replaces the stored cluster: deletes every location and group, then
    // creates the document's records in list order. Writes one statement at
    // a time; the caller holds the transaction that makes it all or nothing.
    // A node that names both a chassis and a rack throws PlacementError.
    void create();

  private:
    bool read_fields();
    // The first failing document check's message.
    std::optional<std::string> validate() const;
    void _truncate_data();

    const Json& data_;
    Json errors_ = Json::object();
    std::vector<std::string> locations_;
    std::vector<RoomItem> rooms_;
    std::vector<RowItem> rows_;
    std::vector<RackItem> racks_;
    std::vector<ChassisItem> chassiss_;
    std::vector<std::string> groups_;
    std::vector<NodeItem> nodes_;
};

// The stored cluster as a cluster document, references turned into
// positions in each kind's default order.
Json get_cluster_config();

// A fixed example document to start from.
Json example_cluster_config();

}  // namespace backend::cluster
