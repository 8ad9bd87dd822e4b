// The cluster record endpoints: create, read, replace and delete of every
// kind, the node list, group links by name and every status.
#include <gtest/gtest.h>

#include <functional>

#include "backend/cluster/models.h"
#include "tests/cluster_api_fixture.h"

using namespace backend::cluster;
using cluster_support::ClusterApi;
using cluster_support::SmallCluster;
using framework::rest::dump;
using framework::rest::Json;

namespace {

// send, get and server come from ClusterApi. Each test builds its own SmallCluster, whose records
// hold id 1 of each kind.
class ClusterRecords : public ClusterApi {
  protected:
    // A valid node body in the chassis of `c`.
    static Json node_body(const SmallCluster& c) {
        // The node sits in c's chassis with no rack, so it meets the placement rule. Each test
        // changes only the keys it means to test.
        return {{"hostname", "node-01"},
                {"type", "h"},
                {"ip_addr", "10.0.0.1"},
                {"ip_addr_mgmt", "192.168.0.1"},
                {"chassis", c.chassis.id},
                {"unit_location", 1},
                {"mac", "00:00:00:00:00:00"},
                {"cpu", 2},
                {"ram", 1024}};
    }
    // Posts the body and returns the parsed answer. EXPECT is used rather than ASSERT, so a
    // refused create is reported but the test goes on with the error body.
    Json created_node(const Json& body) const {
        const auto r = send("POST", "/cluster/nodes/", body);
        EXPECT_EQ(r.status, 201) << r.body;
        return Json::parse(r.body);
    }
    // Returns the raw body, so a refused request can be checked to leave the list byte for byte
    // the same.
    std::string node_list() const { return get("/cluster/nodes/").body; }
};

}  // namespace

