// The installer endpoints: catalogue listings, configuration document,
// installation record, steps and variables, and the no-installation guard.
#include <gtest/gtest.h>

#include "backend/application.h"
#include "backend/main/models.h"
#include "framework/rest/json.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/seed.h"

using namespace backend::main;
using framework::rest::Json;
using namespace testing_support;

namespace {

// Builds one server from the real application for the whole suite on top of DatabaseTest. The
// helpers wrap JSON requests and build the pair query and body.
class Api : public DatabaseTest {
protected:
    static void SetUpTestSuite() { server = new TestServer(backend::make_application()); }
    static void TearDownTestSuite() { delete server; }

    static Json json(const Reply& r) { return Json::parse(r.body); }
    static Reply get(const std::string& path) { return server->get(path); }
    static Reply post(const std::string& path, const Json& body) {
        return server->post_json(path, body.dump());
    }
    static Reply patch(const std::string& path, const Json& body) {
        return server->request("PATCH", path, body.dump(), "application/json");
    }
    // The config endpoints take a pair as ruxaversion_id and operatingsystem_id: in the query for
    // GET and in the body for POST.
    static std::string config_url(const Pair& p) {
        return "/main/config/?ruxaversion_id=" + std::to_string(p.version.id) +
               "&operatingsystem_id=" + std::to_string(p.os.id);
    }
    static Json pair_body(const Pair& p) {
        return {{"ruxaversion_id", p.version.id}, {"operatingsystem_id", p.os.id}};
    }
    static TestServer* server;
};
TestServer* Api::server = nullptr;

// Names become map keys, so duplicate stored names collapse to whichever value is read last.
std::map<std::string, std::string> stored_values(const Pair& p) {
    std::map<std::string, std::string> out;
    for (const auto& v : EnvironmentVariable::for_pair(p.os.id, p.version.id)) out[v.name] = v.value;
    return out;
}

}  // namespace

TEST_F(Api, CatalogueListings) {
    // Each listing starts empty and refuses POST with 405, so all three are read-only.
    for (const char* path : {"/main/operating-systems/", "/main/ruxa-versions/", "/main/ruxa-components/"}) {
        EXPECT_EQ(get(path).body, "[]") << path;
        EXPECT_EQ(server->request("POST", path, "{}", "application/json").status, 405) << path;
    }
    const auto p = seed_pair("rocky", "7.1.0");
    OperatingSystem sles{0, "sles"};
    sles.save();
    // Linking sles to the version puts both system ids into its operating_systems. The version
    // with no link lists an empty array.
    p.version.add_operating_system(sles.id);
    RuxaVersion lonely{0, "7.0.1"};
    lonely.save();
    const auto core = make_group("core", 1), extra = make_group("extra", 2);
    make_component("base", core.id);
    make_component("base", extra.id);
    // Two components named "base" in different groups are both listed, each with its own group
    // name nested.
    make_component("net", core.id);

    EXPECT_EQ(json(get("/main/operating-systems/")),
              Json::parse(R"([{"id":)" + std::to_string(p.os.id) + R"(,"name":"rocky"},{"id":)" +
                          std::to_string(sles.id) + R"(,"name":"sles"}])"));
    const Json versions = json(get("/main/ruxa-versions/"));
    EXPECT_EQ(versions[0]["operating_systems"], Json({p.os.id, sles.id}));
    EXPECT_EQ(versions[1].dump(), R"({"id":)" + std::to_string(lonely.id) + R"(,"name":"7.0.1","operating_systems":[]})");
    EXPECT_EQ(get("/main/ruxa-components/").body,
              R"([{"name":"base","group":{"name":"core"}},{"name":"base","group":{"name":"extra"}},)"
              R"({"name":"net","group":{"name":"core"}}])");
}

