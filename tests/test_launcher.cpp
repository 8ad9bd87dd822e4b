// Start-up: program name, run mode, settings, command line and the built
// program's exit statuses.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "backend/application.h"
#include "backend/settings/base.h"
#include "backend/startup.h"
#include "framework/rest/json.h"
#include "framework/store/db.h"
#include "framework/store/migrations.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"

using namespace testing_support;

namespace {

struct Run {
    int status;
    std::string out, err;
};

// Runs the built program through a shell line; `args` are shell words.
Run run_program(const std::string& dir, const std::string& env, const std::string& args) {
    // The directory and binary are single-quoted, but `env` and `args` are pasted in unquoted.
    // That lets them carry several assignments, several words or a redirection such as `<
    // /dev/null`. Each call overwrites out.txt and err.txt inside `dir`.
    const std::string cmd = "cd '" + dir + "' && env " + env + " '" RUXA_BINARY "' " + args +
                            " > out.txt 2> err.txt";
    // std::system returns a wait status. WEXITSTATUS is read only when the shell exited normally;
    // otherwise, for example when it was killed by a signal, the status is reported as -1.
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(dir + "/out.txt"),
            read_file(dir + "/err.txt")};
}

// The lookup answers only from the given map, so the process's real environment plays no part. The
// work directory "/srv/work" and the binary path are fixed, which makes the expected default paths
// below predictable.
backend::settings::Settings load_with(std::map<std::string, std::string> env) {
    return backend::settings::load(
        [&](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        "/srv/work", RUXA_BINARY);
}

}  // namespace

// Cases, traced: one trailing ".exe" is removed per call ("manage.exe.exe" gives "manage.exe"). A
// "-script.py" or "-script.pyw" ending is cut back to the base name. A ".exe" in the middle, a
// bare "-script" and a leading "./" are all kept.
TEST(Launcher, NormalisesTheProgramName) {
    const std::pair<const char*, const char*> cases[] = {
        {"manage.exe", "manage"},      {"manage.exe.exe", "manage.exe"},
        {"my.exe.tool", "my.exe.tool"}, {"manage-script.py", "manage"},
        {"manage-script.pyw", "manage"}, {"./manage", "./manage"},
        {"manage-script", "manage-script"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(backend::normalise_program_name(in), out) << in;
}

// Only the separate word "--paste" switches to server mode, wherever it stands among the
// arguments; the "--paste=value" form does not.
TEST(Launcher, OnlyAnExactPasteArgumentSelectsServerMode) {
    EXPECT_TRUE(backend::is_server_mode({"--port", "1", "--paste", "deploy.ini"}));
    EXPECT_FALSE(backend::is_server_mode({"--paste=deploy.ini"}));
    EXPECT_FALSE(backend::is_server_mode({"migrate"}));
}

TEST(Settings, DefaultsAndSubstitutions) {
    // With an empty map every default applies. SQLITE_PATH lies under the work directory, and an
    // unset frontend host and port are rendered as "None" in both CORS origins.
    auto s = load_with({});
    EXPECT_EQ(s.SQLITE_PATH, "/srv/work/db.sqlite3");
    EXPECT_EQ(s.LOG_LEVEL, "DEBUG");
    EXPECT_EQ(s.CORS_ALLOWED_ORIGINS, (std::vector<std::string>{"http://None:None", "https://None:None"}));
    EXPECT_EQ(s.ROOT_DIR, RUXA_SOURCE_DIR);  // the directory that holds run and manage
    EXPECT_EQ(s.DOWNLOAD_DIR, std::filesystem::path(RUXA_SOURCE_DIR).parent_path().string() + "/downloads/");
    // The key is 44 characters without '+' or '/'. A second load yields a different key, so a key
    // is generated on each load rather than fixed.
    EXPECT_EQ(s.SECRET_KEY.size(), 44u);
    EXPECT_EQ(s.SECRET_KEY.find_first_of("+/"), std::string::npos);
    EXPECT_NE(s.SECRET_KEY, load_with({}).SECRET_KEY);

    // FRONTEND_HOST replaces only the host part, so the port stays "None". A relative SQLITE_PATH
    // is kept as given and is not joined to the work directory. "NOTSET" is an accepted level.
    s = load_with({{"FRONTEND_HOST", "ui.local"}, {"SQLITE_PATH", "rel.db"}, {"LOG_LEVEL", "NOTSET"}});
    EXPECT_EQ(s.CORS_ALLOWED_ORIGINS, (std::vector<std::string>{"http://ui.local:None", "https://ui.local:None"}));
    EXPECT_EQ(s.SQLITE_PATH, "rel.db");

    // Level names are checked case-sensitively, so "Debug" fails although "DEBUG" is the default.
    for (const char* bad : {"info", "Debug", "VERBOSE"})
        EXPECT_THROW(load_with({{"LOG_LEVEL", bad}}), backend::settings::SettingsError) << bad;
}

TEST(Program, ReportsUnknownCommandsBadLevelsAndHelp) {
    TempDir dir;
    auto r = run_program(dir.str(), "", "frobnicate");
    // An unknown subcommand gives a non-zero status and is named in quotes on stderr.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Unknown command: 'frobnicate'"), std::string::npos);

    // A bad level stops both modes before anything runs or is served.
    for (const char* args : {"migrate", "--paste deploy.ini --port 0"}) {
        // The second entry is server mode with port 0. The bad level must stop it before a
        // database file is created or a port is bound.
        r = run_program(dir.str(), "LOG_LEVEL=info", args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("info"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "db.sqlite3"));
    }

    r = run_program(dir.str(), "", "help migrate");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--verbosity"), std::string::npos);
    // An out-of-range option is reported with status 2, which sets it apart from the status 1 used
    // for the other failures here.
    r = run_program(dir.str(), "", "migrate --verbosity 9");
    EXPECT_EQ(r.status, 2);

    // Without SQLITE_PATH the file lies in the starting directory.
    r = run_program(dir.str(), "", "migrate");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "db.sqlite3"));
    EXPECT_NE(r.out.find("Applying cluster.0005_alter_chassis_unit_location_alter_node_unit_location... OK"),
              std::string::npos);
    r = run_program(dir.str(), "", "migrate");
    EXPECT_NE(r.out.find("No migrations to apply."), std::string::npos);

    // The admin password comes from RUXA_ADMIN_PASSWORD; a short one is rejected with status 1.
    r = run_program(dir.str(), "RUXA_ADMIN_PASSWORD=short", "create_admin --username boss");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("This password is too short."), std::string::npos);
    // With stdin closed and no variable set, the command fails and names the variable it needs.
    r = run_program(dir.str(), "", "create_admin --username boss < /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("RUXA_ADMIN_PASSWORD"), std::string::npos);
    r = run_program(dir.str(), "RUXA_ADMIN_PASSWORD=a-long-enough-one", "create_admin --username boss");
    EXPECT_EQ(r.status, 0) << r.err;
    // On success the password never appears in the output.
    EXPECT_EQ(r.out.find("a-long-enough-one"), std::string::npos);

    r = run_program(dir.str(), "", "--paste missing.ini");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.ini"), std::string::npos);
}

