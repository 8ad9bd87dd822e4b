// The installer catalogue records and the catalogue loader.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "backend/main/catalogue.h"
#include "backend/main/models.h"
#include "framework/accounts.h"
#include "framework/store/db.h"
#include "tests/support/fixtures.h"

using namespace backend::main;
using testing_support::DatabaseTest;

// The expected results show a case-sensitive substring match on "pass" or "user". "bypass_check"
// counts through its "pass", while "ADMIN_PASSWORD" and "USER" do not.
TEST(Catalogue, SensitiveNamesHoldPassOrUser) {
    const std::pair<const char*, bool> cases[] = {
        {"ruxa_bmc_pass", true}, {"ruxa_bmc_user", true}, {"db_password", true},
        {"username", true},      {"bypass_check", true},  {"ADMIN_PASSWORD", false},
        {"nodes_csv", false},    {"USER", false},
    };
    for (const auto& [name, sensitive] : cases) EXPECT_EQ(is_sensitive(name), sensitive) << name;
}

// Saving fills in an unset order_index with 1, for groups, install steps and validate steps alike.
// str() joins the names of the related records.
TEST_F(DatabaseTest, CatalogueRecordsDisplayAndDefault) {
    OperatingSystem os{0, "rocky"};
    os.save();
    RuxaVersion v{0, "7.1.0"};
    v.save();
    RuxaComponentGroup g{0, "core"};
    g.save();
    EXPECT_EQ(g.order_index, 1);
    RuxaComponent c{0, "base", g.id};
    c.save();
    Command ls{0, "ls", "ls -l"};
    ls.save();
    EXPECT_EQ(ls.str(), "ls: ls -l");

    InstallStep step;
    step.operatingsystem_id = os.id;
    step.ruxaversion_id = v.id;
    step.ruxacomponent_id = c.id;
    step.command_id = ls.id;
    step.save();
    EXPECT_EQ(step.order_index, 1);
    EXPECT_EQ(InstallStep::get(step.id)->str(), "rocky 7.1.0 base ls: ls -l");

    ValidateStep check;
    check.operatingsystem_id = os.id;
    check.ruxaversion_id = v.id;
    check.label = "Nodes up";
    check.command_id = ls.id;
    check.save();
    const auto stored = ValidateStep::get(check.id);
    // A validate step saved without a result is stored with return code -1 and empty output.
    EXPECT_EQ(stored->return_code, -1);
    EXPECT_EQ(stored->output, "");
    EXPECT_EQ(stored->order_index, 1);
    EXPECT_EQ(stored->str(), "rocky 7.1.0 Nodes up");

    EnvironmentVariable secret{0, os.id, v.id, "db_password", "hunter2"};
    secret.save();
    // For a sensitive name, str() leaves the value out and keeps only the trailing space. The
    // plain variable below shows its value, and its str() works even though it was never saved.
    EXPECT_EQ(secret.str(), "rocky 7.1.0 db_password ");
    EnvironmentVariable plain{0, os.id, v.id, "nodes_csv", "/srv/nodes.csv"};
    EXPECT_EQ(plain.str(), "rocky 7.1.0 nodes_csv /srv/nodes.csv");
    PrereqMd5 digest{0, os.id, v.id, "iso", "abc"};
    EXPECT_EQ(digest.str(), "rocky 7.1.0 iso abc");

    // Deleting an operating system keeps the version, without the link.
    v.add_operating_system(os.id);
    v.add_operating_system(os.id);  // a link exists once
    EXPECT_EQ(v.operating_system_ids(), std::vector<std::int64_t>{os.id});
    // Removing the operating system also removes its install steps, its environment variables and
    // the version's link to it, while the version itself stays.
    OperatingSystem::remove(os.id);
    ASSERT_TRUE(RuxaVersion::get(v.id));
    EXPECT_TRUE(v.operating_system_ids().empty());
    EXPECT_TRUE(InstallStep::all().empty());
    EXPECT_TRUE(EnvironmentVariable::all().empty());
}