TEST_F(Api, ConfigPairValidation) {
    const auto p = seed_pair("rocky", "7.1.0");
    const auto other = seed_pair("sles", "7.2.0");
    auto r = get("/main/config/");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json(r), Json::parse(R"({"ruxaversion_id":["This field is required."],"operatingsystem_id":["This field is required."]})"));
    r = get("/main/config/?ruxaversion_id=abc&operatingsystem_id=" + std::to_string(p.os.id));
    EXPECT_EQ(json(r), Json::parse(R"({"ruxaversion_id":["A valid integer is required."]})"));
    r = get("/main/config/?ruxaversion_id=999&operatingsystem_id=abc");
    // With a field failure present the existence checks do not run, so the unknown version id 999
    // goes unreported.
    EXPECT_EQ(json(r).size(), 1u);  // field failures first
    r = get("/main/config/?ruxaversion_id=999&operatingsystem_id=999");
    // With both ids unknown, only the version is reported.
    EXPECT_EQ(json(r), Json::parse(R"({"non_field_errors":["Invalid ruxaversion_id"]})"));
    r = get("/main/config/?ruxaversion_id=" + std::to_string(p.version.id) +
            "&operatingsystem_id=" + std::to_string(other.os.id));
    // A known version and a known system that are not linked to each other fail as an invalid
    // operatingsystem_id.
    EXPECT_EQ(json(r), Json::parse(R"({"non_field_errors":["Invalid operatingsystem_id"]})"));
    r = server->post_json("/main/config/", "[1]");
    EXPECT_EQ(r.status, 400);
    // A JSON array instead of an object fails as a whole under non_field_errors.
    EXPECT_TRUE(json(r).contains("non_field_errors"));
    // Texts holding integers are accepted.
    r = post("/main/config/", {{"ruxaversion_id", std::to_string(p.version.id)},
                               {"operatingsystem_id", std::to_string(p.os.id)}});
    EXPECT_EQ(r.status, 200);
    // A valid pair with no sections succeeds and echoes an empty object, since nothing was stored.
    EXPECT_EQ(r.body, "{}");
}

TEST_F(Api, ConfigExport) {
    const auto p = seed_pair("rocky", "7.1.0");
    const auto other = seed_pair("sles", "7.1.0");
    // Names split at the first underscore into section and key. "storage_share_dir" becomes
    // storage → share_dir, "cluster_" gives a key "", and "Cluster_ntp" forms a separate section
    // because case is kept. The later storage_share_dir value wins. "True" exports as JSON true,
    // while "false" and "8" stay text. ruxa_bmc_pass and auth_user_db come out blank, and
    // nodes_csv and iso produce no entry.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"storage_share_dir", "/home"}, {"app_enable", "True"}, {"ruxa_bmc_pass", "s3cret"},
             {"nodes_csv", "/srv/nodes.csv"}, {"iso", "/srv/a.iso"}, {"cluster_", "empty name"},
             {"Cluster_ntp", "pool"}, {"app_debug", "false"}, {"app_cores", "8"},
             {"storage_share_dir", "/srv/home"}, {"auth_user_db", "x"}})
        make_value(p, name, value);
    // A value belonging to another pair must not reach this export.
    make_value(other, "cluster_name", "not this pair");
    EXPECT_EQ(get(config_url(p)).body,
              R"({"storage":{"share_dir":"/srv/home"},"app":{"enable":true,"debug":"false","cores":"8"},)"
              R"("ruxa":{"bmc_pass":""},"cluster":{"":"empty name"},"Cluster":{"ntp":"pool"},)"
              R"("auth":{"user_db":""}})");
}

TEST_F(Api, ConfigImport) {
    const auto p = seed_pair("rocky", "7.1.0");
    make_value(p, "cluster_name", "old");
    Json body = pair_body(p);
    // Sections are flattened back into section_key names. The response echoes those names with the
    // JSON values as sent, null included. The capitalised "Cluster" section and the null "auth"
    // section contribute nothing.
    body["cluster"] = {{"NTP_Server", "pool.ntp.org"}, {"name", "new"}, {"bmc_password", "x"},
                       {"flag", true}, {"cores", 8}, {"ratio", 0.5}, {"list", {1, "a"}}};
    body["Cluster"] = {{"ignored", "yes"}};
    body["ruxa"] = {{"bmc_pass", nullptr}};
    body["auth"] = nullptr;
    auto r = post("/main/config/", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"cluster_NTP_Server":"pool.ntp.org","cluster_name":"new","cluster_bmc_password":"x",)"
                      R"("cluster_flag":true,"cluster_cores":8,"cluster_ratio":0.5,"cluster_list":[1,"a"],)"
                      R"("ruxa_bmc_pass":null})");
    // Stored names are lower-cased, so "cluster_NTP_Server" becomes "cluster_ntp_server", and the
    // existing cluster_name is updated. true is stored as "True", numbers as their text and the
    // list as compact JSON. Both null and the bmc password are stored as "".
    EXPECT_EQ(stored_values(p), (std::map<std::string, std::string>{
                                    {"cluster_name", "new"}, {"cluster_ntp_server", "pool.ntp.org"},
                                    {"cluster_bmc_password", ""}, {"cluster_flag", "True"},
                                    {"cluster_cores", "8"}, {"cluster_ratio", "0.5"},
                                    {"cluster_list", "[1,\"a\"]"}, {"ruxa_bmc_pass", ""}}));
    // Updated in place, never duplicated; the export reads True back as true.
    EXPECT_EQ(post("/main/config/", body).status, 200);
    // Posting the same body again still leaves eight rows, because each name is updated rather
    // than inserted anew.
    EXPECT_EQ(EnvironmentVariable::for_pair(p.os.id, p.version.id).size(), 8u);
    const Json exported = json(get(config_url(p)));
    EXPECT_EQ(exported["cluster"]["flag"], true);
    // Numbers come back as text; only "True" turns into a boolean.
    EXPECT_EQ(exported["cluster"]["cores"], "8");
}

