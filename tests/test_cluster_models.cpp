// The cluster records: placement rule, cascading deletion, default orders
// and group links.
#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>

#include "backend/cluster/models.h"
#include "tests/cluster_support.h"
#include "tests/support/fixtures.h"

using namespace backend::cluster;
using cluster_support::SmallCluster;
using testing_support::DatabaseTest;

namespace {

using ClusterModels = DatabaseTest;

// Keeps the records' own order, so each comparison below checks the order as well as which records
// are present.
std::vector<std::string> names_of(const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.str());
    return out;
}

}  // namespace

TEST_F(ClusterModels, PlacementRuleRefusesNeitherAndBothOnCreateAndChange) {
    SmallCluster c;
    Node neither = c.node("n1");
    // c.node gives a node placed in c's chassis, so clearing chassis_id leaves it with neither
    // placement, and adding rack_id below gives it both. Each refused save must throw
    // PlacementError and store nothing.
    neither.chassis_id.reset();
    try {
        neither.save();
        // Reached only if save returned normally. The catch takes PlacementError alone, so any
        // other exception also fails the test.
        FAIL() << "saved without chassis and rack";
    } catch (const PlacementError& e) {
        EXPECT_STREQ(e.what(), "One of chassis or rack must be entered, both cannot be none");
    }
    Node both = c.node("n2");
    both.rack_id = c.rack.id;
    try {
        both.save();
        FAIL() << "saved with chassis and rack";
    } catch (const PlacementError& e) {
        EXPECT_STREQ(e.what(), "Only one of chassis or rack must be entered, not both");
    }
    EXPECT_TRUE(Node::all().empty());
    EXPECT_EQ(neither.id, 0);

    // A change that breaks the rule leaves the stored node as it was.
    Node stored = c.node("n3");
    stored.save();
    stored.hostname = "renamed";
    // The hostname change travels with the rule-breaking rack, so the reread below shows that
    // neither of them was written.
    stored.rack_id = c.rack.id;
    EXPECT_THROW(stored.save(), PlacementError);
    const auto reread = Node::get(stored.id);
    EXPECT_EQ(reread->hostname, "n3");
    EXPECT_EQ(reread->chassis_id, c.chassis.id);
    EXPECT_FALSE(reread->rack_id);
}

TEST_F(ClusterModels, NodesDisplayTypeAndDefaultGpuAndTheStoreRefusesNegatives) {
    SmallCluster c;
    Node n = c.node("node-01");
    n.save();
    const auto stored = Node::get(n.id);
    EXPECT_EQ(stored->gpu, 0);
    EXPECT_EQ(stored->str(), "node-01");
    // Each known code maps to its label. An unknown code such as "x" is shown as the code itself.
    for (const auto& [code, label] :
         {std::pair{"h", "Head"}, {"l", "Login"}, {"c", "Compute"}, {"x", "x"}}) {
        n.type = code;
        EXPECT_EQ(n.get_type_display(), label);
    }
    n.type = Node::LOGIN;
    // gpu is optional: once reset and saved, it reads back empty rather than 0.
    n.gpu.reset();
    n.save();
    EXPECT_FALSE(Node::get(n.id)->gpu);

    Node negative = c.node("bad");
    negative.cpu = -1;
    // A negative count is refused by the database as SQLite::Exception, not by a model-level
    // error. The same holds for a row's negative order index.
    EXPECT_THROW(negative.save(), SQLite::Exception);
    Row row{0, "bad", -1, c.room.id};
    EXPECT_THROW(row.save(), SQLite::Exception);
    EXPECT_EQ(Node::all().size(), 1u);
}

