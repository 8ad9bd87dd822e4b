// Per-app ordered schema migrations with a bookkeeping table of what has been
// applied, so that a file made by an older release is brought up to date.
#pragma once

#include <SQLiteCpp/Database.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace framework::store {

struct Migration {
    std::string name;
    std::function<void(SQLite::Database&)> apply;
};

struct AppliedMigration {
    std::string app;
    std::string name;
};

class MigrationHistory {
public:
    void add_app(const std::string& app, std::vector<Migration> migrations);
    const std::vector<std::string>& apps() const { return order_; }

    // Applies, app by app and in order, every migration that the bookkeeping
    // does not list. With `target`, applies only that app's migrations, up
    // to and including the named one (all of them when the name is empty).
    // Returns what was applied.
    std::vector<AppliedMigration> migrate(SQLite::Database& db,
                                          const std::optional<AppliedMigration>& target = {});

    std::vector<AppliedMigration> applied(SQLite::Database& db) const;

private:
    std::vector<std::string> order_;
    std::vector<std::pair<std::string, std::vector<Migration>>> apps_;
};

MigrationHistory& migration_history();

// Rebuilds a table in a new layout and keeps every row: creates the new
// table, copies the rows with `select` (column expressions in the new column
// order), drops the old one and renames the new one, then runs `after`
// (index definitions). Call inside a migration: foreign keys are off there.
void rebuild_table(SQLite::Database& db, const std::string& table, const std::string& create_sql,
                   const std::string& columns, const std::string& select,
                   const std::vector<std::string>& after = {});

}  // namespace framework::store
