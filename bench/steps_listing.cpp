// Requests per second of GET main/installation/steps/ for a pair with 500
// install steps, over loopback with keep-alive clients.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "backend/application.h"
#include "backend/main/models.h"
#include "backend/settings/base.h"
#include "framework/http/server.h"
#include "framework/log.h"
#include "framework/store/db.h"
#include "framework/store/migrations.h"

using namespace backend::main;

// The arguments are seconds, then client count, with defaults 5 and 4. A fixed temporary directory
// is wiped first so each run starts from an empty database.
int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
    const auto dir = std::filesystem::temp_directory_path() / "ruxa-bench-steps";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    // The environment lookup passed to load always answers nullopt, so no variable from the
    // calling shell affects the settings; only the directory and executable path do.
    backend::settings::install(backend::settings::load(
        [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, dir.string(),
        "/proc/self/exe"));
    framework::log::configure("backend", framework::log::Level::warning);
    backend::register_apps();
    // The database path is set before migrate first opens the database through db().
    framework::store::set_database_path((dir / "db.sqlite3").string());
    framework::store::migration_history().migrate(framework::store::db());

    {
        // All seeding runs in one transaction that is committed at the end: 20 variables, then 10
        // groups, each with one component and 50 steps, giving 500 steps. Group g gets 10 - g as
        // its third field, so later groups get lower values.
        framework::store::Transaction tx;
        OperatingSystem os{0, "rocky"};
        os.save();
        RuxaVersion v{0, "7.1.0"};
        v.save();
        v.add_operating_system(os.id);
        for (int i = 0; i < 20; ++i) EnvironmentVariable{0, os.id, v.id, "cluster_v" + std::to_string(i), "value"}.save();
        for (int g = 0; g < 10; ++g) {
            RuxaComponentGroup group{0, "group" + std::to_string(g), 10 - g};
            group.save();
            RuxaComponent component{0, "component" + std::to_string(g), group.id};
            component.save();
            for (int s = 0; s < 50; ++s) {
                Command c{0, "step" + std::to_string(s),
                          "echo installing $ruxa_current_version on ${cluster_v1} step " + std::to_string(s)};
                c.save();
                InstallStep step;
                step.operatingsystem_id = os.id;
                step.ruxaversion_id = v.id;
                step.ruxacomponent_id = component.id;
                step.command_id = c.id;
                step.order_index = s;
                step.save();
            }
        }
        Installation installation;
        installation.operatingsystem_id = os.id;
        installation.ruxaversion_id = v.id;
        installation.save();
        tx.commit();
    }

    // Four server threads serve the default four clients.
    auto app = backend::make_application();
    framework::http::ServerOptions options;
    options.port = 0;
    options.threads = 4;
    framework::http::Server server(*app, options);
    if (!server.bind()) return 1;
    std::thread serving([&] { server.run(); });
    const int port = server.port();

    // One untimed request first checks that the listing works and records its body size for the
    // report.
    std::size_t bytes = 0;
    {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/main/installation/steps/");
        if (!r || r->status != 200) {
            std::fprintf(stderr, "the listing failed\n");
            return 1;
        }
        bytes = r->body.size();
    }
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    // Each worker reuses one keep-alive connection and loops until stop is set, counting successes
    // and failures in shared atomics.
    for (int i = 0; i < clients; ++i)
        workers.emplace_back([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            while (!stop) {
                auto r = c.Get("/main/installation/steps/");
                if (r && r->status == 200) ++done; else ++failed;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& w : workers) w.join();
    // Elapsed time is taken after the joins, so it includes each worker's last request; the rate
    // counts only successful requests.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("GET /main/installation/steps/ (500 steps, %zu bytes): %.0f requests/s with %d clients over %.1f s (%ld failed)\n",
                bytes, static_cast<double>(done) / elapsed, clients, elapsed, failed.load());
    server.stop();
    serving.join();
    std::filesystem::remove_all(dir);
    return 0;
}