TEST_F(Api, ConfigImportStoresNothingWhenAnyEntryFails) {
    const auto p = seed_pair("rocky", "7.1.0");
    const auto before = stored_values(p);
    Json body = pair_body(p);
    body["cluster"] = {{"name", "x"}, {"ntp", nullptr}};
    // A null value fails validation and is reported under its flattened name, cluster_ntp.
    auto r = post("/main/config/", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json(r), Json::parse(R"({"cluster_ntp":["This field may not be null."]})"));

    body["cluster"] = {{"name", "x"}};
    body["network"] = "not an object";
    // A section that is not an object is not caught by validation and ends in a 500.
    EXPECT_EQ(post("/main/config/", body).status, 500);

    // Two stored values with one name: the lookup fails halfway.
    make_value(p, "network_domain", "a");
    make_value(p, "network_domain", "b");
    body["network"] = {{"domain", "c"}};
    // The duplicated name makes the import fail with 500. Afterwards neither cluster_name nor the
    // value "c" is stored, so nothing of the import remains. The map shows "b" only because
    // duplicates collapse to the last value read.
    EXPECT_EQ(post("/main/config/", body).status, 500);
    EXPECT_EQ(stored_values(p), (std::map<std::string, std::string>{{"network_domain", "b"}}));
}

TEST_F(Api, InstallationRecord) {
    auto r = get("/main/installation/");
    // With no installation, the record reads as nulls with has_prereqs false, and deleting it
    // fails with 500.
    EXPECT_EQ(r.body, R"({"operatingsystem":null,"ruxaversion":null,"log":null,"has_prereqs":false})");
    EXPECT_EQ(server->request("DELETE", "/main/installation/").status, 500);

    const auto p = seed_pair("rocky", "7.1.0");
    r = post("/main/installation/", {{"operatingsystem", 999}, {"ruxaversion", "x"}, {"log", nullptr}});
    EXPECT_EQ(r.status, 400);
    // Each field reports its own error: an unknown id, a text where an id is expected, and a null
    // log.
    EXPECT_EQ(json(r), Json::parse(R"({"operatingsystem":["Invalid pk \"999\" - object does not exist."],)"
                                   R"("ruxaversion":["Incorrect type. Expected pk value, received str."],)"
                                   R"("log":["This field may not be null."]})"));
    // An empty object fails on the two ids alone, so log is optional.
    EXPECT_EQ(json(post("/main/installation/", Json::object())).size(), 2u);

    // The status, key and id in the body are ignored. The new record gets its own id, an empty log
    // and the Preparing status display.
    r = post("/main/installation/", {{"operatingsystem", p.os.id}, {"ruxaversion", p.version.id},
                                     {"status", "F"}, {"key", "x"}, {"id", 77}});
    ASSERT_EQ(r.status, 201) << r.body;
    const auto id = Installation::first()->id;
    EXPECT_EQ(r.body, R"({"id":)" + std::to_string(id) + R"(,"operatingsystem":)" + std::to_string(p.os.id) +
                          R"(,"ruxaversion":)" + std::to_string(p.version.id) +
                          R"(,"log":{},"has_prereqs":false,"get_status_display":"Preparing"})");
    // One installation at most, whatever the body.
    r = server->post_json("/main/installation/", "{broken");
    // Because one installation already exists, the second POST is refused with 400 and an empty
    // body before its broken JSON is parsed.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");

    const auto before = Installation::first()->updated_at;
    // PATCH writes has_prereqs and log but ignores the status display and id, which keep their
    // values, and it moves updated_at forward.
    r = patch("/main/installation/", {{"has_prereqs", true}, {"get_status_display", "Finished"},
                                      {"id", 5}, {"log", {{"a", 1}}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r)["has_prereqs"], true);
    EXPECT_EQ(json(r)["get_status_display"], "Preparing");
    EXPECT_EQ(json(r)["id"], id);
    EXPECT_EQ(json(r)["log"], Json({{"a", 1}}));
    EXPECT_GT(Installation::first()->updated_at, before);
    // A ruxaversion id that does not exist is refused with 400.
    EXPECT_EQ(patch("/main/installation/", {{"ruxaversion", 12345}}).status, 400);

    EXPECT_EQ(server->request("DELETE", "/main/installation/").status, 204);
    EXPECT_FALSE(Installation::first());

    // Without an installation a PATCH creates one, or fails with 500 when
    // the pair is incomplete.
    EXPECT_EQ(patch("/main/installation/", {{"operatingsystem", p.os.id}}).status, 500);
    EXPECT_FALSE(Installation::first());
    // With both ids present, the PATCH creates the installation afresh in the Preparing status.
    r = patch("/main/installation/", {{"operatingsystem", p.os.id}, {"ruxaversion", p.version.id}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r)["get_status_display"], "Preparing");
}

