// The installation run, the start and validation endpoints and the
// prerequisite endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "backend/application.h"
#include "backend/main/models.h"
#include "framework/rest/json.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/seed.h"

using namespace backend::main;
using framework::rest::Json;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// One TestServer is shared by the whole suite. Each test gets a fresh database, the temporary
// directory as its working directory, a rocky/7.1.0 pair and one component in group "core", to
// which step() attaches steps.
class Runs : public DatabaseTest {
protected:
    static void SetUpTestSuite() { server = new TestServer(backend::make_application()); }
    static void TearDownTestSuite() { delete server; }

    void SetUp() override {
        DatabaseTest::SetUp();
        previous = fs::current_path();
        fs::current_path(tmp.path());
        pair = seed_pair("rocky", "7.1.0");
        const auto g = make_group("core", 1);
        component = make_component("base", g.id).id;
    }
    void TearDown() override {
        // Waits for any background run before restoring the directory and tearing down the
        // database, so a run cannot outlive the test's files.
        wait_for_run();
        fs::current_path(previous);
        DatabaseTest::TearDown();
    }

    // Creates command "c<order>" with the given shell text and links it to the pair and component
    // at that order; returns the step's id.
    std::int64_t step(const std::string& command, std::int64_t order) {
        return make_step(pair, component, make_command("c" + std::to_string(order), command).id, order).id;
    }