TEST(Program, ServesUntilSigtermAndStopsCleanly) {
    TempDir dir;
    // The file sets port 1, which the command line's --port overrides.
    write_file(dir.path() / "deploy.ini", "[application]\nfactory = make_application\n[server]\nport = 1\n");
    ASSERT_EQ(run_program(dir.str(), "", "migrate").status, 0);
    // --port overrides the file; the server answers, then stops on SIGTERM.
    const std::string cmd = "cd '" + dir.str() + "' && ('" RUXA_BINARY "' --threads 2 --paste deploy.ini --port 18931 "
                            "--host 127.0.0.1 2> log.txt & echo $! > pid; wait $!; echo $? > rc) &";
    // The trailing '&' backgrounds the whole subshell, so system returns at once. The subshell
    // writes the server's pid to "pid" and, once the server exits, its exit status to "rc".
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Reply reply;
    // Polls for up to 100 × 50 ms = 5 s; a status of 0 means no answer has arrived yet.
    for (int i = 0; i < 100 && reply.status == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply = http_get(18931, "/main/operating-systems/");
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");
    std::system(("kill -TERM $(cat '" + dir.str() + "/pid')").c_str());
    // "rc" stays empty until the server has exited; this waits up to 5 s for that.
    for (int i = 0; i < 100 && read_file(dir.path() / "rc").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // "0\n" means SIGTERM leads to a normal exit with status 0, not a death by signal.
    EXPECT_EQ(read_file(dir.path() / "rc"), "0\n");
    EXPECT_NE(read_file(dir.path() / "log.txt").find("INFO Stopping the server"), std::string::npos);
}

TEST(Application, ServesTheInstallerRoutesWithCors) {
    TempDir dir;
    // This test runs in-process: it points the store at its own file and applies migrations
    // directly, without the program.
    framework::store::set_database_path(dir.str() + "/db.sqlite3");
    framework::store::migration_history().migrate(framework::store::db());
    TestServer server(backend::make_application());
    auto r = server.request("GET", "/main/operating-systems", "", "",
                            {{"Origin", "http://front.example:3000"}});
    // A path without a trailing slash is answered with a 301 to the slashed path.
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/main/operating-systems/");
    r = server.request("GET", "/main/operating-systems/", "", "", {{"Origin", "http://front.example:3000"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    // The allowed-origin header echoes the request's Origin.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://front.example:3000");
    EXPECT_EQ(server.request("DELETE", "/main/operating-systems/").status, 405);
    // Closes the store connection that this test opened through db().
    framework::store::close_connection();
}
