/*
 * Test fixtures: a mkdtemp directory that is removed recursively with its object, a fresh database
 * file migrated in each test's SetUp, log redirection for the life of a LogCapture, and helpers
 * that read or write a whole file.
 */
#include "tests/support/fixtures.h"

#include <cstdlib>
#include <fstream>

#include "framework/log.h"
#include "framework/store/db.h"
#include "framework/store/migrations.h"

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruxa-test-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so pattern then holds the path it created.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

void DatabaseTest::SetUp() {
    framework::store::set_database_path((tmp.path() / "db.sqlite3").string());
    // Runs every registered migration on the new file; TearDown closes this thread's connection
    // before the tmp member removes the directory.
    framework::store::migration_history().migrate(framework::store::db());
}

void DatabaseTest::TearDown() { framework::store::close_connection(); }

LogCapture::LogCapture() { framework::log::redirect_to(&stream_); }
LogCapture::~LogCapture() { framework::log::redirect_to(nullptr); }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testing_support
