// Generic store operations for plain record structs. A record kind
// specialises Record<T> next to its struct with its table, its columns in
// table order (without `id`), its default order and how to bind and read a
// row; these templates write the SQL, always with bound parameters.
//
// Instantiate them in the app's models.cpp, not in headers used elsewhere.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/store/db.h"

namespace framework::store {

template <class T>
struct Record;  // table, columns, order, bind(statement, record), read(statement)

template <class T>
std::string select_sql() {
    std::string sql = "SELECT \"id\"";
    for (const char* c : Record<T>::columns) sql += std::string(", \"") + c + "\"";
    return sql + " FROM \"" + Record<T>::table + "\"";
}

// Rows matching `where` (may be empty), in the kind's default order unless
// `order` is given. Parameters bind to the ? of `where` in order.
template <class T, class... Args>
std::vector<T> select(const std::string& where = "", const std::string& order = "",
                      const Args&... args) {
    std::string sql = select_sql<T>();
    if (!where.empty()) sql += " WHERE " + where;
    sql += " ORDER BY " + (order.empty() ? std::string(Record<T>::order) : order);
    CachedStatement statement(sql);
    SQLite::Statement& q = *statement;
    int i = 1;
    (q.bind(i++, args), ...);
    std::vector<T> out;
    while (q.executeStep()) out.push_back(Record<T>::read(q));
    return out;
}

template <class T>
std::vector<T> all() {
    return select<T>();
}

template <class T>
std::optional<T> get(std::int64_t id) {
    auto rows = select<T>("\"id\" = ?", "", static_cast<std::int64_t>(id));
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Inserts a record with id 0 (and sets its id), updates one that has an id.
// False when the row to update no longer exists.
template <class T>
bool save(T& record) {
    std::string sql;
    if (record.id == 0) {
        std::string names, marks;
        for (const char* c : Record<T>::columns) {
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += std::string("\"") + c + "\"";
            marks += "?";
        }
        sql = "INSERT INTO \"" + std::string(Record<T>::table) + "\" (" + names + ") VALUES (" +
              marks + ")";
    } else {
        std::string sets;
        for (const char* c : Record<T>::columns) {
            if (!sets.empty()) sets += ", ";
            sets += std::string("\"") + c + "\" = ?";
        }
        sql = "UPDATE \"" + std::string(Record<T>::table) + "\" SET " + sets + " WHERE \"id\" = ?";
    }
    SQLite::Statement q(db(), sql);
    Record<T>::bind(q, record);
    if (record.id == 0) {
        q.exec();
        record.id = db().getLastInsertRowid();
        return true;
    }
    q.bind(static_cast<int>(std::size(Record<T>::columns)) + 1, static_cast<std::int64_t>(record.id));
    return q.exec() > 0;
}

// Deletes the row and, through the references, everything that hangs on it.
template <class T>
bool remove(std::int64_t id) {
    SQLite::Statement q(db(), "DELETE FROM \"" + std::string(Record<T>::table) + "\" WHERE \"id\" = ?");
    q.bind(1, static_cast<std::int64_t>(id));
    return q.exec() > 0;
}

}  // namespace framework::store

// Defines `all`, `get` and `remove` of a record kind through the templates
// above. Use in the app's models.cpp, where Record<T> is specialised.
#define FRAMEWORK_RECORD_OPERATIONS(T)                                                  \
    std::vector<T> T::all() { return ::framework::store::all<T>(); }                  \
    std::optional<T> T::get(std::int64_t id) { return ::framework::store::get<T>(id); } \
    bool T::remove(std::int64_t id) { return ::framework::store::remove<T>(id); }
