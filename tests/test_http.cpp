// The HTTP pipeline end to end over loopback: routing, statuses, headers,
// CORS, bodies, uploads and robustness against bad clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "framework/http/layers.h"
#include "framework/rest/json.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"

using namespace framework::http;
using framework::rest::Json;
using testing_support::TestServer;

namespace {

// Builds an app whose routes under "t/" each exercise one behaviour: a list with GET and POST, a
// path parameter, a throwing handler, a guarded view and a multipart upload. The guard runs before
// the method handler. Returning nullopt lets the request through, while any Response answers in
// its place.
std::shared_ptr<Application> make_test_app() {
    auto app = std::make_shared<Application>();
    app->router.include(
        "t/", {
                  {"items/",
                   "ItemListView",
                   {{"GET", [](Request&) { return framework::rest::json_response(200, Json{1, 2}); }},
                    {"POST",
                     [](Request& r) {
                         auto body = framework::rest::read_json(r);
                         return framework::rest::json_response(201, body ? *body : Json("absent"));
                     }}}},
                  {"item/{id}/",
                   "ItemView",
                   {{"GET", [](Request& r) { return framework::rest::json_response(200, Json(r.params["id"])); }}}},
                  {"boom/",
                   "BoomView",
                   {{"GET", [](Request&) -> Response { throw std::runtime_error("secret reason"); }}}},
                  {"guarded/",
                   "GuardedView",
                   {{"GET", [](Request&) { return Response::empty(204); }}},
                   [](Request& r) -> std::optional<Response> {
                       // Passing only needs the query to name "pass"; its value is not read.
                       if (r.query_value("pass")) return std::nullopt;
                       return Response::text(422, "refused", "text/html");
                   }},
                  {"upload/",
                   "UploadView",
                   {{"POST",
                     [](Request& r) {
                         // The reply reports each file's recorded size next to its size on disk
                         // while the handler runs. That lets the test compare both and later check
                         // that the file is gone.
                         const Form& form = r.form();
                         Json files = Json::array();
                         for (const auto& f : form.files)
                             files.push_back({{"field", f.field}, {"name", f.filename},
                                              {"size", f.size}, {"path", f.path},
                                              {"on_disk", std::filesystem::file_size(f.path)}});
                         return framework::rest::json_response(
                             200, {{"name", form.last("name").value_or("None")}, {"files", files}});
                     }}}},
              });
    // The four layers wrap every route. The tests below show their effects on redirects, 404s,
    // 500s and preflights alike.
    app->layers.push_back(std::make_unique<SecurityHeadersLayer>());
    app->layers.push_back(std::make_unique<CommonLayer>(app->router));
    app->layers.push_back(std::make_unique<CorsLayer>(
        std::vector<std::string>{"http://front.example:3000", "https://front.example:3000"}));
    app->layers.push_back(std::make_unique<FrameDenialLayer>());
    return app;
}

class Pipeline : public ::testing::Test {
protected:
    // One server is shared by the whole suite, so every test must leave it usable. max_json_body
    // 1024 is what turns the 2002-byte JSON body below into a 413. The two-second read timeout is
    // shorter than the stalled client's 2.5 s wait.
    static void SetUpTestSuite() {
        ServerOptions options;
        options.threads = 4;
        options.read_timeout_seconds = 2;
        options.limits.max_json_body = 1024;
        server = new TestServer(make_test_app(), options);
    }
    static void TearDownTestSuite() { delete server; }
    static TestServer* server;
};
TestServer* Pipeline::server = nullptr;

}  // namespace

TEST_F(Pipeline, RoutesExactlyAndRedirectsTheUnslashedPath) {
    auto r = server->get("/t/items/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[1,2]");
    EXPECT_EQ(r.header("Content-Type"), "application/json");

    // The unslashed path gets a 301 to the slashed one with the query string carried over, and
    // even the redirect carries the frame header.
    r = server->get("/t/items?x=1");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/t/items/?x=1");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");

    EXPECT_EQ(server->get("/t/item/42/").body, "\"42\"");
    // The {id} parameter takes "42" but not letters or a minus sign, so "abc" and "-1" fall
    // through to 404, as do a longer path and the bare root.
    for (const char* missing : {"/t/item/abc/", "/t/item/-1/", "/t/items/x/", "/t/nothing", "/"})
        EXPECT_EQ(server->get(missing).status, 404) << missing;
}

