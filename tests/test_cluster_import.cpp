// The cluster document: import (field rules, document checks, replacement,
// node list, inventory file), export and the fixed example.
#include <gtest/gtest.h>

#include <functional>

#include "backend/cluster/models.h"
#include "framework/store/db.h"
#include "tests/cluster_api_fixture.h"

using namespace backend::cluster;
using cluster_support::ClusterApi;
using cluster_support::install;
using framework::rest::dump;
using framework::rest::Json;
using testing_support::read_file;

namespace {

// Objects refer to each other by their position in a list. A room's location 0 is the first
// location, and groups [0,1] name both groups. node-03 has a rack and no chassis; the other nodes
// have a chassis and no rack.
const char* kExample =
    R"({"locations":[{"name":"Location01"},{"name":"Location02"}],)"
    R"("rooms":[{"name":"Room01","location":0},{"name":"Room02","location":1}],)"
    R"("rows":[{"name":"Row01","order_index":1,"room":0},{"name":"Row02","order_index":2,"room":1}],)"
    R"("racks":[{"name":"Rack01","order_index":1,"row":0},{"name":"Rack02","order_index":2,"row":0},)"
    R"({"name":"Rack03","order_index":3,"row":1},{"name":"Rack04","order_index":4,"row":1}],)"
    R"("chassiss":[{"name":"Chassis01","unit_no":1,"unit_count":2,"unit_location":1,)"
    R"("machine_type":"MachineType01","rack":0},{"name":"Chassis02","unit_no":1,"unit_count":2,)"
    R"("unit_location":4,"machine_type":"MachineType02","rack":1}],)"
    R"("groups":[{"name":"Group01"},{"name":"Group02"}],)"
    R"("nodes":[{"hostname":"node-01","type":"h","machine_type":"MachineType01","ip_addr":"10.0.0.1",)"
    R"("ip_addr_mgmt":"192.168.0.1","groups":[0,1],"chassis":0,"unit_location":1,"gpu":1,"cpu":1,)"
    R"("ram":1024,"mac":"00:00:00:00:00:00"},)"
    R"({"hostname":"node-02","type":"l","machine_type":"MachineType02","ip_addr":"10.0.0.2",)"
    R"("ip_addr_mgmt":"192.168.0.2","groups":[0],"chassis":1,"unit_location":2,"gpu":2,"cpu":2,)"
    R"("ram":1024,"mac":"00:00:00:00:00:00"},)"
    R"({"hostname":"node-03","type":"c","machine_type":"MachineType03","ip_addr":"10.0.0.3",)"
    R"("ip_addr_mgmt":"192.168.0.3","groups":[1],"rack":0,"unit_location":1,"gpu":3,"cpu":3,)"
    R"("ram":1024,"mac":"00:00:00:00:00:00"}]})";

// The export right after the example was imported into an empty store.
const char* kExampleExport =
    R"({"locations":[{"id":1,"name":"Location01"},{"id":2,"name":"Location02"}],)"
    R"("rooms":[{"id":1,"name":"Room01","location":0},{"id":2,"name":"Room02","location":1}],)"
    R"("rows":[{"id":1,"name":"Row01","room":0,"order_index":1},{"id":2,"name":"Row02","room":1,"order_index":2}],)"
    R"("racks":[{"id":1,"name":"Rack01","row":0,"order_index":1},{"id":2,"name":"Rack02","row":0,"order_index":2},)"
    R"({"id":3,"name":"Rack03","row":1,"order_index":3},{"id":4,"name":"Rack04","row":1,"order_index":4}],)"
    R"("chassiss":[{"id":1,"name":"Chassis01","unit_no":1,"unit_count":2,"unit_location":1,)"
    R"("machine_type":"MachineType01","rack":0},{"id":2,"name":"Chassis02","unit_no":1,"unit_count":2,)"
    R"("unit_location":4,"machine_type":"MachineType02","rack":1}],)"
    R"("groups":[{"id":1,"name":"Group01"},{"id":2,"name":"Group02"}],)"
    R"("nodes":[{"hostname":"node-01","type":"h","machine_type":"MachineType01","ip_addr":"10.0.0.1",)"
    R"("ip_addr_mgmt":"192.168.0.1","groups":[0,1],"chassis":0,"rack":null,"unit_location":1,"cpu":1,)"
    R"("gpu":1,"ram":1024,"mac":"00:00:00:00:00:00"},)"
    R"({"hostname":"node-02","type":"l","machine_type":"MachineType02","ip_addr":"10.0.0.2",)"
    R"("ip_addr_mgmt":"192.168.0.2","groups":[0],"chassis":1,"rack":null,"unit_location":2,"cpu":2,)"
    R"("gpu":2,"ram":1024,"mac":"00:00:00:00:00:00"},)"
    R"({"hostname":"node-03","type":"c","machine_type":"MachineType03","ip_addr":"10.0.0.3",)"
    R"("ip_addr_mgmt":"192.168.0.3","groups":[1],"chassis":null,"rack":0,"unit_location":1,"cpu":3,)"
    R"("gpu":3,"ram":1024,"mac":"00:00:00:00:00:00"}]})";

// Drops the "id" of every item in every top-level list, so exports from separate imports can be
// compared even though each import hands out new ids. Every top-level value must be a list of
// objects.
Json without_ids(Json document) {
    for (auto& [key, list] : document.items())
        for (auto& item : list) item.erase("id");
    return document;
}

// SetUp runs install with the fixture's CSV path, and each import rewrites that file from the node
// list. Without the installation row the generator fails, as a later test shows.
class ClusterImport : public ClusterApi {
  protected:
    void SetUp() override {
        ClusterApi::SetUp();
        install(csv().string());
    }
    Json document() const { return Json::parse(kExample); }
    // Imports the example and checks that it was taken.
    void import_example() const { ASSERT_EQ(import(document()).status, 200); }
};

}  // namespace