TEST_F(ClusterRecords, SimpleKindsCreateReadReplaceAndDelete) {
    SmallCluster c;
    // One case per simple kind: the create and detail paths, a create body, a replacement, and the
    // exact JSON expected after each step.
    struct Case {
        const char* create_path;
        const char* detail_path;
        Json body;
        Json replacement;
        const char* created;   // the answer with id 2
        const char* replaced;  // the answer after the replacement
    };
    // Several details are tested here. The location name " L2 " is stored trimmed, and the id 9 in
    // the body is ignored, so the new record gets id 2. The rack replacement sends order_index as
    // the string "4", which is stored as the number 4. The chassis accepts unit_no -3.
    const Case cases[] = {
        {"/cluster/locations/",
         "/cluster/location/",
         {{"name", " L2 "}, {"id", 9}},
         {{"name", "L2b"}},
         R"({"id":2,"name":"L2"})",
         R"({"id":2,"name":"L2b"})"},
        {"/cluster/groups/",
         "/cluster/group/",
         {{"name", "G2"}},
         {{"name", "G2b"}},
         R"({"id":2,"name":"G2"})",
         R"({"id":2,"name":"G2b"})"},
        {"/cluster/rooms/",
         "/cluster/room/",
         {{"name", "R2"}, {"location", c.location.id}},
         {{"name", "R2b"}, {"location", c.location.id}},
         R"({"id":2,"name":"R2","location":1})",
         R"({"id":2,"name":"R2b","location":1})"},
        {"/cluster/rows/",
         "/cluster/row/",
         {{"name", "W2"}, {"room", c.room.id}, {"order_index", 1}},
         {{"name", "W2"}, {"room", c.room.id}, {"order_index", 0}},
         R"({"id":2,"name":"W2","room":1,"order_index":1})",
         R"({"id":2,"name":"W2","room":1,"order_index":0})"},
        {"/cluster/racks/",
         "/cluster/rack/",
         {{"name", "K2"}, {"row", c.row.id}, {"order_index", 3}},
         {{"name", "K2"}, {"row", c.row.id}, {"order_index", "4"}},
         R"({"id":2,"name":"K2","row":1,"order_index":3})",
         R"({"id":2,"name":"K2","row":1,"order_index":4})"},
        // unit_count: 1 when absent on create, kept when absent on replace.
        {"/cluster/chassiss/",
         "/cluster/chassis/",
         {{"name", "C2"},
          {"rack", c.rack.id},
          {"unit_no", -3},
          {"unit_location", 48},
          {"machine_type", "M"}},
         {{"name", "C2"},
          {"rack", c.rack.id},
          {"unit_no", 5},
          {"unit_location", 1},
          {"machine_type", "M2"}},
         R"({"id":2,"name":"C2","rack":1,"unit_no":-3,"unit_count":1,"unit_location":48,"machine_type":"M"})",
         R"({"id":2,"name":"C2","rack":1,"unit_no":5,"unit_count":1,"unit_location":1,"machine_type":"M2"})"},
    };
    for (const auto& k : cases) {
        // Id 2 in every kind, because SmallCluster holds id 1.
        const std::string detail = std::string(k.detail_path) + "2/";
        auto r = send("POST", k.create_path, k.body);
        EXPECT_EQ(r.status, 201) << k.create_path << r.body;
        EXPECT_EQ(r.body, k.created);
        EXPECT_EQ(get(detail).body, k.created);
        r = send("PUT", detail, k.replacement);
        EXPECT_EQ(r.status, 200) << detail << r.body;
        EXPECT_EQ(r.body, k.replaced);
        EXPECT_EQ(get(detail).body, k.replaced);

        // Every required key must be present on replace too.
        r = send("PUT", detail, Json::object());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(Json::parse(r.body)["name"][0], "This field is required.");
        EXPECT_EQ(get(detail).body, k.replaced);

        // The collection path only creates, and the detail path takes no PATCH. OPTIONS on the
        // detail path answers 200.
        EXPECT_EQ(get(k.create_path).status, 405) << k.create_path;
        EXPECT_EQ(send("PATCH", detail, k.replacement).status, 405);
        EXPECT_EQ(server->request("OPTIONS", detail).status, 200);
        EXPECT_EQ(server->request("DELETE", detail).status, 204);
        // After the delete, reading, replacing and deleting the same id all answer 404.
        for (const char* method : {"GET", "PUT", "DELETE"})
            EXPECT_EQ(send(method, detail, k.replacement).status, 404) << method << detail;
    }
    // An id past the 64-bit range, a non-number and a negative number are all treated as not
    // found, not as bad requests.
    EXPECT_EQ(get("/cluster/location/99999999999999999999/").status, 404);
    EXPECT_EQ(get("/cluster/location/abc/").status, 404);
    EXPECT_EQ(get("/cluster/location/-1/").status, 404);
}

TEST_F(ClusterRecords, SimpleKindsRefuseBadInputWithFieldMessages) {
    SmallCluster c;
    struct Case {
        const char* path;
        Json body;
        const char* errors;
    };
    // Each body breaks one or more field rules, and the answer lists every broken field in field
    // order with its exact message. A 257-character name is one over the 256 limit. The rack case
    // reports three errors at once. A chassis unit_location must lie within 1..48, and the last
    // chassis body also lacks machine_type.
    const Case cases[] = {
        {"/cluster/locations/",
         {{"name", std::string(257, 'x')}},
         R"({"name":["Ensure this field has no more than 256 characters."]})"},
        {"/cluster/groups/", {{"name", nullptr}}, R"({"name":["This field may not be null."]})"},
        {"/cluster/rooms/",
         {{"name", "R"}, {"location", 99}},
         R"({"location":["Invalid pk \"99\" - object does not exist."]})"},
        {"/cluster/rows/",
         {{"name", "W"}, {"room", c.room.id}, {"order_index", -1}},
         R"({"order_index":["Ensure this value is greater than or equal to 0."]})"},
        {"/cluster/racks/",
         {{
              "name",
              "",
          },
          {"row", 99},
          {"order_index", nullptr}},
         R"({"name":["This field may not be blank."],"row":["Invalid pk \"99\" - object does not exist."],)"
         R"("order_index":["This field may not be null."]})"},
        {"/cluster/chassiss/",
         {{"name", "C"},
          {"rack", c.rack.id},
          {"unit_no", 1},
          {"unit_location", 0},
          {"machine_type", "M"}},
         R"({"unit_location":["Ensure this value is greater than or equal to 1."]})"},
        {"/cluster/chassiss/",
         {{"name", "C"}, {"rack", c.rack.id}, {"unit_no", 1}, {"unit_location", 49}},
         R"({"unit_location":["Ensure this value is less than or equal to 48."],)"
         R"("machine_type":["This field is required."]})"},
    };
    for (const auto& k : cases) {
        const auto r = send("POST", k.path, k.body);
        EXPECT_EQ(r.status, 400) << k.path;
        EXPECT_EQ(r.body, k.errors) << k.path;
    }
    // A JSON array instead of an object is refused as a whole, under non_field_errors.
    const auto r = server->request("POST", "/cluster/locations/", "[]", "application/json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              R"({"non_field_errors":["Invalid data. Expected a dictionary, but got list."]})");
    // None of the refused posts stored anything: each kind still holds only SmallCluster's record.
    EXPECT_EQ(Location::all().size(), 1u);
    EXPECT_EQ(Chassis::all().size(), 1u);
    EXPECT_EQ(Row::all().size(), 1u);
}

