/*
 * Keeps one registry of per-app migration lists for the process and applies the pending ones to a
 * database, recording each in the framework_migrations table. add_app registers apps in call
 * order, and migrate walks that order, skipping any (app, name) pair the bookkeeping table already
 * lists. Each pending migration runs in its own immediate transaction with foreign keys off, then
 * a foreign_key_check. A migration therefore commits together with its bookkeeping row, or it is
 * rolled back. rebuild_table is the helper a migration uses to change a table's layout by copying
 * it into a fresh table.
 */
#include "framework/store/migrations.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "framework/store/db.h"

namespace framework::store {
namespace {

// Creates the bookkeeping table on first use, so an empty database file can be migrated; UNIQUE
// (app, name) makes a second record of the same migration fail.
void ensure_bookkeeping(SQLite::Database& db) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS framework_migrations ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " app TEXT NOT NULL,"
        " name TEXT NOT NULL,"
        " applied TEXT NOT NULL,"
        " UNIQUE (app, name))");
}

}  // namespace

// Function-local static: one history per process, built on the first call.
MigrationHistory& migration_history() {
    static MigrationHistory history;
    return history;
}

void MigrationHistory::add_app(const std::string& app, std::vector<Migration> migrations) {
    // A second registration of an app name is ignored and its first list kept, so order_ and apps_
    // stay parallel.
    if (std::find(order_.begin(), order_.end(), app) != order_.end()) return;
    order_.push_back(app);
    apps_.emplace_back(app, std::move(migrations));
}

// Lists applied migrations ordered by id, which is the order they were recorded in.
std::vector<AppliedMigration> MigrationHistory::applied(SQLite::Database& db) const {
    ensure_bookkeeping(db);
    std::vector<AppliedMigration> out;
    SQLite::Statement q(db, "SELECT app, name FROM framework_migrations ORDER BY id");
    while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
    return out;
}

std::vector<AppliedMigration> MigrationHistory::migrate(SQLite::Database& db,
                                                        const std::optional<AppliedMigration>& target) {
    ensure_bookkeeping(db);
    // The (app, name) pairs already applied; membership here decides what is pending.
    std::set<std::pair<std::string, std::string>> done;
    for (const auto& a : applied(db)) done.emplace(a.app, a.name);

    // The target is checked before anything is applied, so an unknown app or migration name throws
    // without touching the schema.
    if (target) {
        auto app = std::find_if(apps_.begin(), apps_.end(),
                                [&](const auto& a) { return a.first == target->app; });
        if (app == apps_.end()) throw std::runtime_error("No app named '" + target->app + "'");
        const auto& list = app->second;
        if (!target->name.empty() && std::none_of(list.begin(), list.end(),
                         [&](const Migration& m) { return m.name == target->name; }))
            throw std::runtime_error("No migration named '" + target->name + "' in app '" +
                                     target->app + "'");
    }

    std::vector<AppliedMigration> out;
    for (const auto& [app, list] : apps_) {
        if (target && target->app != app) continue;
        for (const auto& migration : list) {
            // An applied migration is skipped but still reaches the target check below, so a
            // target that is already applied ends the walk with nothing new.
            if (!done.contains({app, migration.name})) {
                // Table rebuilds must not cascade into referring rows, so
                // the references are checked once the migration is done.
                db.exec("PRAGMA foreign_keys = OFF");
                try {
                    db.exec("BEGIN IMMEDIATE");
                    migration.apply(db);
                    SQLite::Statement check(db, "PRAGMA foreign_key_check");
                    // Any row from foreign_key_check means a dangling reference; the first column
                    // of the first row is the referring table.
                    if (check.executeStep())
                        throw std::runtime_error("migration " + app + "." + migration.name +
                                                 " leaves a broken reference in table " +
                                                 check.getColumn(0).getString());
                    // The bookkeeping row is written in the same transaction, so it exists exactly
                    // when the migration's changes are committed.
                    SQLite::Statement record(
                        db, "INSERT INTO framework_migrations (app, name, applied) VALUES (?, ?, ?)");
                    record.bind(1, app);
                    record.bind(2, migration.name);
                    record.bind(3, now_timestamp());
                    record.exec();
                    db.exec("COMMIT");
                } catch (...) {
                    try {
                        // A ROLLBACK error is swallowed so that the original exception is the one
                        // rethrown; foreign keys are switched back on in this path too.
                        db.exec("ROLLBACK");
                    } catch (...) {
                    }
                    db.exec("PRAGMA foreign_keys = ON");
                    throw;
                }
                db.exec("PRAGMA foreign_keys = ON");
                out.push_back({app, migration.name});
            }
            // With a named target, the walk stops after that migration, whether it was just
            // applied or had been applied before.
            if (target && !target->name.empty() && target->name == migration.name) break;
        }
    }
    return out;
}

void rebuild_table(SQLite::Database& db, const std::string& table, const std::string& create_sql,
                   const std::string& columns, const std::string& select,
                   const std::vector<std::string>& after) {
    // Example: table "node" is built as "new__node" and renamed back to "node" at the end.
    const std::string fresh = "new__" + table;
    std::string create = create_sql;
    // create_sql must contain the table name in double quotes; only the first occurrence is
    // replaced, and the +2 covers the two quotes.
    const auto pos = create.find("\"" + table + "\"");
    if (pos == std::string::npos) throw std::logic_error("rebuild_table: table name not quoted");
    create.replace(pos, table.size() + 2, "\"" + fresh + "\"");
    // Ids freed before the rebuild stay used: keep the table's sequence.
    std::int64_t sequence = 0;
    {
        // framework_migrations uses AUTOINCREMENT, so sqlite_sequence exists once the bookkeeping
        // table has been created; seq stays 0 when the table has no row there.
        SQLite::Statement q(db, "SELECT \"seq\" FROM sqlite_sequence WHERE \"name\" = ?");
        q.bind(1, table);
        if (q.executeStep()) sequence = q.getColumn(0).getInt64();
    }
    db.exec(create);
    db.exec("INSERT INTO \"" + fresh + "\" (" + columns + ") SELECT " + select + " FROM \"" +
            table + "\"");
    // Dropping the old table also removes its sqlite_sequence row, which is why the value was
    // saved first.
    db.exec("DROP TABLE \"" + table + "\"");
    db.exec("ALTER TABLE \"" + fresh + "\" RENAME TO \"" + table + "\"");
    // MAX keeps a larger value that the copied rows may have set, and a missing row is inserted.
    // Example: saved seq 12 with highest remaining id 9 leaves seq 12, so the next id is 13.
    if (sequence > 0) {
        SQLite::Statement update(
            db, "UPDATE sqlite_sequence SET \"seq\" = MAX(\"seq\", ?) WHERE \"name\" = ?");
        update.bind(1, sequence);
        update.bind(2, table);
        if (update.exec() == 0) {
            SQLite::Statement insert(db, "INSERT INTO sqlite_sequence (\"name\", \"seq\") VALUES (?, ?)");
            insert.bind(1, table);
            insert.bind(2, sequence);
            insert.exec();
        }
    }
    // These run only once the table has its final name, because the drop removed the old table's
    // indexes.
    for (const auto& sql : after) db.exec(sql);
}

}  // namespace framework::store