    // Waits until no run of this process goes on and returns the record.
    static Installation wait_for_run() {
        // Waits up to 500 × 10 ms = 5 s, then fails if a run is still going. A default
        // Installation is returned when the record is gone.
        for (int i = 0; i < 500 && run_in_progress(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(run_in_progress());
        return Installation::first().value_or(Installation{});
    }
    // The default empty object asks for a fresh run with no extra variables.
    static Reply start(const Json& body = Json::object()) {
        return server->post_json("/main/installation/start/", body.dump());
    }
    static Json log_of(const Installation& i) { return Json::parse(i.log); }
    // Collects each "steps" entry's "id" in log order, which shows which steps ran.
    static std::vector<std::int64_t> logged_ids(const Installation& i) {
        std::vector<std::int64_t> ids;
        const Json log = log_of(i);
        for (const auto& e : log["steps"]) ids.push_back(e["id"]);
        return ids;
    }

    static TestServer* server;
    Pair pair;
    std::int64_t component = 0;
    fs::path previous;
};
// Out-of-class definition of the shared server pointer, set in SetUpTestSuite.
TestServer* Runs::server = nullptr;

}  // namespace

TEST_F(Runs, AFreshRunOfAPairWithoutStepsFinishes) {
    make_installation(pair);
    const auto r = start();
    EXPECT_EQ(r.status, 200);
    // The reply is sent before the run starts, which is why it shows the preparing status.
    EXPECT_EQ(Json::parse(r.body)["get_status_display"], "Preparing");  // answered before the run
    const auto done = wait_for_run();
    EXPECT_EQ(done.status, "F");
    // "F" is the finished status; a run with no steps still records success with an empty steps
    // array.
    EXPECT_EQ(done.log, R"({"success":true,"steps":[]})");
}

TEST_F(Runs, FailingStepStopsTheRunAndRetryResumesThere) {
    // This value reaches the steps as $ruxa_t_marker; $ruxa_current_version gives the version
    // name, "7.1.0".
    make_value(pair, "ruxa_t_marker", "marker");
    const auto a = step("echo first $ruxa_current_version", 1);
    // Step b fails with exit status 2 until a file named "go" exists in the working directory.
    const auto b = step("test -f go || { echo not yet >&2; exit 2; }; echo second", 2);
    const auto c = step("echo third > third.txt; echo $ruxa_t_marker", 3);
    make_installation(pair);

    start({{"retry", "true"}});  // not JSON true: a fresh run
    auto done = wait_for_run();
    EXPECT_EQ(done.status, "E");
    // The run stops at the failing step b, so step c never runs and third.txt is never made.
    EXPECT_EQ(logged_ids(done), (std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(log_of(done)["success"], false);
    // Entry layout: step id, return code, command id, name and value, and output. Here the version
    // variable in the logged value is shown expanded.
    EXPECT_EQ(log_of(done)["steps"][0].dump(),
              R"({"id":)" + std::to_string(a) + R"(,"returncode":0,"command":{"id":)" +
                  std::to_string(Command::all()[0].id) +
                  R"(,"name":"c1","value":"echo first 7.1.0"},"output":"first 7.1.0\n"})");
    // Stderr is captured into the step's output.
    EXPECT_EQ(log_of(done)["steps"][1]["output"], "not yet\n");
    EXPECT_FALSE(fs::exists("third.txt"));

    // A retry that fails again replaces the failed entry, and nothing else.
    const Json failed = log_of(done);
    // The retry resumes at b; failing again, it leaves a log identical to the earlier one.
    EXPECT_EQ(start({{"retry", true}}).status, 200);
    done = wait_for_run();
    EXPECT_EQ(done.status, "E");
    EXPECT_EQ(log_of(done), failed);

    // With "go" present, the retry resumes at b and then runs c, appending its entry.
    write_file("go", "");
    start({{"retry", true}});
    done = wait_for_run();
    EXPECT_EQ(done.status, "F");
    EXPECT_EQ(logged_ids(done), (std::vector<std::int64_t>{a, b, c}));
    EXPECT_EQ(log_of(done)["success"], false);  // only a fresh run makes it true again
    EXPECT_EQ(log_of(done)["steps"][2]["output"], "marker\n");

    // Retrying is only for a failed installation.
    const auto r = start({{"retry", true}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Won't retry. Installation is not in an error status."})");

    // A fresh run repeats every step and sets success back to true.
    start();
    done = wait_for_run();
    EXPECT_EQ(done.status, "F");
    EXPECT_EQ(log_of(done)["success"], true);
}

TEST_F(Runs, ExtraVariablesReachEveryStepAndSecretsStayOutOfTheLog) {
    step("echo $ruxa_bmc_pass > pass1.txt; echo user $ruxa_bmc_user", 1);
    step("echo \"$ruxa_bmc_pass\" > pass2.txt; echo $Cluster_Name", 2);
    make_installation(pair);
    // Each inner key is joined to its outer key with '_' (ruxa_bmc_pass, Cluster_Name), and the
    // number 7 reaches the shell as "7".
    start({{"envars", {{"ruxa", {{"bmc_pass", "s3cret"}, {"bmc_user", "admin"}}}, {"Cluster", {{"Name", 7}}}}}});
    const auto done = wait_for_run();
    ASSERT_EQ(done.status, "F") << done.log;
    EXPECT_EQ(read_file("pass1.txt"), "s3cret\n");
    EXPECT_EQ(read_file("pass2.txt"), "s3cret\n");
    // The logged command keeps the request's variables as written, not expanded.
    EXPECT_EQ(log_of(done)["steps"][0]["command"]["value"], "echo $ruxa_bmc_pass > pass1.txt; echo user $ruxa_bmc_user");
    EXPECT_EQ(log_of(done)["steps"][1]["output"], "7\n");
    // The secret's value appears nowhere in the stored log.
    EXPECT_EQ(done.log.find("s3cret"), std::string::npos);
}

TEST_F(Runs, ARecordReadDuringTheFirstStepShowsRunningAndThePreviousLog) {
    // The 0.5 s step keeps the run going while the record is read at 200 ms.
    step("sleep 0.5", 1);
    auto installation = make_installation(pair);
    installation.log = R"({"earlier":true})";
    installation.save();
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Json seen = Json::parse(server->get("/main/installation/").body);
    EXPECT_EQ(seen["get_status_display"], "Running");
    // Mid-run, the earlier log is still returned, parsed into JSON, so the new log replaces it
    // only later.
    EXPECT_EQ(seen["log"], Json({{"earlier", true}}));
    EXPECT_EQ(wait_for_run().status, "F");
}

TEST_F(Runs, ConcurrentStartsStartOneRun) {
    // The sleeping step keeps the first run going while the six requests arrive at once.
    step("sleep 0.3", 1);
    make_installation(pair);
    std::vector<std::thread> clients;
    std::atomic<int> started{0}, refused{0};
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&] {
            const auto r = start();
            (r.status == 200 ? started : refused)++;
        });
    for (auto& c : clients) c.join();
    // Exactly one of the concurrent starts gets 200; the other five are refused.
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(wait_for_run().status, "F");
}

TEST_F(Runs, StartRefusesForeignVariablesAndASecondRun) {
    make_installation(pair);
    // A variable group named "LD" and a name containing '=' are both rejected with 400 and an
    // "envars" key in the error body.
    for (const Json& envars : {Json{{"LD", {{"PRELOAD", "/tmp/x.so"}}}}, Json{{"ruxa", {{"a=b", "x"}}}}}) {
        const auto r = start({{"envars", envars}});
        EXPECT_EQ(r.status, 400) << envars;
        EXPECT_TRUE(Json::parse(r.body).contains("envars"));
    }
    // Refused starts leave the status at "P" and do not set LD_PRELOAD in this process.
    EXPECT_EQ(Installation::first()->status, "P");
    EXPECT_FALSE(framework::process::get_variable("LD_PRELOAD"));
    // Bodies of the wrong shape are answered with 500, not 400.
    for (const auto& bad : {std::string("[1]"), std::string(R"({"envars":"x"})"), std::string(R"({"envars":{"ruxa":1}})")})
        EXPECT_EQ(server->post_json("/main/installation/start/", bad).status, 500) << bad;

    step("sleep 0.3", 1);
    EXPECT_EQ(start().status, 200);
    // A start while the first run is going is refused with this exact body.
    const auto again = start();
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, R"({"error":"Won't start. Installation is already running."})");
    EXPECT_EQ(wait_for_run().status, "F");
}

TEST_F(Runs, FailuresOtherThanAStepEndInErrorAndDeletionEndsTheRun) {
    step("true", 1);
    auto installation = make_installation(pair);
    // With status "E" and an empty log, a retry has no failed step to resume from, so the run ends
    // in "E" and logs the reason.
    installation.log = "[]";  // a retry has nothing to resume from
    installation.status = "E";
    installation.save();
    LogCapture log;
    start({{"retry", true}});
    EXPECT_EQ(wait_for_run().status, "E");
    EXPECT_NE(log.text().find("ERROR The installation run failed: the installation log holds no step"),
              std::string::npos);

    // Provisioning fails before R: the status stays.
    make_value(pair, "scheduler_slurm_conf", "nowhere/ruxa_files/a/b/config/slurm.conf");
    installation = *Installation::first();
    installation.status = "P";
    installation.save();
    start();
    EXPECT_EQ(wait_for_run().status, "P");
    EXPECT_NE(log.text().find("ERROR The installation run did not start"), std::string::npos);
    // Drops that last-created value so the next start can provision.
    EnvironmentVariable::remove(EnvironmentVariable::all().back().id);

    // Deleting the record mid-run: the run stops at its next save.
    step("sleep 0.4", 2);
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(server->request("DELETE", "/main/installation/").status, 204);
    wait_for_run();
    EXPECT_FALSE(Installation::first());

    // A record left at R by an earlier process is set to E at start.
    installation = make_installation(pair);
    // recover_interrupted_run turns a record left at "R" into "E". set_status rejects an unknown
    // code with invalid_argument and leaves the stored status as it was.
    installation.set_status("R");
    recover_interrupted_run();
    EXPECT_EQ(Installation::first()->status, "E");
    EXPECT_THROW(installation.set_status("X"), std::invalid_argument);
    EXPECT_EQ(Installation::first()->status, "E");
}

TEST_F(Runs, ValidationRunsEveryStepAndResets) {
    make_installation(pair);
    // With no validation steps, GET and POST both answer an empty array.
    EXPECT_EQ(server->get("/main/installation/validate-steps/").body, "[]");
    EXPECT_EQ(server->post_json("/main/installation/validate-steps/", "").body, "[]");
    auto add = [&](const std::string& label, const std::string& command, std::int64_t order) {
        ValidateStep s;
        s.operatingsystem_id = pair.os.id;
        s.ruxaversion_id = pair.version.id;
        s.label = label;
        s.command_id = make_command(label, command).id;
        s.order_index = order;
        s.save();
    };
    // The steps are added out of order; the results come back sorted by order_index.
    add("second", "echo $ruxa_current_version", 2);
    add("first", "echo broken >&2; exit 4", 1);
    auto r = server->request("POST", "/main/installation/validate-steps/");
    ASSERT_EQ(r.status, 200);
    Json steps = Json::parse(r.body);
    EXPECT_EQ(steps[0]["label"], "first");
    // Each result carries the step's exit status and its captured output.
    EXPECT_EQ(steps[0]["return_code"], 4);
    EXPECT_EQ(steps[0]["output"], "broken\n");
    EXPECT_EQ(steps[1]["return_code"], 0);
    EXPECT_EQ(steps[1]["output"], "7.1.0\n");
    EXPECT_EQ(steps[1]["command"]["value"], "echo $ruxa_current_version");  // never expanded
    std::vector<std::string> keys;
    for (const auto& [key, value] : steps[0].items()) keys.push_back(key);
    // The JSON fields come in this fixed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "command", "order_index", "return_code", "output"}));

    // A later GET shows -1 and an empty output, so results are not kept after the POST that
    // produced them.
    steps = Json::parse(server->get("/main/installation/validate-steps/").body);
    for (const auto& s : steps) {
        EXPECT_EQ(s["return_code"], -1);
        EXPECT_EQ(s["output"], "");
    }
    EXPECT_EQ(Installation::first()->status, "P");  // validation leaves the installation alone
}

TEST_F(Runs, PrerequisiteEndpoints) {
    // The sles/7.0.1 table has 7 prerequisites, the first being iso with its label.
    make_installation(seed_pair("sles", "7.0.1"));
    auto r = server->get("/main/installation/prereqs/");
    EXPECT_EQ(Json::parse(r.body).size(), 7u);
    EXPECT_EQ(Json::parse(r.body)[0].dump(), R"({"key":"iso","label":"Operating System ISO"})");
    // Rebuilds the pair from the installation's ids so make_value can attach values to it.
    const auto p = Pair{*OperatingSystem::get(Installation::first()->operatingsystem_id),
                        *RuxaVersion::get(Installation::first()->ruxaversion_id)};
    make_value(p, "iso", "media/new/dir/image.iso");
    // The malformed body is ignored. iso is false because its path does not exist yet, and
    // prerequisites without values are null.
    EXPECT_EQ(server->post_json("/main/installation/prereqs/check/", "{broken").body,
              R"({"iso":false,"driver_gpu":null,"pack_pallux":null,"ohpc_archive":null,)"
              R"("ruxa_release_archive":null,"ruxa_dep_archive":null,"auth_select_files":null})");

    // Upload into a directory that does not exist yet.
    r = server->multipart("/main/installation/prereqs/upload/", {{"name", "iso"}}, {{"file", "x.iso", "abc"}});
    EXPECT_EQ(r.body, "true");
    EXPECT_EQ(read_file("media/new/dir/image.iso"), "abc");
    EXPECT_EQ(Json::parse(server->post_json("/main/installation/prereqs/check/", "").body)["iso"], true);
    PrereqMd5 d{0, p.os.id, p.version.id, "iso", "900150983cd24fb0d6963f7d28e17f72"};
    d.save();
    // Here prereqs is an object keyed by name, and configs is an empty object because no
    // configuration file is set.
    r = server->request("POST", "/main/installation/prereqs/check-md5-sums/");
    EXPECT_EQ(Json::parse(r.body)["prereqs"]["iso"], true);
    EXPECT_EQ(Json::parse(r.body)["configs"], Json::object());

    LogCapture log;
    // An unknown name, a missing name field and a missing file part each answer "false". A missing
    // name is logged as "None", and the existing file is left untouched.
    EXPECT_EQ(server->multipart("/main/installation/prereqs/upload/", {{"name", "nope"}}, {{"file", "x", "y"}}).body, "false");
    EXPECT_EQ(server->multipart("/main/installation/prereqs/upload/", {}, {{"file", "x", "y"}}).body, "false");
    EXPECT_EQ(server->multipart("/main/installation/prereqs/upload/", {{"name", "iso"}}, {}).body, "false");
    EXPECT_NE(log.text().find("ERROR No such environment variable: name nope for Installation("), std::string::npos);
    EXPECT_NE(log.text().find("ERROR No such environment variable: name None for "), std::string::npos);
    EXPECT_EQ(read_file("media/new/dir/image.iso"), "abc");

    // Restoring: an empty list or no body means all; unknown names copy nothing.
    fs::create_directories("etc/c/ruxa_files/a/b/config");
    fs::create_directories("c/ruxa_files/a/b/config");
    write_file("etc/c/ruxa_files/a/b/config/slurm.conf", "default");
    make_value(p, "scheduler_slurm_conf", "c/ruxa_files/a/b/config/slurm.conf");
    // ["slurm"] names no configuration file, so it copies nothing, while "[]" and an empty body
    // restore everything. Each call answers 201 with no body and no Content-Type.
    for (const std::string body : {"[\"slurm\"]", "[]", ""}) {
        write_file("c/ruxa_files/a/b/config/slurm.conf", "edited");
        r = server->request("POST", "/main/installation/copy-config-files/", body, body.empty() ? "" : "application/json");
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.has("Content-Type"));
        EXPECT_EQ(read_file("c/ruxa_files/a/b/config/slurm.conf"), body == "[\"slurm\"]" ? "edited" : "default") << body;
    }
    // With the default removed, restoring fails and answers 500.
    fs::remove("etc/c/ruxa_files/a/b/config/slurm.conf");
    EXPECT_EQ(server->post_json("/main/installation/copy-config-files/", "[]").status, 500);
    EXPECT_EQ(server->get("/main/installation/prereqs/check/").status, 405);
    EXPECT_EQ(server->post_json("/main/installation/prereqs/", "{}").status, 405);
}

TEST_F(Runs, GuardAnswersEveryMethodOfEveryGuardedRoute) {
    // With no installation, every method on every route answers 422 with this text/html body, even
    // with a malformed JSON body; HEAD carries no body.
    const char* routes[] = {"steps/", "envars/", "start/", "validate-steps/", "prereqs/", "prereqs/check/",
                            "prereqs/check-md5-sums/", "prereqs/upload/", "copy-config-files/"};
    for (const char* route : routes) {
        for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
            const auto r = server->request(method, std::string("/main/installation/") + route, "{bad",
                                           "application/json");
            EXPECT_EQ(r.status, 422) << method << " " << route;
            if (std::string(method) != "HEAD") {
                EXPECT_EQ(r.body, "ERROR: No installation found");
            }
            EXPECT_EQ(r.header("Content-Type"), "text/html");
        }
    }
    // Once an installation exists, PUT reaches each route and is answered with 405.
    make_installation(pair);
    for (const char* route : routes)
        EXPECT_EQ(server->request("PUT", std::string("/main/installation/") + route).status, 405) << route;
}

TEST_F(Runs, UploadThatCannotBeWrittenAnswersFalseWithTheReason) {
    framework::http::ServerOptions options;
    // Temporary upload files are pointed at a directory that does not exist, so the upload cannot
    // be stored.
    options.limits.upload_dir = (tmp.path() / "no-such-dir").string();
    TestServer broken(backend::make_application(), options);
    make_installation(pair);
    make_value(pair, "iso", "image.iso");
    LogCapture log;
    EXPECT_EQ(broken.multipart("/main/installation/prereqs/upload/", {{"name", "iso"}}, {{"file", "a", "b"}}).body,
              "false");
    EXPECT_NE(log.text().find("ERROR cannot create a temporary file in"), std::string::npos) << log.text();
    // The failed upload leaves nothing at the target path.
    EXPECT_FALSE(fs::exists("image.iso"));
}

TEST_F(Runs, UploadAcrossFileSystemsCopiesAndRemovesTheTemporaryFile) {
    // /dev/shm is a file system of its own on Linux: a rename cannot cross it.
    if (!fs::is_directory("/dev/shm") || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    framework::http::ServerOptions options;
    options.limits.upload_dir = "/dev/shm";
    TestServer elsewhere(backend::make_application(), options);
    make_installation(pair);
    make_value(pair, "driver_gpu", (tmp.path() / "drivers" / "nv.run").string());
    // Entries in /dev/shm are counted before and after, to show the temporary file is removed once
    // it has been copied across.
    const auto before = std::distance(fs::directory_iterator("/dev/shm"), fs::directory_iterator());
    const std::string content(100000, 'n');
    const auto r = elsewhere.multipart("/main/installation/prereqs/upload/", {{"name", "driver_gpu"}},
                                       {{"file", "nv.run", content}});
    EXPECT_EQ(r.body, "true");
    EXPECT_EQ(read_file(tmp.path() / "drivers" / "nv.run"), content);
    EXPECT_EQ(std::distance(fs::directory_iterator("/dev/shm"), fs::directory_iterator()), before);
}