// The example is served the same before and after an import, so it never reflects what is stored.
TEST_F(ClusterImport, ServesTheFixedExampleByteForByte) {
    EXPECT_EQ(get("/cluster/config/example/").body, kExample);
    import_example();
    const auto r = get("/cluster/config/example/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, kExample);
}

// Import answers with the node list, in which chassis and rack are stored ids: chassis index 0
// becomes id 1. The node-list route then answers the same body.
TEST_F(ClusterImport, ImportsTheExampleAndAnswersTheNodeList) {
    const auto r = import(document());
    ASSERT_EQ(r.status, 200) << r.body;
    const Json nodes = Json::parse(r.body);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(dump(nodes[0]),
              R"({"id":1,"hostname":"node-01","type":"h","machine_type":"MachineType01",)"
              R"("groups":[{"id":1,"name":"Group01"},{"id":2,"name":"Group02"}],)"
              R"("get_type_display":"Head","ip_addr":"10.0.0.1","ip_addr_mgmt":"192.168.0.1",)"
              R"("chassis":1,"rack":null,"unit_location":1,"mac":"00:00:00:00:00:00","gpu":1,)"
              R"("cpu":1,"ram":1024})");
    EXPECT_EQ(nodes[1]["hostname"], "node-02");
    EXPECT_EQ(nodes[1]["get_type_display"], "Login");
    EXPECT_EQ(nodes[2]["hostname"], "node-03");
    EXPECT_EQ(nodes[2]["rack"], 1);
    EXPECT_EQ(nodes[2]["chassis"], nullptr);

    EXPECT_EQ(Location::all().size(), 2u);
    EXPECT_EQ(Room::all().size(), 2u);
    EXPECT_EQ(Row::all().size(), 2u);
    EXPECT_EQ(Rack::all().size(), 4u);
    EXPECT_EQ(Chassis::all().size(), 2u);
    EXPECT_EQ(Group::all().size(), 2u);
    EXPECT_EQ(get("/cluster/nodes/").body, r.body);
    // The export turns ids back into list indexes, adds ids to the positional objects, and writes
    // null for whichever of chassis and rack a node lacks.
    EXPECT_EQ(get("/cluster/config/").body, kExampleExport);
    // node-03's type "c" is written as compute, its management address comes before its data
    // address, and its rack and group appear by name.
    EXPECT_NE(read_file(csv()).find(
                  ",node-03,compute,192.168.0.3,10.0.0.3,MachineType03,,,Rack01,,1,Group02\r\n"),
              std::string::npos);
}

// A second import deletes the old cluster and creates new rows whose ids continue after the old
// ones. Three earlier nodes and two earlier groups give node id 4 and group id 3.
TEST_F(ClusterImport, ReplacesTheWholeClusterWithNewIds) {
    import_example();
    Json doc = document();
    doc["groups"] = Json::array({{{"name", "Only"}}});
    for (auto& node : doc["nodes"]) node["groups"] = Json::array({0, 0});  // linked once
    testing_support::LogCapture log;
    const auto r = import(doc);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json nodes = Json::parse(r.body);
    EXPECT_EQ(nodes[0]["id"], 4);
    EXPECT_EQ(dump(nodes[0]["groups"]), R"([{"id":3,"name":"Only"}])");
    EXPECT_EQ(get("/cluster/node/1/").status, 404);
    EXPECT_EQ(Group::all().size(), 1u);
    EXPECT_EQ(Location::all().front().id, 3);
    const std::string text = log.text();
    // The log must show creation starting before the old data is truncated.
    const auto creating = text.find("DEBUG Creating new cluster data");
    ASSERT_NE(creating, std::string::npos);
    EXPECT_NE(text.find("DEBUG Truncating old cluster data", creating), std::string::npos);

    // An empty document empties the store and the file keeps its sections.
    const Json empty = {{"locations", Json::array()}, {"rooms", Json::array()},
                        {"rows", Json::array()},      {"racks", Json::array()},
                        {"chassiss", Json::array()},  {"groups", Json::array()},
                        {"nodes", Json::array()},     {"other", 1}};
    // Unknown keys such as "other" are ignored, and an import of empty lists answers "[]".
    const auto emptied = import(empty);
    EXPECT_EQ(emptied.status, 200);
    EXPECT_EQ(emptied.body, "[]");
    EXPECT_TRUE(Group::all().empty());
    EXPECT_EQ(
        dump(exported()),
        R"({"locations":[],"rooms":[],"rows":[],"racks":[],"chassiss":[],"groups":[],"nodes":[]})");
    const std::string file = read_file(csv());
    // No node is left, so all 12 lines belong to the file's fixed sections.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 12);
}

// Each case alters the example once. The answer must be 400 with exactly one message under
// non_field_errors, and after all cases the export and the CSV must be unchanged.
TEST_F(ClusterImport, RefusesTheFirstFailingDocumentCheckWithItsMessage) {
    import_example();
    const Json before = exported();
    const std::string csv_before = read_file(csv());
    using Change = std::function<void(Json&)>;
    // Indexes below 0, or at or past the list length, fail; with two locations, both -1 and 2
    // fail.
    const std::pair<Change, const char*> cases[] = {
        {[](Json& d) { d["rooms"][0]["location"] = -1; }, "Invalid location index -1"},
        {[](Json& d) { d["rooms"][1]["location"] = 2; }, "Invalid location index 2"},
        {[](Json& d) { d["rows"][0]["room"] = 2; }, "Invalid room index 2"},
        // Row order indexes are unique across rooms.
        {[](Json& d) { d["rows"][1]["order_index"] = 1; },
         "Duplicate order indexes found for rows"},
        {[](Json& d) { d["racks"][1]["order_index"] = 1; },
         "Duplicate order indexes found for row index 0"},
        // Rows are reported in the order in which racks first name them.
        {[](Json& d) {
             // Racks a and c share 5 in row 1, and b and d share 1 in row 0. Row 1 is reported
             // because rack a names it before any rack names row 0.
             d["racks"] = Json::parse(R"([{"name":"a","row":1,"order_index":5},
                 {"name":"b","row":0,"order_index":1},{"name":"c","row":1,"order_index":5},
                 {"name":"d","row":0,"order_index":1}])");
         },
         "Duplicate order indexes found for row index 1"},
        // Every rack's row is tested before any duplicate is looked for.
        {[](Json& d) {
             // Rack 1 now repeats Rack01's order in row 0, yet the invalid row of rack 3 is what
             // gets reported.
             d["racks"][1]["order_index"] = 1;
             d["racks"][3]["row"] = 2;
         },
         "Invalid row index 2"},
        {[](Json& d) { d["chassiss"][1]["rack"] = 4; }, "Invalid rack index 4"},
        {[](Json& d) {
             // A node's groups are checked one element at a time, and 2 is past the two groups.
             d["nodes"][0]["groups"] = {0, 2};
         },
         "Invalid group index 2"},
        {[](Json& d) { d["nodes"][2].erase("rack"); },
         "Missing chassis or Invalid rack index None"},
        {[](Json& d) { d["nodes"][2]["rack"] = nullptr; },
         "Missing chassis or Invalid rack index None"},
        {[](Json& d) { d["nodes"][2]["rack"] = 4; }, "Missing chassis or Invalid rack index 4"},
        {[](Json& d) {
             // With a null chassis the node falls back to its rack, so rack -1 is reported with
             // the chassis prefix.
             d["nodes"][0]["chassis"] = nullptr;
             d["nodes"][0]["rack"] = -1;
         },
         "Missing chassis or Invalid rack index -1"},
        {[](Json& d) { d["nodes"][0]["chassis"] = 2; }, "Invalid chassis index 2"},
        // With a chassis the rack is not examined.
        {[](Json& d) {
             d["nodes"][1]["chassis"] = -1;
             d["nodes"][1]["rack"] = 99;
         },
         "Invalid chassis index -1"},
        // Only the first failure is reported.
        {[](Json& d) {
             // The location check runs before the node checks, so chassis 9 is never reported.
             d["nodes"][0]["chassis"] = 9;
             d["rooms"][0]["location"] = 5;
         },
         "Invalid location index 5"},
    };
    for (const auto& [change, message] : cases) {
        Json doc = document();
        change(doc);
        const auto r = import(doc);
        EXPECT_EQ(r.status, 400) << message;
        // The message must match exactly, wrapped in a one-element list.
        EXPECT_EQ(r.body, dump(Json{{"non_field_errors", {message}}})) << message;
    }
    EXPECT_EQ(exported(), before);
    EXPECT_EQ(read_file(csv()), csv_before);

    // Racks of different rows may share an order index.
    Json doc = document();
    // Rack03 is in row 1, so order 1 there does not clash with Rack01 in row 0.
    doc["racks"][2]["order_index"] = 1;
    EXPECT_EQ(import(doc).status, 200);
}