TEST_F(Api, StepsListingExpandsCommandsAsTheyWillRun) {
    const auto p = seed_pair("rocky", "7.1.0");
    make_installation(p);
    // An installation with no steps lists an empty array.
    EXPECT_EQ(get("/main/installation/steps/").body, "[]");

    make_value(p, "ruxa_t_target", "/opt/ruxa");
    const auto g = make_group("core", 1);
    const auto c = make_component("base", g.id);
    const auto plain = make_command("version", "echo $ruxa_current_version to ${ruxa_t_target}");
    const auto secret = make_command("login", "login --password $ruxa_current_version");
    const auto s1 = make_step(p, c.id, plain.id, 1);
    const auto s2 = make_step(p, c.id, secret.id, 2);
    // Commands are expanded with the values sourcing would set: $ruxa_current_version becomes
    // 7.1.0 and ${ruxa_t_target} becomes /opt/ruxa. The login command is returned as stored,
    // unexpanded.
    EXPECT_EQ(get("/main/installation/steps/").body,
              R"([{"id":)" + std::to_string(s1.id) + R"(,"command":{"id":)" + std::to_string(plain.id) +
                  R"(,"name":"version","value":"echo 7.1.0 to /opt/ruxa"},"component":{"name":"base","group":{"name":"core"}}},)"
                  R"({"id":)" + std::to_string(s2.id) + R"(,"command":{"id":)" + std::to_string(secret.id) +
                  R"(,"name":"login","value":"login --password $ruxa_current_version"},"component":{"name":"base","group":{"name":"core"}}}])");
}

TEST_F(Api, VariablesListingBlanksSensitiveValues) {
    const auto p = seed_pair("rocky", "7.1.0");
    make_installation(p);
    // Even with no stored values, the four dynamic variables are listed, with the node lists
    // empty.
    EXPECT_EQ(get("/main/installation/envars/").body,
              R"([["computes",""],["heads",""],["logins",""],["ruxa_current_version","7.1.0"]])");
    make_value(p, "ruxa_bmc_user", "admin");
    make_value(p, "ruxa_bmc_pass", "secret");
    make_value(p, "nodes_csv", "/srv/nodes.csv");
    // Stored values come before the dynamic ones. ruxa_bmc_user and ruxa_bmc_pass are listed with
    // empty values, while nodes_csv keeps its path.
    EXPECT_EQ(json(get("/main/installation/envars/"))[0], Json({"ruxa_bmc_user", ""}));
    EXPECT_EQ(json(get("/main/installation/envars/"))[1], Json({"ruxa_bmc_pass", ""}));
    EXPECT_EQ(json(get("/main/installation/envars/"))[2], Json({"nodes_csv", "/srv/nodes.csv"}));
}

TEST_F(Api, GuardAnswersEveryMethodOfEveryGuardedRoute) {
    const char* routes[] = {"steps/", "envars/"};
    for (const char* route : routes) {
        for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
            // The guard answers before any body is parsed, so the "{bad" body never yields a 400.
            const auto r = server->request(method, std::string("/main/installation/") + route, "{bad",
                                           "application/json");
            EXPECT_EQ(r.status, 422) << method << " " << route;
            // The text/html body with a plain message is the guard's own Response, not a JSON
            // error.
            EXPECT_EQ(r.body, "ERROR: No installation found");
            EXPECT_EQ(r.header("Content-Type"), "text/html");
        }
    }
    // Once an installation exists, the guard lets requests through, and PUT, which neither route
    // maps, gets 405.
    make_installation(seed_pair());
    for (const char* route : routes)
        EXPECT_EQ(server->request("PUT", std::string("/main/installation/") + route).status, 405) << route;
}
