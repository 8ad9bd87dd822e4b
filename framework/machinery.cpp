/*
 * Supplies the framework's own schema as an ordered list of named migrations, each a callback that
 * runs SQL on the SQLite connection it is handed. The single step "0001_initial" creates every
 * table in one exec call: record kinds, permissions tied to a kind, groups, users, the group and
 * user link tables, sessions and the administration log. Each link table pairs two foreign keys
 * under a UNIQUE constraint, so a pair can be stored only once. Every foreign key cascades on
 * delete, so removing a user, group, kind or permission also removes the rows that point to it.
 */
#include "framework/machinery.h"

namespace framework {

// Builds and returns a new vector on each call. The steps appear in the order they are listed.
std::vector<store::Migration> machinery_migrations() {
    return {
        {"0001_initial",
         [](SQLite::Database& db) {
             // The whole script is passed to one exec call, which runs its statements in sequence.
             // Timestamps are stored as TEXT, and flags such as is_staff are stored as INTEGER.
             // Each UNIQUE pair in a link table gets an implicit index led by its first column,
             // and the explicit indexes cover the second column. Cascading deletes from either
             // side of a link therefore find their rows through an index. The cascades run only on
             // connections that enable foreign_keys, as db() does.
             db.exec(R"sql(
CREATE TABLE "framework_kind" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "app_label" TEXT NOT NULL,
    "model" TEXT NOT NULL,
    UNIQUE ("app_label", "model"));
CREATE TABLE "framework_permission" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "kind_id" INTEGER NOT NULL REFERENCES "framework_kind" ("id") ON DELETE CASCADE,
    "codename" TEXT NOT NULL,
    UNIQUE ("kind_id", "codename"));
CREATE INDEX "framework_permission_kind_id" ON "framework_permission" ("kind_id");
CREATE TABLE "framework_group" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL UNIQUE);
CREATE TABLE "framework_group_permissions" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "group_id" INTEGER NOT NULL REFERENCES "framework_group" ("id") ON DELETE CASCADE,
    "permission_id" INTEGER NOT NULL REFERENCES "framework_permission" ("id") ON DELETE CASCADE,
    UNIQUE ("group_id", "permission_id"));
CREATE INDEX "framework_group_permissions_permission_id" ON "framework_group_permissions" ("permission_id");
CREATE TABLE "framework_user" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "password" TEXT NOT NULL,
    "last_login" TEXT NULL,
    "is_superuser" INTEGER NOT NULL,
    "username" TEXT NOT NULL UNIQUE,
    "first_name" TEXT NOT NULL,
    "last_name" TEXT NOT NULL,
    "email" TEXT NOT NULL,
    "is_staff" INTEGER NOT NULL,
    "is_active" INTEGER NOT NULL,
    "date_joined" TEXT NOT NULL);
CREATE TABLE "framework_user_groups" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "user_id" INTEGER NOT NULL REFERENCES "framework_user" ("id") ON DELETE CASCADE,
    "group_id" INTEGER NOT NULL REFERENCES "framework_group" ("id") ON DELETE CASCADE,
    UNIQUE ("user_id", "group_id"));
CREATE INDEX "framework_user_groups_group_id" ON "framework_user_groups" ("group_id");
CREATE TABLE "framework_user_permissions" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "user_id" INTEGER NOT NULL REFERENCES "framework_user" ("id") ON DELETE CASCADE,
    "permission_id" INTEGER NOT NULL REFERENCES "framework_permission" ("id") ON DELETE CASCADE,
    UNIQUE ("user_id", "permission_id"));
CREATE INDEX "framework_user_permissions_permission_id" ON "framework_user_permissions" ("permission_id");
CREATE TABLE "framework_session" (
    "session_key" TEXT NOT NULL PRIMARY KEY,
    "session_data" TEXT NOT NULL,
    "expire_date" TEXT NOT NULL);
CREATE INDEX "framework_session_expire_date" ON "framework_session" ("expire_date");
CREATE TABLE "framework_adminlog" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "action_time" TEXT NOT NULL,
    "object_id" TEXT NULL,
    "object_repr" TEXT NOT NULL,
    "action_flag" INTEGER NOT NULL CHECK ("action_flag" >= 0),
    "change_message" TEXT NOT NULL,
    "kind_id" INTEGER NULL REFERENCES "framework_kind" ("id") ON DELETE CASCADE,
    "user_id" INTEGER NOT NULL REFERENCES "framework_user" ("id") ON DELETE CASCADE);
CREATE INDEX "framework_adminlog_kind_id" ON "framework_adminlog" ("kind_id");
CREATE INDEX "framework_adminlog_user_id" ON "framework_adminlog" ("user_id");
)sql");
         }},
    };
}

}  // namespace framework