TEST_F(ClusterRecords, NodesCreateWithDefaultsAndLinkGroupsByName) {
    SmallCluster c;
    // A second group that is also named Group01, so a name matching two groups links both of them.
    Group twin{0, "Group01"};
    twin.save();
    Group other{0, "Group02"};
    other.save();
    Json body = node_body(c);
    // Groups are matched by name only. The id 99 is ignored, "nope" matches nothing, and "group02"
    // misses Group02 because matching keeps case. This leaves links to ids 1 and 2, both named
    // Group01.
    body["groups"] =
        Json::parse(R"([{"name":"Group01","id":99},{"name":"nope"},{"name":"group02"}])");
    // get_type_display is computed from type, so the sent value is ignored and the answer shows
    // Head.
    body["get_type_display"] = "ignored";
    const auto r = send("POST", "/cluster/nodes/", body);
    EXPECT_EQ(r.status, 201) << r.body;
    // Fields that were not sent take defaults: machine_type empty, rack null and gpu 0.
    EXPECT_EQ(r.body,
              R"({"id":1,"hostname":"node-01","type":"h","machine_type":"",)"
              R"("groups":[{"id":1,"name":"Group01"},{"id":2,"name":"Group01"}],)"
              R"("get_type_display":"Head","ip_addr":"10.0.0.1","ip_addr_mgmt":"192.168.0.1",)"
              R"("chassis":1,"rack":null,"unit_location":1,"mac":"00:00:00:00:00:00","gpu":0,)"
              R"("cpu":2,"ram":1024})");
    EXPECT_EQ(get("/cluster/node/1/").body, r.body);

    body = node_body(c);
    // A null gpu stays null rather than taking the default 0. machine_type is trimmed of
    // surrounding spaces.
    body["gpu"] = nullptr;
    body["machine_type"] = " M ";
    body["type"] = "c";
    const Json second = created_node(body);
    EXPECT_EQ(second["gpu"], nullptr);
    EXPECT_EQ(second["machine_type"], "M");
    EXPECT_EQ(second["groups"], Json::array());
    EXPECT_EQ(second["get_type_display"], "Compute");

    // The list holds both nodes in id order. The first one dumps to exactly the create answer, so
    // the key order matches as well.
    const Json list = Json::parse(node_list());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(dump(list[0]), r.body);
    EXPECT_EQ(list[1], second);
    // Node detail takes no PATCH, and the node collection takes no DELETE.
    EXPECT_EQ(server->request("PATCH", "/cluster/node/1/").status, 405);
    EXPECT_EQ(server->request("DELETE", "/cluster/nodes/").status, 405);
}

