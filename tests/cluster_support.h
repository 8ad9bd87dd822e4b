// Shared set-up of the cluster tests: an installation whose pair carries the
// generator's configuration values, and a small stored cluster.
#pragma once

#include <optional>
#include <string>

#include "backend/cluster/models.h"
#include "backend/main/models.h"
#include "tests/support/seed.h"

namespace cluster_support {

struct Pair {
    std::int64_t os = 0;
    std::int64_t version = 0;
};

// The installation with `nodes_csv`, `ruxa_bmc_user` and `ruxa_bmc_pass`
// for its pair; a value given as nullopt is not stored.
inline Pair install(const std::optional<std::string>& nodes_csv,
                    const std::optional<std::string>& bmc_user = "",
                    const std::optional<std::string>& bmc_pass = "") {
    const auto pair = testing_support::seed_pair("rocky", "7.1.0");
    testing_support::make_installation(pair);
    const std::pair<const char*, const std::optional<std::string>*> values[] = {
        {"ruxa_bmc_user", &bmc_user}, {"ruxa_bmc_pass", &bmc_pass}, {"nodes_csv", &nodes_csv}};
    for (const auto& [name, value] : values)
        if (*value) testing_support::make_value(pair, name, **value);
    return {pair.os.id, pair.version.id};
}

// Location01 > Room01 > Row01 (order 1) > Rack01 (order 1) > Chassis01
// (unit 1, MachineType01), and Group01.
struct SmallCluster {
    backend::cluster::Location location{0, "Location01"};
    backend::cluster::Room room;
    backend::cluster::Row row;
    backend::cluster::Rack rack;
    backend::cluster::Chassis chassis;
    backend::cluster::Group group{0, "Group01"};

    SmallCluster() {
        location.save();
        room = {0, "Room01", location.id};
        room.save();
        row = {0, "Row01", 1, room.id};
        row.save();
        rack = {0, "Rack01", 1, row.id};
        rack.save();
        chassis = {0, "Chassis01", 1, 1, 1, "MachineType01", rack.id};
        chassis.save();
        group.save();
    }

    // A head node in the chassis, or in the rack when `in_rack`.
    backend::cluster::Node node(const std::string& hostname, bool in_rack = false) const {
        backend::cluster::Node n;
        n.hostname = hostname;
        n.type = backend::cluster::Node::HEAD;
        n.machine_type = "MachineType01";
        n.unit_location = 1;
        n.ip_addr = "10.0.0.1";
        n.ip_addr_mgmt = "192.168.0.1";
        n.mac = "00:00:00:00:00:00";
        if (in_rack)
            n.rack_id = rack.id;
        else
            n.chassis_id = chassis.id;
        return n;
    }
};

}  // namespace cluster_support
