/*
 * Builds the HTTP application for the deployment and runs the one-time start-up that both run
 * modes share. make_application fills the router and then stacks the request layers in a fixed
 * order. register_apps adds each app's migrations to the shared migration history and its commands
 * to the process-wide command line that command_line returns.
 */
#include "backend/application.h"

#include "backend/cluster/commands.h"
#include "backend/cluster/migrations.h"
#include "backend/main/commands.h"
#include "backend/main/migrations.h"
#include "backend/serve_command.h"
#include "backend/settings/base.h"
#include "backend/urls.h"
#include "framework/accounts.h"
#include "framework/http/layers.h"
#include "framework/machinery.h"
#include "framework/store/commands.h"

namespace backend {

std::shared_ptr<const framework::http::Application> make_application(const Options&,
                                                                      const Options&) {
    using namespace framework::http;
    const auto& settings = settings::current();
    auto app = std::make_shared<Application>();
    // Routes are filled before the layers are built, since CommonLayer is constructed from
    // app->router.
    include_routes(app->router);

    // The request layers, in order. The administration site's session (2),
    // CSRF (5), authentication (6) and one-time message (7) layers take
    // their places here when the site is added.
    app->layers.push_back(std::make_unique<SecurityHeadersLayer>());             // 1
    // The numbers mark each layer's slot in the full order; the layers run in the order they are
    // pushed.
    app->layers.push_back(std::make_unique<CommonLayer>(app->router));           // 3
    app->layers.push_back(std::make_unique<CorsLayer>(settings.CORS_ALLOWED_ORIGINS));  // 4
    app->layers.push_back(std::make_unique<FrameDenialLayer>());                 // 8
    return app;
}

framework::cli::CommandLine& command_line() {
    // A function-local static: one command line per process, built on first call and shared by
    // register_apps and every other caller.
    static framework::cli::CommandLine commands;
    return commands;
}

void register_apps() {
    // Repeat calls return at once, so no migration set or command is added twice.
    static bool done = false;
    if (done) return;
    done = true;
    auto& history = framework::store::migration_history();
    // Apps join the history in this order, with the machinery's migrations first.
    history.add_app(framework::kMachineryApp, framework::machinery_migrations());
    history.add_app(main::kApp, main::migrations());
    history.add_app(cluster::kApp, cluster::migrations());

    auto& commands = command_line();
    commands.add(framework::store::migrate_command());
    commands.add(serve_command());
    commands.add(framework::accounts::create_admin_command());
    // The app command lists are temporaries, so their commands are moved in rather than copied.
    for (auto& c : main::commands()) commands.add(std::move(c));
    for (auto& c : cluster::commands()) commands.add(std::move(c));
}

}  // namespace backend
