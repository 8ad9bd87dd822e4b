/*
 * Gives each thread its own SQLite connection to a process-wide database path and reopens it when
 * the path changes. set_database_path bumps a generation counter, so db() can notice the change
 * with one atomic load. Each thread also caches prepared statements keyed by SQL text, and
 * CachedStatement borrows an entry from that cache and returns it. Transaction opens an immediate
 * write transaction and rolls it back unless commit ran. The remaining helpers write timestamps as
 * UTC text and map optional integers to and from SQL NULL.
 */
#include "framework/store/db.h"

#include <SQLiteCpp/Column.h>
#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace framework::store {
namespace {

std::mutex g_path_mutex;
std::string g_path = "db.sqlite3";
// Bumped by every change of the path, so that each thread notices without
// taking the lock on every query.
std::atomic<std::uint64_t> g_generation{1};

struct Cached {
    std::unique_ptr<SQLite::Statement> statement;
    bool in_use = false;
};

struct ThreadConnection {
    std::uint64_t generation = 0;
    std::unique_ptr<SQLite::Database> db;
    // Declared after the connection: statements are finalized before it closes.
    std::unordered_map<std::string, Cached> statements;

    // A generation of 0 never matches g_generation, which starts at 1 and only grows, so the next
    // db() call reopens the connection.
    void close() {
        statements.clear();
        db.reset();
        generation = 0;
    }
};
thread_local ThreadConnection t_connection;

}  // namespace

void set_database_path(std::string path) {
    std::lock_guard lock(g_path_mutex);
    g_path = std::move(path);
    ++g_generation;
}

std::string database_path() {
    std::lock_guard lock(g_path_mutex);
    return g_path;
}

SQLite::Database& db() {
    // Memory statistics take a process-wide lock on every allocation of
    // every connection; nothing here reads them.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    // Reopening closes the old connection and its cached statements. References that earlier db()
    // calls on this thread returned then no longer refer to a live connection.
    if (!t_connection.db || t_connection.generation != generation) {
        t_connection.close();
        const std::string path = database_path();
        // The connection never leaves its thread.
        auto connection = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
        // Waits up to 60 seconds on another connection's lock before failing with busy.
        // foreign_keys is a per-connection setting and is needed for the schema's cascades. WAL
        // lets readers proceed alongside a writer.
        connection->setBusyTimeout(60'000);
        connection->exec("PRAGMA foreign_keys = ON");
        connection->exec("PRAGMA journal_mode = WAL");
        t_connection.db = std::move(connection);
        t_connection.generation = generation;
    }
    return *t_connection.db;
}

void close_connection() { t_connection.close(); }

CachedStatement::CachedStatement(const std::string& sql) {
    SQLite::Database& connection = db();
    // operator[] makes an empty slot for new SQL. When an outer CachedStatement already holds this
    // SQL's statement, a private statement is prepared instead and released with this object.
    Cached& slot = t_connection.statements[sql];
    if (slot.in_use) {
        own_ = std::make_unique<SQLite::Statement>(connection, sql);
        statement_ = own_.get();
        return;
    }
    if (!slot.statement) slot.statement = std::make_unique<SQLite::Statement>(connection, sql);
    slot.in_use = true;
    in_use_ = &slot.in_use;
    statement_ = slot.statement.get();
}

// Only a borrowed cached statement is reset and has its bindings cleared for the next user. Errors
// are swallowed because a throwing destructor would terminate the program.
CachedStatement::~CachedStatement() {
    if (!in_use_) return;
    try {
        statement_->reset();
        statement_->clearBindings();
    } catch (...) {
    }
    *in_use_ = false;
}

// IMMEDIATE takes the write lock at once, so a conflict surfaces here, after the busy timeout,
// rather than at the first write.
Transaction::Transaction() : db_(db()) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

// done_ is set only after COMMIT succeeds. If COMMIT throws, the destructor still issues ROLLBACK.
void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

// Formats the time as UTC "YYYY-MM-DD HH:MM:SS". A ".ffffff" suffix is added only when the
// microseconds are non-zero.
std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    // Division truncates toward zero, so times before the epoch need a borrow. For example, -1 µs
    // gives seconds -1 and fraction 999999, which formats as 1969-12-31 23:59:59.999999.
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
    // An empty optional binds SQL NULL through the one-argument bind.
    if (value)
        statement.bind(index, static_cast<std::int64_t>(*value));
    else
        statement.bind(index);
}

}  // namespace framework::store