// save() replaces whatever key was set with "__key__". It also fills in status "P", log "{}" and
// equal created and updated times.
TEST_F(DatabaseTest, InstallationSavesItsKeyAndTimestamps) {
    OperatingSystem os{0, "rocky"};
    os.save();
    RuxaVersion v{0, "7.1.0"};
    v.save();
    Installation a;
    a.operatingsystem_id = os.id;
    a.ruxaversion_id = v.id;
    a.key = "edited";
    ASSERT_TRUE(a.save());
    const auto stored = Installation::first();
    EXPECT_EQ(stored->key, "__key__");
    EXPECT_EQ(stored->status, "P");
    EXPECT_EQ(stored->log, "{}");
    EXPECT_FALSE(stored->has_prereqs);
    EXPECT_EQ(stored->created_at, stored->updated_at);
    EXPECT_EQ(Installation::status_label(stored->status), "Preparing");

    // The copy is reset to id 0 so that save inserts a new row instead of updating a.
    Installation b = a;
    b.id = 0;
    b.key = "other";
    EXPECT_THROW(b.save(), std::exception);  // the unique key admits one record

    a.created_at = "2026-03-01 10:00:00";
    // str() appends "+00:00" to created_at and names the operating system and version by their
    // names.
    EXPECT_EQ(a.str(), "Installation(2026-03-01 10:00:00+00:00, rocky, 7.1.0)");
    Installation::remove(a.id);
    EXPECT_FALSE(a.save());  // a save after deletion writes nothing back
    EXPECT_FALSE(Installation::first());
}

// The demo file loads only into an empty catalogue. The second load throws CatalogueError and adds
// no environment variables.
TEST_F(DatabaseTest, LoadsTheDemoCatalogueOnlyIntoAnEmptyOne) {
    const auto n = load_catalogue_file(RUXA_SOURCE_DIR "/catalogue/demo.json");
    EXPECT_GE(n.operating_systems, 2u);
    EXPECT_GE(n.versions, 3u);
    bool has_701 = false;
    for (const auto& v : RuxaVersion::all()) has_701 = has_701 || v.name == "7.0.1";
    EXPECT_TRUE(has_701);
    const auto before = EnvironmentVariable::all().size();
    EXPECT_THROW(load_catalogue_file(RUXA_SOURCE_DIR "/catalogue/demo.json"), CatalogueError);
    EXPECT_EQ(EnvironmentVariable::all().size(), before);
}

TEST_F(DatabaseTest, RefusesABrokenCatalogueWhole) {
    // A version that names an operating system absent from the document fails the whole load, and
    // so does a top-level array. Neither case writes anything.
    EXPECT_THROW(load_catalogue_text(R"({"operating_systems": ["rocky"],
        "versions": [{"name": "7.1.0", "operating_systems": ["debian"]}]})"),
                 CatalogueError);
    EXPECT_THROW(load_catalogue_text("[1]"), CatalogueError);
    EXPECT_TRUE(OperatingSystem::all().empty());
    EXPECT_TRUE(catalogue_is_empty());
}

// Every rule that fails adds its message, in a fixed order. "1234567" fails both the length rule
// and the numeric rule.
TEST(Accounts, PasswordRulesInOrder) {
    const framework::accounts::UserAttributes user{"operator", "Ada", "Lovelace", "ada@example.org"};
    using V = std::vector<std::string>;
    EXPECT_EQ(framework::accounts::validate_password("correct horse battery", user), V{});
    EXPECT_EQ(framework::accounts::validate_password("operator-2026!", user),
              V{"The password is too similar to the username."});
    EXPECT_EQ(framework::accounts::validate_password("1234567", user),
              (V{"This password is too short. It must contain at least 8 characters.",
                 "This password is entirely numeric."}));
    EXPECT_EQ(framework::accounts::validate_password("Password1", user), V{"This password is too common."});
}

// The stored password is an argon2id hash that does not contain the plain text, and check_password
// tells passwords apart by case. A repeated username, or one with a space, is refused with
// invalid_argument.
TEST_F(DatabaseTest, AdminAccountsStoreOnlyAHash) {
    const auto id = framework::accounts::create_superuser({"root-admin", "", "", ""}, "s3cure-enough");
    SQLite::Statement q(framework::store::db(), "SELECT password, is_staff, is_superuser FROM framework_user WHERE id = ?");
    q.bind(1, id);
    ASSERT_TRUE(q.executeStep());
    const std::string hash = q.getColumn(0).getString();
    EXPECT_TRUE(hash.starts_with("$argon2id$"));
    EXPECT_EQ(hash.find("s3cure-enough"), std::string::npos);
    EXPECT_TRUE(framework::accounts::check_password("s3cure-enough", hash));
    EXPECT_FALSE(framework::accounts::check_password("s3cure-enougH", hash));
    // Creating a superuser also sets is_staff to 1.
    EXPECT_EQ(q.getColumn(1).getInt(), 1);
    EXPECT_THROW(framework::accounts::create_superuser({"root-admin", "", "", ""}, "another-one-9"),
                 std::invalid_argument);
    EXPECT_THROW(framework::accounts::create_superuser({"bad name", "", "", ""}, "another-one-9"),
                 std::invalid_argument);
}
