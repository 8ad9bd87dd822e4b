#include "framework/store/db.h"

#include <SQLiteCpp/Column.h>

#include <ctime>
#include <memory>
#include <mutex>

namespace framework::store {
namespace {

std::mutex g_path_mutex;
std::string g_path = "db.sqlite3";

struct ThreadConnection {
    std::string path;
    std::unique_ptr<SQLite::Database> db;
};
thread_local ThreadConnection t_connection;

}  // namespace

void set_database_path(std::string path) {
    std::lock_guard lock(g_path_mutex);
    g_path = std::move(path);
}

std::string database_path() {
    std::lock_guard lock(g_path_mutex);
    return g_path;
}

SQLite::Database& db() {
    const std::string path = database_path();
    if (!t_connection.db || t_connection.path != path) {
        t_connection.db.reset();
        auto connection = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
        connection->setBusyTimeout(60'000);
        connection->exec("PRAGMA foreign_keys = ON");
        connection->exec("PRAGMA journal_mode = WAL");
        t_connection.db = std::move(connection);
        t_connection.path = path;
    }
    return *t_connection.db;
}

void close_connection() {
    t_connection.db.reset();
    t_connection.path.clear();
}

Transaction::Transaction() : db_(db()) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out(buf);
    if (fraction != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", fraction);
        out += frac;
    }
    return out;
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

std::optional<std::int64_t> optional_int(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getInt64();
}

void bind_optional(SQLite::Statement& statement, int index,
                   const std::optional<std::int64_t>& value) {
    if (value)
        statement.bind(index, static_cast<std::int64_t>(*value));
    else
        statement.bind(index);
}

}  // namespace framework::store