TEST_F(ClusterRecords, NodesRefuseBadInputAndBrokenPlacement) {
    SmallCluster c;
    const std::string before = node_list();
    // Each entry changes a valid body in one way and gives the exact error answer.
    const std::pair<std::function<void(Json&)>, const char*> refused[] = {
        {[](Json& b) { b["chassis"] = 99; },
         R"({"chassis":["Invalid pk \"99\" - object does not exist."]})"},
        {[](Json& b) { b["machine_type"] = ""; },
         R"({"machine_type":["This field may not be blank."]})"},
        {[](Json& b) { b["cpu"] = -1; },
         R"({"cpu":["Ensure this value is greater than or equal to 0."]})"},
        {[](Json& b) { b["gpu"] = -2; },
         R"({"gpu":["Ensure this value is greater than or equal to 0."]})"},
        {[](Json& b) { b["unit_location"] = 49; },
         R"({"unit_location":["Ensure this value is less than or equal to 48."]})"},
        {[](Json& b) { b["type"] = "x"; }, R"({"type":["\"x\" is not a valid choice."]})"},
        {[](Json& b) {
             // Several faults at once, all reported together in field order. Each groups element
             // gets its own entry: {} for the valid one, a missing name for the empty object, and
             // a non-object error for 3. 16 characters is one over the ip_addr limit of 15.
             b.erase("hostname");
             b["ip_addr"] = "1234567890123456";
             b["groups"] = Json::parse(R"([{"name":"ok"}, {}, 3])");
         },
         R"({"hostname":["This field is required."],)"
         R"("groups":[{},{"name":["This field is required."]},)"
         R"({"non_field_errors":["Invalid data. Expected a dictionary, but got int."]}],)"
         R"("ip_addr":["Ensure this field has no more than 15 characters."]})"},
    };
    for (const auto& [change, errors] : refused) {
        Json body = node_body(c);
        change(body);
        const auto r = send("POST", "/cluster/nodes/", body);
        EXPECT_EQ(r.status, 400) << errors;
        EXPECT_EQ(r.body, errors);
    }
    // The placement rule is not a field rule: the request fails.
    Json neither = node_body(c);
    neither.erase("chassis");
    neither["rack"] = nullptr;
    Json both = node_body(c);
    both["rack"] = c.rack.id;
    // Groups are sent along with the broken placement, so the check at the end can show that no
    // link was written for the refused node.
    both["groups"] = Json::parse(R"([{"name":"Group01"}])");
    for (const auto& body : {neither, both}) {
        const auto r = send("POST", "/cluster/nodes/", body);
        EXPECT_EQ(r.status, 500);
    }
    // The node list is byte for byte as before, and no links exist.
    EXPECT_EQ(node_list(), before);
    EXPECT_EQ(groups_by_node().size(), 0u);
}

