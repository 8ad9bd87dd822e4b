#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace testing_support {

// A temporary directory that is removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Each test gets its own migrated database file.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    TempDir tmp;
};

// Collects the service log while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace testing_support