TEST_F(Pipeline, AnswersUnmappedMethodsOptionsAndHead) {
    // Allow lists the mapped methods plus HEAD, which is served from GET, and OPTIONS, in that
    // order.
    auto r = server->request("DELETE", "/t/items/");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "GET, HEAD, POST, OPTIONS");

    r = server->request("OPTIONS", "/t/items/");
    EXPECT_EQ(r.status, 200);
    // OPTIONS answers with a description whose name comes from the view name "ItemListView" as
    // "Item List".
    EXPECT_EQ(Json::parse(r.body)["name"], "Item List");

    r = server->request("HEAD", "/t/items/");
    EXPECT_EQ(r.status, 200);
    // HEAD gets GET's status but no body.
    EXPECT_TRUE(r.body.empty());
}

TEST_F(Pipeline, EveryAnswerCarriesTheSecurityHeaders) {
    // The 404 and the 500 are built outside any route handler, yet they carry every security
    // header too.
    for (const auto& r : {server->get("/t/items/"), server->get("/nowhere/"), server->get("/t/boom/")}) {
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
        EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin");
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    }
}

TEST_F(Pipeline, AdmitsOnlyTheListedOrigins) {
    // A listed origin is echoed back exactly. An unlisted origin still gets its answer, only
    // without the allow header.
    auto r = server->request("GET", "/t/items/", "", "", {{"Origin", "http://front.example:3000"}});
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://front.example:3000");

    r = server->request("GET", "/t/items/", "", "", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));

    // A preflight is answered by the layer itself, even for a guarded route.
    r = server->request("OPTIONS", "/t/guarded/", "", "",
                        {{"Origin", "https://front.example:3000"},
                         {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://front.example:3000");
    // The allowed methods include PATCH although this route maps only GET, so the preflight answer
    // does not depend on the route's methods.
    EXPECT_NE(r.header("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
    EXPECT_NE(r.header("Access-Control-Allow-Headers").find("content-type"), std::string::npos);

    // A preflight from an unlisted origin still gets 200, but with no CORS header at all.
    r = server->request("OPTIONS", "/t/items/", "", "",
                        {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(r.has("Access-Control-Allow-Methods"));

    // What a page of another origin can send without a preflight is refused
    // before it reaches a route; the listed origins, the service's own pages
    // and clients that send no Origin (curl, the command line) pass.
    r = server->request("POST", "/t/items/", "", "", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 403);
    // The test client's multipart request passes the origin check and reaches the handler.
    EXPECT_EQ(server->multipart("/t/upload/", {{"name", "x"}}, {}).status, 200);
    r = server->request("POST", "/t/items/", "", "", {{"Origin", "http://front.example:3000"}});
    EXPECT_EQ(r.status, 201);
    // An Origin equal to the server's own loopback address and port counts as one of the service's
    // own pages.
    r = server->request("POST", "/t/items/", "", "",
                        {{"Origin", "http://127.0.0.1:" + std::to_string(server->port())}});
    EXPECT_EQ(r.status, 201);
}

TEST_F(Pipeline, GuardAnswersBeforeMethodDispatch) {
    for (const char* method : {"GET", "POST", "DELETE", "OPTIONS"}) {
        // The guard answers 422 for every method, OPTIONS included, before the malformed "{" body
        // is ever parsed.
        auto r = server->request(method, "/t/guarded/", "{", "application/json");
        EXPECT_EQ(r.status, 422) << method;
        EXPECT_EQ(r.body, "refused");
        EXPECT_EQ(r.header("Content-Type"), "text/html");
    }
    // Once the guard lets the request through, method dispatch finds no POST handler on this route
    // and answers 405.
    EXPECT_EQ(server->request("POST", "/t/guarded/?pass=1").status, 405);
}

TEST_F(Pipeline, ReadsJsonBodiesAndRefusesBadOnes) {
    auto r = server->post_json("/t/items/", R"({"b":1,"a":[true,null]})");
    EXPECT_EQ(r.status, 201);
    // read_json keeps keys in their received order, so the echoed body matches byte for byte.
    EXPECT_EQ(r.body, R"({"b":1,"a":[true,null]})");  // key order kept

    // With no body, read_json yields nothing and the handler answers "absent".
    EXPECT_EQ(server->request("POST", "/t/items/").body, "\"absent\"");
    // Without Content-Length a request has no body: nothing waits for one.
    EXPECT_NE(server->raw("POST /t/items/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1500)
                  .find("\"absent\""),
              std::string::npos);
    // Each refusal has its own status: truncated JSON gets 400, a non-JSON content type 415, and
    // 2002 bytes over the 1024-byte limit 413.
    EXPECT_EQ(server->post_json("/t/items/", "{\"a\":").status, 400);
    EXPECT_EQ(server->request("POST", "/t/items/", "a=1", "text/plain").status, 415);
    EXPECT_EQ(server->request("POST", "/t/items/", "a=1", "application/x-www-form-urlencoded").status, 415);
    EXPECT_EQ(server->post_json("/t/items/", "[" + std::string(2000, ' ') + "]").status, 413);
    // These 600 bytes sit under the size limit, yet 300 levels of nesting are refused with 400, so
    // depth is capped separately from size.
    EXPECT_EQ(server->post_json("/t/items/", std::string(300, '[') + std::string(300, ']')).status, 400);
    // The connection stays usable afterwards.
    EXPECT_EQ(server->get("/t/items/").status, 200);
}

TEST_F(Pipeline, AnswersFailuresWith500WithoutDetailAndLogsTheReason) {
    testing_support::LogCapture log;
    auto r = server->get("/t/boom/");
    EXPECT_EQ(r.status, 500);
    // The exception text never reaches the client; it is logged after the method and path instead.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    EXPECT_NE(log.text().find("ERROR Internal Server Error: GET /t/boom/\nsecret reason"),
              std::string::npos);
    // The throw takes down neither the worker nor the server.
    EXPECT_EQ(server->get("/t/items/").status, 200);
}

TEST_F(Pipeline, StreamsUploadsToTemporaryFilesAndRemovesThem) {
    // A 300 KiB file checks that the upload reaches the temporary file whole: the recorded size
    // and the on-disk size must both equal it.
    const std::string big(300 * 1024, 'x');
    auto r = server->multipart("/t/upload/", {{"name", "first"}, {"name", "iso"}},
                               {{"file", "a.iso", big}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body["name"], "iso");  // the last occurrence counts
    EXPECT_EQ(body["files"][0]["size"], big.size());
    EXPECT_EQ(body["files"][0]["on_disk"], big.size());
    // The temporary file exists while the handler runs and is removed once the request is done.
    EXPECT_FALSE(std::filesystem::exists(body["files"][0]["path"].get<std::string>()));
    // Multipart where JSON is expected is refused, not misread.
    EXPECT_EQ(server->multipart("/t/items/", {{"a", "b"}}, {}).status, 415);
    // Text fields are held in memory: their total is capped.
    std::vector<std::pair<std::string, std::string>> many(3, {"f", std::string(900 * 1024, 'f')});
    // Three 900 KiB text fields, 2700 KiB in all, exceed the cap on fields held in memory and get
    // 413.
    EXPECT_EQ(server->multipart("/t/upload/", many, {}).status, 413);
}

// Two workers face four dripping clients, so without the 500 ms head deadline every worker would
// stay held. The request made meanwhile must still be answered.
TEST(SlowClients, CannotHoldEveryWorker) {
    ServerOptions options;
    options.threads = 2;
    options.head_timeout_milliseconds = 500;
    TestServer small(make_test_app(), options);
    // More clients than workers, each sending a header line now and then:
    // their heads are cut off at the deadline and the workers come back.
    std::vector<std::thread> drips;
    for (int i = 0; i < 4; ++i)
        drips.emplace_back([&] {
            std::string head = "GET /t/items/ HTTP/1.1\r\n";
            // Twenty header lines after the request line, sent one every 300 ms, take about six
            // seconds, far beyond the head deadline.
            for (int k = 0; k < 20; ++k) head += "X-Drip-" + std::to_string(k) + ": 1\r\n";
            small.raw_slowly(head, std::chrono::milliseconds(300));
        });
    // The pause lets the drip clients connect and occupy the workers before the real request goes
    // out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Answered long before the drips end (they go on for 6 s).
    EXPECT_EQ(testing_support::http_get(small.port(), "/t/items/").status, 200);
    for (auto& d : drips) d.join();
}

TEST_F(Pipeline, SurvivesMalformedHugeAndSlowClients) {
    // An unparseable request line gets a 400 response rather than a silently dropped connection.
    EXPECT_NE(server->raw("GARBAGE\r\n\r\n").find("400"), std::string::npos);
    // The reply to a 64 KiB header line is ignored; what matters is that the requests after it are
    // still answered.
    server->raw("GET /t/items/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
    // A client that sends half a request and stalls does not block others.
    std::thread slow([] { server->raw("GET /t/items/ HTTP/1.1\r\nHost:", 2500); });
    // The stalled client waits 2.5 s, longer than the suite's two-second read timeout, while this
    // request must be served meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server->get("/t/items/").status, 200);
    slow.join();
    // After the stalled client is gone, the server still serves.
    EXPECT_EQ(server->get("/t/items/").status, 200);
}
