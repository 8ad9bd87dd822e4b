/*
 * Defines the migrate command. Two optional positionals, an app label and then a migration name,
 * choose the target, and the handler asks the migration history to bring the database to that
 * point. With no arguments, every app is migrated. With only a label, the target's name is empty.
 * Progress lines are printed only at verbosity 1 or higher. A runtime error raised while migrating
 * is rethrown as a command error with the same text.
 */
#include "framework/store/commands.h"

#include <iostream>

#include "framework/store/db.h"
#include "framework/store/migrations.h"

namespace framework::store {

cli::Command migrate_command() {
    return {
        "migrate",
        "Updates database schema. Manages both apps with migrations and those without.",
        [](cli::ArgParser& p) {
            p.add(cli::Positional{"app_label", "App label of an application to synchronize the state.",
                                  false});
            p.add(cli::Positional{"migration_name",
                                  "Database state will be brought to the state after that migration.",
                                  false});
        },
        [](const cli::Invocation& inv) {
            auto& history = migration_history();
            const auto& pos = inv.args.positionals();
            std::optional<AppliedMigration> target;
            if (!pos.empty()) {
                bool known = false;
                // The label must match an app that the history knows. Otherwise the command stops
                // before db() opens the database.
                for (const auto& a : history.apps()) known = known || a == pos[0];
                if (!known) throw cli::CommandError("App '" + pos[0] + "' does not have migrations.");
                // With only a label, the name is empty, and the report below then prints "Apply
                // all migrations" for that one app.
                target = AppliedMigration{pos[0], pos.size() == 2 ? pos[1] : ""};
            }
            if (inv.verbosity >= 1) {
                std::cout << "Operations to perform:\n";
                if (target && !target->name.empty())
                    std::cout << "  Target specific migration: " << target->name << ", from "
                              << target->app << "\n";
                else {
                    std::cout << "  Apply all migrations: ";
                    bool first = true;
                    for (const auto& a : history.apps()) {
                        if (!pos.empty() && a != pos[0]) continue;
                        std::cout << (first ? "" : ", ") << a;
                        first = false;
                    }
                    std::cout << "\n";
                }
                std::cout << "Running migrations:\n";
            }
            std::vector<AppliedMigration> applied;
            try {
                // Runs on this thread's connection. The returned list holds the steps actually
                // applied, which are printed below.
                applied = history.migrate(db(), target);
            } catch (const std::runtime_error& e) {
                throw cli::CommandError(e.what());
            }
            if (inv.verbosity >= 1) {
                if (applied.empty()) std::cout << "  No migrations to apply.\n";
                for (const auto& a : applied)
                    std::cout << "  Applying " << a.app << "." << a.name << "... OK\n";
            }
            return 0;
        },
    };
}

}  // namespace framework::store
