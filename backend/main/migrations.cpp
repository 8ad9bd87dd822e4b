// The installer app's schema history. Names are stored in every database
// file, so they never change once released.
#include "backend/main/migrations.h"

namespace backend::main {

// Returns the migrations in the order listed, each a name paired with a function that runs its SQL
// on the given database. New schema changes go in as new entries after the existing ones, because
// released names and their SQL stay fixed.
std::vector<framework::store::Migration> migrations() {
    return {
        {"0001_initial",
         [](SQLite::Database& db) {
             // Creates the catalogue tables, the steps and values keyed by an operating system and
             // version pair, and the installation table. Every reference is NOT NULL with ON
             // DELETE CASCADE, so when SQLite foreign keys are enabled, deleting a version or
             // operating system also removes its steps, values, links and installation. The UNIQUE
             // pair on the link table is what lets add_operating_system rely on INSERT OR IGNORE.
             // order_index rejects negatives. log must be valid JSON. key is UNIQUE, and since
             // Installation::save writes KEY to every row, a second row cannot be inserted while
             // KEY stays the same.
             db.exec(R"sql(
CREATE TABLE "main_command" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "value" TEXT NOT NULL);
CREATE TABLE "main_ruxacomponentgroup" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "order_index" INTEGER NOT NULL CHECK ("order_index" >= 0));
CREATE TABLE "main_operatingsystem" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL);
CREATE TABLE "main_ruxaversion" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL);
CREATE TABLE "main_ruxaversion_operating_systems" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "ruxaversion_id" INTEGER NOT NULL REFERENCES "main_ruxaversion" ("id") ON DELETE CASCADE,
    "operatingsystem_id" INTEGER NOT NULL REFERENCES "main_operatingsystem" ("id") ON DELETE CASCADE,
    UNIQUE ("ruxaversion_id", "operatingsystem_id"));
CREATE INDEX "main_ruxaversion_operating_systems_ruxaversion_id" ON "main_ruxaversion_operating_systems" ("ruxaversion_id");
CREATE INDEX "main_ruxaversion_operating_systems_operatingsystem_id" ON "main_ruxaversion_operating_systems" ("operatingsystem_id");
CREATE TABLE "main_ruxacomponent" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "group_id" INTEGER NOT NULL REFERENCES "main_ruxacomponentgroup" ("id") ON DELETE CASCADE);
CREATE INDEX "main_ruxacomponent_group_id" ON "main_ruxacomponent" ("group_id");
CREATE TABLE "main_installstep" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "order_index" INTEGER NOT NULL CHECK ("order_index" >= 0),
    "command_id" INTEGER NOT NULL REFERENCES "main_command" ("id") ON DELETE CASCADE,
    "ruxacomponent_id" INTEGER NOT NULL REFERENCES "main_ruxacomponent" ("id") ON DELETE CASCADE,
    "ruxaversion_id" INTEGER NOT NULL REFERENCES "main_ruxaversion" ("id") ON DELETE CASCADE,
    "operatingsystem_id" INTEGER NOT NULL REFERENCES "main_operatingsystem" ("id") ON DELETE CASCADE);
CREATE INDEX "main_installstep_command_id" ON "main_installstep" ("command_id");
CREATE INDEX "main_installstep_ruxacomponent_id" ON "main_installstep" ("ruxacomponent_id");
CREATE INDEX "main_installstep_ruxaversion_id" ON "main_installstep" ("ruxaversion_id");
CREATE INDEX "main_installstep_operatingsystem_id" ON "main_installstep" ("operatingsystem_id");
CREATE TABLE "main_installation" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "created_at" TEXT NOT NULL,
    "updated_at" TEXT NOT NULL,
    "key" TEXT NOT NULL UNIQUE,
    "has_prereqs" INTEGER NOT NULL,
    "status" TEXT NOT NULL,
    "log" TEXT NOT NULL CHECK (json_valid("log")),
    "ruxaversion_id" INTEGER NOT NULL REFERENCES "main_ruxaversion" ("id") ON DELETE CASCADE,
    "operatingsystem_id" INTEGER NOT NULL REFERENCES "main_operatingsystem" ("id") ON DELETE CASCADE);
CREATE INDEX "main_installation_ruxaversion_id" ON "main_installation" ("ruxaversion_id");
CREATE INDEX "main_installation_operatingsystem_id" ON "main_installation" ("operatingsystem_id");
CREATE TABLE "main_environmentvariable" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "value" TEXT NOT NULL,
    "ruxaversion_id" INTEGER NOT NULL REFERENCES "main_ruxaversion" ("id") ON DELETE CASCADE,
    "operatingsystem_id" INTEGER NOT NULL REFERENCES "main_operatingsystem" ("id") ON DELETE CASCADE);
CREATE INDEX "main_environmentvariable_ruxaversion_id" ON "main_environmentvariable" ("ruxaversion_id");
CREATE INDEX "main_environmentvariable_operatingsystem_id" ON "main_environmentvariable" ("operatingsystem_id");
)sql");
         }},
        {"0002_validatestep",
         [](SQLite::Database& db) {
             // Adds validation steps per pair, each holding an expected return_code and output.
             // They sort by order_index like install steps but belong to no component, so
             // ValidateStep::str prints the label instead of a component name.
             db.exec(R"sql(
CREATE TABLE "main_validatestep" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "label" TEXT NOT NULL,
    "order_index" INTEGER NOT NULL CHECK ("order_index" >= 0),
    "return_code" INTEGER NOT NULL,
    "output" TEXT NOT NULL,
    "command_id" INTEGER NOT NULL REFERENCES "main_command" ("id") ON DELETE CASCADE,
    "ruxaversion_id" INTEGER NOT NULL REFERENCES "main_ruxaversion" ("id") ON DELETE CASCADE,
    "operatingsystem_id" INTEGER NOT NULL REFERENCES "main_operatingsystem" ("id") ON DELETE CASCADE);
CREATE INDEX "main_validatestep_command_id" ON "main_validatestep" ("command_id");
CREATE INDEX "main_validatestep_ruxaversion_id" ON "main_validatestep" ("ruxaversion_id");
CREATE INDEX "main_validatestep_operatingsystem_id" ON "main_validatestep" ("operatingsystem_id");
)sql");
         }},
        {"0003_prereqmd5",
         [](SQLite::Database& db) {
             // Uses exactly the column layout of main_environmentvariable, which PairValueRecord
             // relies on when it shares bind and read code. As with configuration values, nothing
             // enforces uniqueness on name within a pair.
             db.exec(R"sql(
CREATE TABLE "main_prereqmd5" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "value" TEXT NOT NULL,
    "ruxaversion_id" INTEGER NOT NULL REFERENCES "main_ruxaversion" ("id") ON DELETE CASCADE,
    "operatingsystem_id" INTEGER NOT NULL REFERENCES "main_operatingsystem" ("id") ON DELETE CASCADE);
CREATE INDEX "main_prereqmd5_ruxaversion_id" ON "main_prereqmd5" ("ruxaversion_id");
CREATE INDEX "main_prereqmd5_operatingsystem_id" ON "main_prereqmd5" ("operatingsystem_id");
)sql");
         }},
    };
}

}  // namespace backend::main
