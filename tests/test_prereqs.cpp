// Prerequisites, checksums and configuration files of the pair.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "backend/main/models.h"
#include "tests/support/fixtures.h"
#include "tests/support/seed.h"

using namespace backend::main;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Works inside the temporary directory: the default tree is etc/ there.
class FilesTest : public DatabaseTest {
protected:
    // The working directory moves into the temporary directory only after the base fixture is set
    // up. Relative paths in these tests, and the default tree etc/, therefore resolve there.
    void SetUp() override {
        DatabaseTest::SetUp();
        previous = fs::current_path();
        fs::current_path(tmp.path());
    }
    // The order is the reverse of SetUp: the working directory is restored before the base fixture
    // tears down, so later tests do not inherit it.
    void TearDown() override {
        fs::current_path(previous);
        DatabaseTest::TearDown();
    }
    // Stores the expected hex digest for prerequisite `name` of the pair. Id 0 is what the fixture
    // passes to save().
    void digest(const Pair& p, const std::string& name, const std::string& value) {
        PrereqMd5 d{0, p.os.id, p.version.id, name, value};
        d.save();
    }
    fs::path previous;
};

const std::string kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";  // "abc"

// Prerequisite keys in the order get_prereqs returns them.
std::vector<std::string> keys(const std::vector<Prereq>& prereqs) {
    std::vector<std::string> out;
    for (const auto& p : prereqs) out.emplace_back(p.key);
    return out;
}

}  // namespace

TEST(ConfigFilePattern, MatchesOnlyTheFileUnderConfigAtTheEnd) {
    // Traced rules: a "ruxa_files" segment, exactly two directories, then "config/" and a single
    // file name at the end. The segment name is case-sensitive, a relative path matches, a
    // trailing slash does not, and any file extension is allowed.
    const std::pair<const char*, bool> cases[] = {
        {"/srv/ruxa_files/a/b/config/slurm.conf", true},
        {"var/ruxa_files/rocky/7.1.0/config/slurm.conf", true},
        {"/ruxa_files/a/b/config/dir/slurm.conf", false},
        {"/ruxa_files/a/config/slurm.conf", false},
        {"/ruxa_files/a/b/config/", false},
        {"/Ruxa_files/a/b/config/x", false},
        {"/srv/ruxa_files/a/b/config/x.conf.bak", true},
    };
    for (const auto& [value, match] : cases) EXPECT_EQ(is_config_file_path(value), match) << value;
    // Any length, without running out of stack.
    EXPECT_FALSE(is_config_file_path("/ruxa_files/" + std::string(1 << 20, 'a')));
    EXPECT_TRUE(is_config_file_path("/ruxa_files/" + std::string(1 << 20, 'a') + "/b/config/c"));
    // From the examples, "etc/" is put in front of the path and a leading slash is dropped, so
    // "/srv/x" and "var/x" both land under etc/.
    EXPECT_EQ(default_config_path("/srv/x"), "etc/srv/x");
    EXPECT_EQ(default_config_path("var/x"), "etc/var/x");
}

TEST_F(FilesTest, PrerequisiteTableFollowsTheVersionName) {
    // "7.0.0" and "7.0.1" give 7 rows. "7.1.0", "7.0.10" and "7.0" give 8, the extra one being
    // open_ruxa_monitor. In every case auth_select_files comes last.
    for (const auto& [version, count] : std::vector<std::pair<std::string, std::size_t>>{
             {"7.0.1", 7}, {"7.0.0", 7}, {"7.1.0", 8}, {"7.0.10", 8}, {"7.0", 8}}) {
        const auto p = seed_pair("os-" + version, version);
        const auto rows = keys(make_installation(p).get_prereqs());
        EXPECT_EQ(rows.size(), count) << version;
        EXPECT_EQ(std::count(rows.begin(), rows.end(), "open_ruxa_monitor"), count == 8 ? 1 : 0);
        EXPECT_EQ(rows.back(), "auth_select_files");
        // Removes the installation so the next iteration's make_installation starts without a
        // record.
        Installation::remove(Installation::first()->id);
    }
}

TEST_F(FilesTest, PresenceCheck) {
    const auto p = seed_pair("rocky", "7.0.1");
    const auto installation = make_installation(p);
    fs::create_directory("isodir");
    write_file("driver.run", "x");
    // Outcomes: an existing file or directory is true, an empty or missing path is false, and a
    // prerequisite with no value is null.
    make_value(p, "iso", "isodir");        // a directory counts
    make_value(p, "driver_gpu", "driver.run");
    make_value(p, "pack_pallux", "");      // empty path
    make_value(p, "ohpc_archive", "/nonexistent/ohpc.tar");
    LogCapture log;
    const CheckResult result = installation.check_prereqs();
    const CheckResult expected = {{"iso", true},
                                  {"driver_gpu", true},
                                  {"pack_pallux", false},
                                  {"ohpc_archive", false},
                                  {"ruxa_release_archive", std::nullopt},
                                  {"ruxa_dep_archive", std::nullopt},
                                  {"auth_select_files", std::nullopt}};
    EXPECT_EQ(result, expected);
    // The error is logged because three prerequisites of the table have no configuration value.
    EXPECT_NE(log.text().find("ERROR There is a mismatch between prerequisites and environment variables."),
              std::string::npos);
}