TEST_F(ClusterRecords, NodeReplaceKeepsWhatIsNotSentAndChangesNothingWhenRefused) {
    SmallCluster c;
    Group second{0, "Group02"};
    second.save();
    Json body = node_body(c);
    body["groups"] = Json::parse(R"([{"name":"Group01"},{"name":"Group02"}])");
    body["gpu"] = 4;
    body["machine_type"] = "M";
    const Json node = created_node(body);

    // Without groups, machine_type, gpu and the placement keys: all kept.
    Json replacement = node_body(c);
    replacement.erase("chassis");
    replacement["hostname"] = "renamed";
    replacement["id"] = 42;
    auto r = send("PUT", "/cluster/node/1/", replacement);
    EXPECT_EQ(r.status, 200) << r.body;
    Json want = node;
    want["hostname"] = "renamed";
    EXPECT_EQ(Json::parse(r.body), want);

    // A rack without chassis: null keeps the chassis, so the save is refused,
    // and the sent groups are not written either.
    const std::string stored = get("/cluster/node/1/").body;
    replacement["rack"] = c.rack.id;
    replacement["groups"] = Json::array();
    replacement["hostname"] = "moved";
    // Refused with 500. Neither the new hostname, the rack nor the empty group list reached the
    // store.
    EXPECT_EQ(send("PUT", "/cluster/node/1/", replacement).status, 500);
    EXPECT_EQ(get("/cluster/node/1/").body, stored);

    // Sending chassis null with the rack moves the node.
    replacement["chassis"] = nullptr;
    // Only one of the two names exists, so Group02 stays linked and Group01's link is dropped.
    replacement["groups"] = Json::parse(R"([{"name":"Group02"},{"name":"none"}])");
    r = send("PUT", "/cluster/node/1/", replacement);
    ASSERT_EQ(r.status, 200) << r.body;
    Json moved = Json::parse(r.body);
    EXPECT_EQ(moved["chassis"], nullptr);
    EXPECT_EQ(moved["rack"], c.rack.id);
    EXPECT_EQ(dump(moved["groups"]), R"([{"id":2,"name":"Group02"}])");

    // Names that match nothing leave no links; an empty list clears them.
    replacement["groups"] = Json::parse(R"([{"name":"none"}])");
    EXPECT_EQ(Json::parse(send("PUT", "/cluster/node/1/", replacement).body)["groups"],
              Json::array());
    // Relinks Group01 so that the empty list below has a link to clear.
    replacement["groups"] = Json::parse(R"([{"name":"Group01"}])");
    send("PUT", "/cluster/node/1/", replacement);
    replacement["groups"] = Json::array();
    EXPECT_EQ(Json::parse(send("PUT", "/cluster/node/1/", replacement).body)["groups"],
              Json::array());

    // hostname is required on replace, just as on create.
    replacement.erase("hostname");
    r = send("PUT", "/cluster/node/1/", replacement);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"hostname":["This field is required."]})");
    replacement["hostname"] = "x";
    replacement["ram"] = -1;
    EXPECT_EQ(send("PUT", "/cluster/node/1/", replacement).status, 400);
    // Neither refused replace changed anything: the hostname is still the one from the last
    // accepted replace.
    EXPECT_EQ(Node::get(1)->hostname, "moved");
    // Replacing a node id that was never created answers 404.
    EXPECT_EQ(send("PUT", "/cluster/node/2/", node_body(c)).status, 404);
}

TEST_F(ClusterRecords, DeletesCascadeThroughTheEndpoints) {
    SmallCluster c;
    Json in_rack = node_body(c);
    in_rack.erase("chassis");
    in_rack["rack"] = c.rack.id;
    in_rack["groups"] = Json::parse(R"([{"name":"Group01"}])");
    // Node 1 sits in c's chassis. Node 2 sits directly in c's rack and is linked to Group01.
    created_node(node_body(c));
    created_node(in_rack);

    // Deleting the group removes only its link, and both nodes remain.
    EXPECT_EQ(server->request("DELETE", "/cluster/group/1/").status, 204);
    EXPECT_EQ(Json::parse(node_list()).size(), 2u);
    // The chassis takes node 1, while node 2, directly in the rack, stays.
    EXPECT_EQ(server->request("DELETE", "/cluster/chassis/1/").status, 204);
    EXPECT_EQ(Json::parse(node_list())[0]["id"], 2);
    // The rack takes node 2, the last node.
    EXPECT_EQ(server->request("DELETE", "/cluster/rack/1/").status, 204);
    EXPECT_EQ(node_list(), "[]");
    EXPECT_EQ(server->request("DELETE", "/cluster/node/2/").status, 404);

    // Each upper level gets a fresh cluster with one node in its chassis. Deleting that level must
    // remove the node, the chassis and the rack below it.
    for (const char* level : {"/cluster/row/", "/cluster/room/", "/cluster/location/"}) {
        SmallCluster d;
        created_node(node_body(d));
        // Picks the id of the record that this level's path deletes.
        const std::int64_t id = std::string(level) == "/cluster/row/"    ? d.row.id
                                : std::string(level) == "/cluster/room/" ? d.room.id
                                                                         : d.location.id;
        EXPECT_EQ(server->request("DELETE", level + std::to_string(id) + "/").status, 204);
        EXPECT_EQ(node_list(), "[]") << level;
        EXPECT_TRUE(Chassis::all().empty()) << level;
        EXPECT_TRUE(Rack::all().empty()) << level;
    }
    // c's group was deleted above, so these are the groups of the three loop clusters, which no
    // level deletion removes.
    EXPECT_EQ(Group::all().size(), 3u);
}