TEST_F(ClusterModels, DeletionFollowsTheReferences) {
    SmallCluster c;
    Node in_chassis = c.node("in-chassis");
    in_chassis.save();
    Node in_rack = c.node("in-rack", true);
    in_rack.save();
    in_chassis.add_group(c.group.id);
    in_rack.add_group(c.group.id);

    // A chassis takes its nodes, not the nodes placed directly in its rack.
    Chassis::remove(c.chassis.id);
    // in-chassis went with the chassis. in-rack stays, because its rack still stands.
    EXPECT_EQ(names_of(Node::all()), std::vector<std::string>{"in-rack"});

    // A group takes only its links.
    Group other{0, "Group02"};
    other.save();
    in_rack.add_group(other.id);
    Group::remove(c.group.id);
    EXPECT_EQ(names_of(in_rack.groups()), std::vector<std::string>{"Group02"});

    // A location takes everything below it; groups stay without links.
    Location::remove(c.location.id);
    EXPECT_TRUE(Room::all().empty());
    EXPECT_TRUE(Row::all().empty());
    EXPECT_TRUE(Rack::all().empty());
    EXPECT_TRUE(Chassis::all().empty());
    EXPECT_TRUE(Node::all().empty());
    EXPECT_EQ(names_of(Group::all()), std::vector<std::string>{"Group02"});
    EXPECT_TRUE(groups_by_node().empty());

    // Each level takes what hangs below it.
    using Remove = bool (*)(const SmallCluster&);
    // Captureless lambdas convert to the plain function pointer type Remove. Each entry removes
    // one level of a fresh cluster.
    const Remove levels[] = {
        [](const SmallCluster& d) { return Room::remove(d.room.id); },
        [](const SmallCluster& d) { return Row::remove(d.row.id); },
        [](const SmallCluster& d) { return Rack::remove(d.rack.id); },
    };
    for (const auto remove : levels) {
        // Each level gets a fresh SmallCluster with one node in its chassis, so every removal
        // starts from a full tree.
        SmallCluster d;
        d.node("x").save();
        // remove returns true for the existing record, and the chassis and node below it must be
        // gone too.
        EXPECT_TRUE(remove(d));
        EXPECT_TRUE(Chassis::all().empty());
        EXPECT_TRUE(Node::all().empty());
    }
}

TEST_F(ClusterModels, RowsAndRacksComeByOrderIndexThenId) {
    SmallCluster c;
    const std::pair<const char*, std::int64_t> made[] = {
        {"b3", 3}, {"a1", 1}, {"c1", 1}, {"d0", 0}};
    for (const auto& [name, order] : made) {
        Row row{0, name, order, c.room.id};
        row.save();
        Rack rack{0, name, order, row.id};
        rack.save();
    }
    // Row01 and Rack01 come from SmallCluster with order index 1 and the lowest id. At index 1
    // they therefore precede a1 and c1, which follow in creation order. d0, at index 0, leads and
    // b3, at index 3, ends.
    const std::vector<std::string> want = {"d0", "Row01", "a1", "c1", "b3"};
    EXPECT_EQ(names_of(Row::all()), want);
    auto racks = want;
    racks[1] = "Rack01";
    EXPECT_EQ(names_of(Rack::all()), racks);
    // The others keep storage order.
    Group z{0, "z"};
    z.save();
    Group a{0, "a"};
    a.save();
    // Groups are not sorted by name: z was saved before a and stays before it.
    EXPECT_EQ(names_of(Group::all()), (std::vector<std::string>{"Group01", "z", "a"}));
}

TEST_F(ClusterModels, GroupLinksExistOnceAndReadInIdOrder) {
    SmallCluster c;
    Group second{0, "Second"};
    second.save();
    Node n = c.node("n");
    n.save();
    n.add_group(second.id);
    n.add_group(c.group.id);
    // The repeated link is not stored twice. groups() lists by group id, so Group01 comes first
    // although it was linked second.
    n.add_group(second.id);
    EXPECT_EQ(names_of(n.groups()), (std::vector<std::string>{"Group01", "Second"}));
    // set_groups replaces every link, and the duplicate id collapses to one.
    n.set_groups({second.id, second.id});
    EXPECT_EQ(names_of(n.groups()), std::vector<std::string>{"Second"});
    n.clear_groups();
    EXPECT_TRUE(n.groups().empty());
    // named matches the exact name only, case included, so "second" finds nothing.
    EXPECT_EQ(Group::named("Second").size(), 1u);
    EXPECT_TRUE(Group::named("second").empty());
}