TEST_F(FilesTest, ChecksumCheck) {
    const auto p = seed_pair("rocky", "7.0.1");
    const auto installation = make_installation(p);
    write_file("abc.iso", "abc");
    make_value(p, "iso", "abc.iso");
    make_value(p, "driver_gpu", "abc.iso");
    make_value(p, "pack_pallux", "missing.tar");  // no digest: never read
    digest(p, "iso", kAbcMd5);
    digest(p, "driver_gpu", "900150983CD24FB0D6963F7D28E17F72");  // upper case never matches
    // A digest whose name matches no prerequisite leaves the prerequisite results below unchanged.
    digest(p, "ohpc_archive_other", kAbcMd5);
    EXPECT_EQ(PrereqMd5::get_md5("abc.iso"), kAbcMd5);

    const Md5Check result = installation.check_md5_sums();
    // Results follow the prerequisite table order, so index 0 is iso.
    EXPECT_EQ(result.prereqs[0], (std::pair<std::string, std::optional<bool>>{"iso", true}));
    EXPECT_EQ(result.prereqs[1], (std::pair<std::string, std::optional<bool>>{"driver_gpu", false}));
    // pack_pallux has a value but no digest, so its result is null and the file is never opened.
    EXPECT_EQ(result.prereqs[2], (std::pair<std::string, std::optional<bool>>{"pack_pallux", std::nullopt}));
    EXPECT_TRUE(result.configs.empty());

    // A digest for a file that cannot be read fails the check as a whole.
    digest(p, "pack_pallux", kAbcMd5);
    EXPECT_THROW(installation.check_md5_sums(), std::runtime_error);
    fs::create_directory("missing.tar");
    EXPECT_THROW(installation.check_md5_sums(), std::runtime_error);
    // Only regular files: a device or a FIFO would hold the request forever.
    EXPECT_THROW(PrereqMd5::get_md5("/dev/zero"), std::runtime_error);
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    EXPECT_THROW(PrereqMd5::get_md5("fifo"), std::runtime_error);
    // Even after missing.tar becomes a readable file holding "abc", a digest for a prerequisite
    // with no configuration value makes the check throw.
    digest(p, "ruxa_dep_archive", kAbcMd5);  // digest without a configuration value
    fs::remove("missing.tar");
    write_file("missing.tar", "abc");
    EXPECT_THROW(installation.check_md5_sums(), std::runtime_error);
}

TEST_F(FilesTest, ProvisioningCopiesOnlyWhatIsMissingAndRestoringOverwrites) {
    const auto p = seed_pair("rocky", "7.1.0");
    const auto installation = make_installation(p);
    // etc/ holds the defaults and var/ the live copies the installation uses.
    fs::create_directories("etc/var/ruxa_files/r/7/config");
    fs::create_directories("var/ruxa_files/r/7/config");
    const std::string dir = "var/ruxa_files/r/7/config/";
    write_file("etc/" + dir + "slurm.conf", "default slurm\n");
    write_file("etc/" + dir + "gres.conf", "abc");
    ::chmod(("etc/" + dir + "gres.conf").c_str(), 0640);
    write_file(dir + "slurm.conf", "edited\n");
    make_value(p, "scheduler_slurm_conf", dir + "slurm.conf");
    make_value(p, "scheduler_gres_conf", dir + "gres.conf");
    make_value(p, "nodes_csv", "/x/ruxa_files/a/b/config/nodes.csv");  // never a configuration file
    // storage_dir ends in '/', so it fails the path pattern and is not a configuration file
    // either; that leaves slurm.conf and gres.conf.
    make_value(p, "storage_dir", dir);
    EXPECT_EQ(installation._get_config_files().size(), 2u);

    // Only gres.conf gets a digest, and it is the one for "abc", the content of its default.
    digest(p, "scheduler_gres_conf", kAbcMd5);
    LogCapture log;
    // gres.conf is missing, so it is copied from etc/; slurm.conf exists and is kept. slurm.conf
    // has no digest, which gives null and the logged mismatch, while the copied gres.conf matches.
    const auto configs = installation.check_md5_config();  // provisions first
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].name, "scheduler_slurm_conf");
    EXPECT_EQ(configs[0].md5, std::nullopt);
    EXPECT_EQ(configs[1].md5, true);
    EXPECT_EQ(configs[1].path, dir + "gres.conf");
    EXPECT_NE(log.text().find("There is a mismatch between config files and PrereqMd5 objects."), std::string::npos);
    EXPECT_EQ(read_file(dir + "slurm.conf"), "edited\n");  // provisioning leaves it alone
    EXPECT_EQ(fs::status(dir + "gres.conf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Selection is by configuration-file name: "slurm" and "nodes_csv" match none, so nothing is
    // copied.
    installation.copy_config_files({"slurm", "nodes_csv"});  // no configuration file of these names
    EXPECT_EQ(read_file(dir + "slurm.conf"), "edited\n");
    // Naming the file overwrites the edited copy with the default.
    installation.copy_config_files({"scheduler_slurm_conf"});
    EXPECT_EQ(read_file(dir + "slurm.conf"), "default slurm\n");

    // A missing default fails and names the path; copies made before stay.
    make_value(p, "auth_nslcd_conf", dir + "nslcd.conf");
    write_file(dir + "slurm.conf", "edited again\n");
    try {
        // An empty list restores every configuration file.
        installation.copy_config_files({});
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The error text names the missing default's path under etc/.
        EXPECT_NE(std::string(e.what()).find("etc/" + dir + "nslcd.conf"), std::string::npos);
    }
    EXPECT_EQ(read_file(dir + "slurm.conf"), "default slurm\n");
    EXPECT_FALSE(fs::exists(dir + "nslcd.conf"));
}