// Field errors are all collected and returned together, in the document's shape. A list of objects
// gets one entry per item, with {} for valid items. A list of scalars gets an object keyed by the
// bad element's index as a string.
TEST_F(ClusterImport, ReportsEveryFieldFailureTogetherNestedPerItem) {
    import_example();
    const Json before = exported();

    // An empty object lists each of the seven required keys, in the document's order.
    auto r = import(Json::object());
    EXPECT_EQ(r.status, 400);
    const char* required = R"(["This field is required."])";
    EXPECT_EQ(r.body, std::string(R"({"locations":)") + required + R"(,"rooms":)" + required +
                          R"(,"rows":)" + required + R"(,"racks":)" + required + R"(,"chassiss":)" +
                          required + R"(,"groups":)" + required + R"(,"nodes":)" + required + "}");

    Json doc = document();
    doc["locations"] = "Location01";
    // A name made only of spaces counts as blank.
    doc["racks"][1]["name"] = "   ";
    doc["nodes"][1]["cpu"] = "many";
    // 48 is the largest unit_location accepted, so 49 fails.
    doc["nodes"][1]["unit_location"] = 49;
    doc["nodes"][2]["groups"] = {0, "x", nullptr};
    doc["nodes"][2].erase("unit_location");
    r = import(doc);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({
        "locations": ["Expected a list of items but got type \"str\"."],
        "racks": [{}, {"name": ["This field may not be blank."]}, {}, {}],
        "nodes": [{},
                  {"unit_location": ["Ensure this value is less than or equal to 48."],
                   "cpu": ["A valid integer is required."]},
                  {"groups": {"1": ["A valid integer is required."], "2": ["This field may not be null."]},
                   "unit_location": ["This field is required."]}]})"));

    // A body that is not a JSON object is refused before any field is checked.
    r = server->request("POST", "/cluster/import/", "[1]", "application/json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              R"({"non_field_errors":["Invalid data. Expected a dictionary, but got list."]})");
    doc = document();
    // A list item that is not an object gets its own non_field_errors entry at its position.
    doc["groups"][1] = "Group02";
    EXPECT_EQ(Json::parse(import(doc).body)["groups"][1]["non_field_errors"][0],
              "Invalid data. Expected a dictionary, but got str.");
    EXPECT_EQ(exported(), before);
}

// A negative count or order index fails the field check of the first item, and the stored cluster
// stays the same.
TEST_F(ClusterImport, RefusesNegativeCountsAndIndexesBeforeAnythingChanges) {
    import_example();
    const Json before = exported();
    const std::pair<const char*, const char*> cases[] = {
        {"rows", "order_index"}, {"racks", "order_index"}, {"nodes", "cpu"},
        {"nodes", "ram"},        {"nodes", "gpu"},
    };
    for (const auto& [list, key] : cases) {
        Json doc = document();
        doc[list][0][key] = -1;
        const auto r = import(doc);
        EXPECT_EQ(r.status, 400) << list << "." << key;
        EXPECT_EQ(Json::parse(r.body)[list][0][key][0],
                  "Ensure this value is greater than or equal to 0.");
    }
    EXPECT_EQ(exported(), before);
}

// Both cases pass every document check but fail during creation, because node-02 already has a
// chassis. The added location is absent from the export afterwards, so the creation is undone. The
// answer is 500 without the error text, which appears only in the log.
TEST_F(ClusterImport, AFailureWhileCreatingLeavesTheStoredClusterAsItWas) {
    import_example();
    const Json before = exported();
    const std::string csv_before = read_file(csv());
    // Both a chassis and a rack pass the checks, whatever the rack position,
    // and the placement rule refuses them.
    for (const int rack : {0, 99}) {
        Json doc = document();
        doc["locations"].push_back({{"name", "Extra"}});
        doc["nodes"][1]["rack"] = rack;
        testing_support::LogCapture log;
        const auto r = import(doc);
        EXPECT_EQ(r.status, 500) << rack;
        EXPECT_EQ(r.body.find("chassis"), std::string::npos);
        EXPECT_NE(log.text().find("Only one of chassis or rack must be entered, not both"),
                  std::string::npos);
        EXPECT_EQ(exported(), before) << rack;
        EXPECT_EQ(read_file(csv()), csv_before);
    }
}

// With the installation row removed, CSV generation fails after the records are written. The
// answer is 500, the imported cluster stays in the store apart from its ids, and no file is
// created.
TEST_F(ClusterImport, AFailingGeneratorAnswers500AndKeepsTheImportedRecords) {
    framework::store::db().exec("DELETE FROM main_installation");
    testing_support::LogCapture log;
    const auto r = import(document());
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(log.text().find("Missing installation"), std::string::npos);
    EXPECT_EQ(without_ids(exported()), without_ids(Json::parse(kExampleExport)));
    EXPECT_FALSE(std::filesystem::exists(csv()));
}

// Checks how import fills and cleans fields. Names lose surrounding tabs too, and a sent id is
// replaced. A missing unit_count becomes 1. A missing gpu becomes 0, while a null gpu stays null.
// 48 is accepted as unit_location.
TEST_F(ClusterImport, TakesTrimmedTextsDefaultsAndNullGpu) {
    Json doc = document();
    doc["locations"][0]["name"] = "  Location01\t";
    doc["locations"][0]["id"] = 77;  // ignored
    doc["chassiss"][0].erase("unit_count");
    doc["nodes"][0].erase("gpu");
    doc["nodes"][1]["gpu"] = nullptr;
    doc["nodes"][2]["unit_location"] = 48;
    const auto r = import(doc);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json nodes = Json::parse(r.body);
    EXPECT_EQ(nodes[0]["gpu"], 0);
    EXPECT_EQ(nodes[1]["gpu"], nullptr);
    const Json out = exported();
    EXPECT_EQ(out["locations"][0], Json::parse(R"({"id":1,"name":"Location01"})"));
    EXPECT_EQ(out["chassiss"][0]["unit_count"], 1);
    EXPECT_EQ(out["nodes"][1]["gpu"], nullptr);

    // The export, missing gpu included, imports again into the same topology.
    ASSERT_EQ(import(out).status, 200);
    // Importing the export again must give the same export apart from ids.
    EXPECT_EQ(without_ids(exported()), without_ids(out));
}

// An empty store exports seven empty lists.
TEST_F(ClusterImport, ExportsPositionsInDefaultOrder) {
    EXPECT_EQ(
        dump(exported()),
        R"({"locations":[],"rooms":[],"rows":[],"racks":[],"chassiss":[],"groups":[],"nodes":[]})");
    // Rows and racks stored out of their order-index order.
    Json doc = document();
    // Ids follow document order: RowB gets 1 and RowA gets 2, and racks X, Y and Z get 1, 2 and 3.
    doc["rows"] = Json::parse(R"([{"name":"RowB","order_index":5,"room":0},
                                  {"name":"RowA","order_index":2,"room":1}])");
    doc["racks"] = Json::parse(R"([{"name":"X","order_index":3,"row":0},
                                   {"name":"Y","order_index":1,"row":1},
                                   {"name":"Z","order_index":1,"row":0}])");
    doc["chassiss"][0]["rack"] = 0;  // X
    doc["chassiss"][1]["rack"] = 1;  // Y
    doc["nodes"][2]["rack"] = 2;     // Z
    ASSERT_EQ(import(doc).status, 200);
    // The export sorts rows and racks by order_index and rewrites every reference as a position in
    // the sorted list. RowA comes first, so X, stored in RowB, exports with row 1 and Y with row
    // 0. Racks come out Y, Z, X, so chassis 0 on X reads rack 2, chassis 1 on Y reads rack 0, and
    // node-03 on Z reads rack 1.
    const Json out = exported();
    EXPECT_EQ(
        dump(out["rows"]),
        R"([{"id":2,"name":"RowA","room":1,"order_index":2},{"id":1,"name":"RowB","room":0,"order_index":5}])");
    EXPECT_EQ(
        dump(out["racks"]),
        R"([{"id":2,"name":"Y","row":0,"order_index":1},{"id":3,"name":"Z","row":1,"order_index":1},)"
        R"({"id":1,"name":"X","row":1,"order_index":3}])");
    EXPECT_EQ(out["chassiss"][0]["rack"], 2);
    EXPECT_EQ(out["chassiss"][1]["rack"], 0);
    EXPECT_EQ(out["nodes"][2]["rack"], 1);

    // The round trip keeps the topology.
    ASSERT_EQ(import(out).status, 200);
    EXPECT_EQ(without_ids(exported()), without_ids(out));
    // The re-import creates racks in export order, so the second rack is Z, and its row index 1
    // must resolve to RowB again.
    const auto z = Rack::all()[1];
    EXPECT_EQ(z.name, "Z");
    EXPECT_EQ(Row::get(z.row_id)->name, "RowB");
}

