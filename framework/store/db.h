// The SQLite store: one connection per thread, foreign keys on, WAL journal,
// and a busy timeout so that concurrent writers wait instead of failing.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>

namespace framework::store {

void set_database_path(std::string path);
std::string database_path();

// This thread's connection to the current database file, opened on first
// use. Opening a file without tables succeeds; queries on missing tables fail.
SQLite::Database& db();

// Closes this thread's connection (tests that delete their database file).
void close_connection();

// A statement of this thread's connection that stays prepared for the next
// use of the same SQL. It is reset and its parameters cleared when the
// object goes away, so no read transaction outlives its caller. A statement
// that is in use already is not shared: a second one is prepared.
class CachedStatement {
public:
    explicit CachedStatement(const std::string& sql);
    ~CachedStatement();
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    SQLite::Statement& operator*() { return *statement_; }
    SQLite::Statement* operator->() { return statement_; }

private:
    SQLite::Statement* statement_ = nullptr;
    std::unique_ptr<SQLite::Statement> own_;
    bool* in_use_ = nullptr;
};

// A write transaction that takes the write lock at its start, so a writer
// waits for others instead of failing halfway through.
class Transaction {
public:
    Transaction();
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    SQLite::Database& db_;
    bool done_ = false;
};

// Stored timestamps: "YYYY-MM-DD HH:MM:SS.ffffff" in UTC, the fraction left
// out at whole seconds.
std::string format_timestamp(std::chrono::system_clock::time_point when);
std::string now_timestamp();

// Column helpers that read NULL as nullopt.
std::optional<std::int64_t> optional_int(const SQLite::Column& column);
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value);

}  // namespace framework::store
