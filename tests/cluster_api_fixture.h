// The cluster endpoints served on loopback over a fresh database.
#pragma once

#include <filesystem>
#include <memory>

#include "backend/application.h"
#include "framework/rest/json.h"
#include "tests/cluster_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"

namespace cluster_support {

using framework::rest::Json;
using testing_support::Reply;

// Gives each test a migrated database and a backend application server on a loopback port; the
// server starts after the database is set up and is destroyed before the connection is closed.
class ClusterApi : public testing_support::DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        server = std::make_unique<testing_support::TestServer>(backend::make_application());
    }
    void TearDown() override {
        server.reset();
        DatabaseTest::TearDown();
    }

    // A path inside the per-test temporary directory; nothing here creates the file.
    std::filesystem::path csv() const { return tmp.path() / "nodes.csv"; }

    Reply get(const std::string& path) const { return server->get(path); }
    Reply send(const std::string& method, const std::string& path, const Json& body) const {
        return server->request(method, path, framework::rest::dump(body), "application/json");
    }
    Reply import(const Json& document) const { return send("POST", "/cluster/import/", document); }
    // The body is parsed whatever the reply's status.
    Json exported() const { return Json::parse(get("/cluster/config/").body); }
    Json example() const { return Json::parse(get("/cluster/config/example/").body); }

    std::unique_ptr<testing_support::TestServer> server;
};

}  // namespace cluster_support