// OPTIONS answers with the view's metadata and an Allow header, and logs the Referer, or None when
// there is no Referer.
TEST_F(ClusterImport, OptionsLogsTheRefererAndAnswersAsEveryRoute) {
    testing_support::LogCapture log;
    auto r = server->request("OPTIONS", "/cluster/import/", "", "",
                             {{"Referer", "http://front.example:3000/cluster"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Allow"), "POST, OPTIONS");
    EXPECT_EQ(Json::parse(r.body)["name"], "Cluster Import");
    EXPECT_EQ(
        r.body,
        R"({"name":"Cluster Import","description":"","renders":["application/json"],)"
        R"("parses":["application/json","application/x-www-form-urlencoded","multipart/form-data"]})");
    r = server->request("OPTIONS", "/cluster/import/");
    EXPECT_EQ(r.status, 200);
    // A preflight is answered before the route and writes nothing.
    server->request("OPTIONS", "/cluster/import/", "", "",
                    {{"Origin", "http://front.example:3000"},
                     {"Access-Control-Request-Method", "POST"},
                     {"Referer", "http://preflight"}});
    // The request carrying Origin and Access-Control-Request-Method is treated as a preflight, so
    // its Referer never reaches the log.
    const std::string text = log.text();
    EXPECT_NE(text.find("DEBUG Got request from http://front.example:3000/cluster\n"),
              std::string::npos);
    EXPECT_NE(text.find("DEBUG Got request from None\n"), std::string::npos);
    EXPECT_EQ(text.find("preflight"), std::string::npos);
}

// Import accepts only POST and OPTIONS. The two config routes refuse writes but answer HEAD with
// 200 and no body.
TEST_F(ClusterImport, AnswersUnmappedMethodsWith405) {
    for (const char* method : {"GET", "HEAD", "PUT", "PATCH", "DELETE"})
        EXPECT_EQ(server->request(method, "/cluster/import/").status, 405) << method;
    for (const char* path : {"/cluster/config/", "/cluster/config/example/"}) {
        for (const char* method : {"POST", "PUT", "PATCH", "DELETE"})
            EXPECT_EQ(server->request(method, path).status, 405) << method << path;
        const auto head = server->request("HEAD", path);
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.empty());
    }
}
