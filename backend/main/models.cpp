/*
 * Maps each main-app type to its SQLite table by specializing store::Record, then builds the
 * types' queries and display strings on the generic store helpers. Each specialization gives the
 * table, its writable columns, and the default ORDER BY. bind fills parameters 1..n in columns
 * order, and read expects id in column 0 followed by the columns in that same order, so the array,
 * bind indices and read indices must change together. Display strings look up names by id and
 * throw when a referenced row is gone. get_steps reads a pair's install steps, with their command,
 * component and group, in one joined query.
 */
#include "backend/main/models.h"

#include <SQLiteCpp/Statement.h>

#include <stdexcept>

#include "framework/store/records.h"

namespace store = framework::store;
using backend::main::Command;
using backend::main::EnvironmentVariable;
using backend::main::Installation;
using backend::main::InstallStep;
using backend::main::OperatingSystem;
using backend::main::PrereqMd5;
using backend::main::RuxaComponent;
using backend::main::RuxaComponentGroup;
using backend::main::RuxaVersion;
using backend::main::ValidateStep;

// read builds OperatingSystem by aggregate initialization, so the struct must keep id before name.
template <>
struct store::Record<OperatingSystem> {
    static constexpr const char* table = "main_operatingsystem";
    static constexpr const char* columns[] = {"name"};
    // The order text goes into ORDER BY as written, so it carries its own identifier quoting.
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const OperatingSystem& r) { q.bind(1, r.name); }
    static OperatingSystem read(SQLite::Statement& q) {
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString()};
    }
};

template <>
struct store::Record<RuxaVersion> {
    static constexpr const char* table = "main_ruxaversion";
    static constexpr const char* columns[] = {"name"};
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const RuxaVersion& r) { q.bind(1, r.name); }
    static RuxaVersion read(SQLite::Statement& q) {
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString()};
    }
};

template <>
struct store::Record<RuxaComponentGroup> {
    static constexpr const char* table = "main_ruxacomponentgroup";
    static constexpr const char* columns[] = {"name", "order_index"};
    // Groups sort by order_index with id breaking ties, which is also the outermost key of
    // get_steps' ordering.
    static constexpr const char* order = "\"order_index\", \"id\"";
    static void bind(SQLite::Statement& q, const RuxaComponentGroup& r) {
        q.bind(1, r.name);
        q.bind(2, r.order_index);
    }
    static RuxaComponentGroup read(SQLite::Statement& q) {
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64()};
    }
};

template <>
struct store::Record<RuxaComponent> {
    static constexpr const char* table = "main_ruxacomponent";
    static constexpr const char* columns[] = {"name", "group_id"};
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const RuxaComponent& r) {
        q.bind(1, r.name);
        q.bind(2, r.group_id);
    }
    // Positional initialization: RuxaComponent must keep the member order id, name, group_id.
    static RuxaComponent read(SQLite::Statement& q) {
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64()};
    }
};

template <>
struct store::Record<Command> {
    static constexpr const char* table = "main_command";
    static constexpr const char* columns[] = {"name", "value"};
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const Command& r) {
        q.bind(1, r.name);
        q.bind(2, r.value);
    }
    // Positional initialization: Command must keep the member order id, name, value.
    static Command read(SQLite::Statement& q) {
        return {q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString()};
    }
};

template <>
struct store::Record<InstallStep> {
    static constexpr const char* table = "main_installstep";
    static constexpr const char* columns[] = {"order_index", "command_id", "ruxacomponent_id",
                                              "ruxaversion_id", "operatingsystem_id"};
    static constexpr const char* order = "\"order_index\", \"id\"";
    static void bind(SQLite::Statement& q, const InstallStep& r) {
        q.bind(1, r.order_index);
        q.bind(2, r.command_id);
        q.bind(3, r.ruxacomponent_id);
        q.bind(4, r.ruxaversion_id);
        q.bind(5, r.operatingsystem_id);
    }
    // Fields are assigned by name, so InstallStep's member order does not matter here, unlike the
    // aggregate reads above.
    static InstallStep read(SQLite::Statement& q) {
        InstallStep r;
        r.id = q.getColumn(0).getInt64();
        r.order_index = q.getColumn(1).getInt64();
        r.command_id = q.getColumn(2).getInt64();
        r.ruxacomponent_id = q.getColumn(3).getInt64();
        r.ruxaversion_id = q.getColumn(4).getInt64();
        r.operatingsystem_id = q.getColumn(5).getInt64();
        return r;
    }
};

template <>
struct store::Record<ValidateStep> {
    static constexpr const char* table = "main_validatestep";
    // Seven writable columns. bind uses parameters 1..7 in this order, and read shifts each one by
    // one column to make room for id.
    static constexpr const char* columns[] = {"label",       "order_index",    "return_code",
                                              "output",      "command_id",     "ruxaversion_id",
                                              "operatingsystem_id"};
    static constexpr const char* order = "\"order_index\", \"id\"";
    static void bind(SQLite::Statement& q, const ValidateStep& r) {
        q.bind(1, r.label);
        q.bind(2, r.order_index);
        q.bind(3, r.return_code);
        q.bind(4, r.output);
        q.bind(5, r.command_id);
        q.bind(6, r.ruxaversion_id);
        q.bind(7, r.operatingsystem_id);
    }
    static ValidateStep read(SQLite::Statement& q) {
        ValidateStep r;
        r.id = q.getColumn(0).getInt64();
        r.label = q.getColumn(1).getString();
        r.order_index = q.getColumn(2).getInt64();
        r.return_code = q.getColumn(3).getInt64();
        r.output = q.getColumn(4).getString();
        r.command_id = q.getColumn(5).getInt64();
        r.ruxaversion_id = q.getColumn(6).getInt64();
        r.operatingsystem_id = q.getColumn(7).getInt64();
        return r;
    }
};

// Configuration values and digests share one layout.
template <class T>
struct PairValueRecord {
    // Leaves out table so each specialization below supplies its own. T must have the members id,
    // name, value, ruxaversion_id and operatingsystem_id.
    static constexpr const char* columns[] = {"name", "value", "ruxaversion_id",
                                              "operatingsystem_id"};
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const T& r) {
        q.bind(1, r.name);
        q.bind(2, r.value);
        q.bind(3, r.ruxaversion_id);
        q.bind(4, r.operatingsystem_id);
    }
    static T read(SQLite::Statement& q) {
        T r;
        r.id = q.getColumn(0).getInt64();
        r.name = q.getColumn(1).getString();
        r.value = q.getColumn(2).getString();
        r.ruxaversion_id = q.getColumn(3).getInt64();
        r.operatingsystem_id = q.getColumn(4).getInt64();
        return r;
    }
};

// Shares PairValueRecord's columns and code and adds only the table name.
template <>
struct store::Record<EnvironmentVariable> : PairValueRecord<EnvironmentVariable> {
    static constexpr const char* table = "main_environmentvariable";
};

template <>
struct store::Record<PrereqMd5> : PairValueRecord<PrereqMd5> {
    static constexpr const char* table = "main_prereqmd5";
};

template <>
struct store::Record<Installation> {
    static constexpr const char* table = "main_installation";
    static constexpr const char* columns[] = {"created_at", "updated_at",     "key",
                                              "has_prereqs", "status",        "log",
                                              "ruxaversion_id", "operatingsystem_id"};
    static constexpr const char* order = "\"id\"";
    static void bind(SQLite::Statement& q, const Installation& r) {
        q.bind(1, r.created_at);
        q.bind(2, r.updated_at);
        q.bind(3, r.key);
        // Stored as 0 or 1. read turns any nonzero integer back into true.
        q.bind(4, r.has_prereqs ? 1 : 0);
        q.bind(5, r.status);
        // Sent as text. If it is not valid JSON, the table's CHECK makes the write fail.
        q.bind(6, r.log);
        q.bind(7, r.ruxaversion_id);
        q.bind(8, r.operatingsystem_id);
    }
    static Installation read(SQLite::Statement& q) {
        Installation r;
        r.id = q.getColumn(0).getInt64();
        r.created_at = q.getColumn(1).getString();
        r.updated_at = q.getColumn(2).getString();
        r.key = q.getColumn(3).getString();
        r.has_prereqs = q.getColumn(4).getInt() != 0;
        r.status = q.getColumn(5).getString();
        r.log = q.getColumn(6).getString();
        r.ruxaversion_id = q.getColumn(7).getInt64();
        r.operatingsystem_id = q.getColumn(8).getInt64();
        return r;
    }
};

namespace backend::main {
namespace {

// The table name is pasted into the SQL text, and every caller here passes a literal. A missing
// row throws, for example "main_ruxaversion matching query does not exist."
std::string name_of(const char* table, std::int64_t id) {
    SQLite::Statement q(store::db(),
                        std::string("SELECT \"name\" FROM \"") + table + "\" WHERE \"id\" = ?");
    q.bind(1, id);
    if (!q.executeStep()) throw std::runtime_error(std::string(table) + " matching query does not exist.");
    return q.getColumn(0).getString();
}

// Operating system name first, then version name. For example, OS "a" and version "v2" give "a
// v2". Throws if either row is gone.
std::string pair_prefix(std::int64_t os, std::int64_t rv) {
    return name_of("main_operatingsystem", os) + " " + name_of("main_ruxaversion", rv);
}

}  // namespace

// Case-sensitive substring test: "db_password" and "username" match, but "PASSWORD" does not.
bool is_sensitive(std::string_view name) {
    return name.find("pass") != std::string_view::npos ||
           name.find("user") != std::string_view::npos;
}

FRAMEWORK_RECORD_OPERATIONS(OperatingSystem)
FRAMEWORK_RECORD_OPERATIONS(RuxaVersion)
FRAMEWORK_RECORD_OPERATIONS(RuxaComponentGroup)
FRAMEWORK_RECORD_OPERATIONS(RuxaComponent)
FRAMEWORK_RECORD_OPERATIONS(Command)
FRAMEWORK_RECORD_OPERATIONS(InstallStep)
FRAMEWORK_RECORD_OPERATIONS(ValidateStep)
FRAMEWORK_RECORD_OPERATIONS(EnvironmentVariable)
FRAMEWORK_RECORD_OPERATIONS(PrereqMd5)

void OperatingSystem::save() { store::save(*this); }
// These saves discard store::save's result, unlike Installation::save, which returns it to its
// caller.
void RuxaVersion::save() { store::save(*this); }
void RuxaComponentGroup::save() { store::save(*this); }
void RuxaComponent::save() { store::save(*this); }
void Command::save() { store::save(*this); }
void InstallStep::save() { store::save(*this); }
void ValidateStep::save() { store::save(*this); }
void EnvironmentVariable::save() { store::save(*this); }
void PrereqMd5::save() { store::save(*this); }

// Sorted by operating system id. Empty when the version has no linked operating systems.
std::vector<std::int64_t> RuxaVersion::operating_system_ids() const {
    SQLite::Statement q(store::db(),
                        "SELECT \"operatingsystem_id\" FROM \"main_ruxaversion_operating_systems\" "
                        "WHERE \"ruxaversion_id\" = ? ORDER BY \"operatingsystem_id\"");
    q.bind(1, id);
    std::vector<std::int64_t> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
    return out;
}

// Adding a link that already exists matches the UNIQUE pair and is silently ignored instead of
// raising an error.
void RuxaVersion::add_operating_system(std::int64_t operatingsystem_id) const {
    SQLite::Statement q(store::db(),
                        "INSERT OR IGNORE INTO \"main_ruxaversion_operating_systems\" "
                        "(\"ruxaversion_id\", \"operatingsystem_id\") VALUES (?, ?)");
    q.bind(1, id);
    q.bind(2, operatingsystem_id);
    q.exec();
}

// Replaces the whole link set. The delete and all inserts sit inside one transaction, and commit
// is reached only after every insert has run. Duplicate ids in the list collapse into one link.
void RuxaVersion::set_operating_systems(const std::vector<std::int64_t>& ids) const {
    store::Transaction tx;
    SQLite::Statement clear(store::db(),
                            "DELETE FROM \"main_ruxaversion_operating_systems\" "
                            "WHERE \"ruxaversion_id\" = ?");
    clear.bind(1, id);
    clear.exec();
    for (const auto os : ids) add_operating_system(os);
    tx.commit();
}

// Each call runs several queries. A deleted command leaves the last part empty, while a deleted
// component, operating system or version throws from name_of.
std::string InstallStep::str() const {
    const auto command = Command::get(command_id);
    return pair_prefix(operatingsystem_id, ruxaversion_id) + " " +
           name_of("main_ruxacomponent", ruxacomponent_id) + " " +
           (command ? command->str() : std::string());
}

std::string ValidateStep::str() const {
    return pair_prefix(operatingsystem_id, ruxaversion_id) + " " + label;
}

// Matches both ids of the pair. An unknown pair gives an empty vector.
std::vector<ValidateStep> ValidateStep::for_pair(std::int64_t operatingsystem_id,
                                                 std::int64_t ruxaversion_id) {
    return store::select<ValidateStep>("\"operatingsystem_id\" = ? AND \"ruxaversion_id\" = ?", "",
                                       operatingsystem_id, ruxaversion_id);
}

// A sensitive value prints as nothing and leaves a trailing space, for example "a v2 db_pass ".
std::string EnvironmentVariable::str() const {
    return pair_prefix(operatingsystem_id, ruxaversion_id) + " " + name + " " +
           (is_sensitive() ? std::string() : value);
}

std::vector<EnvironmentVariable> EnvironmentVariable::for_pair(std::int64_t operatingsystem_id,
                                                               std::int64_t ruxaversion_id) {
    return store::select<EnvironmentVariable>(
        "\"operatingsystem_id\" = ? AND \"ruxaversion_id\" = ?", "", operatingsystem_id,
        ruxaversion_id);
}

// No constraint keeps name unique within a pair, so duplicates are possible. They throw here
// rather than one being picked, and zero matches give nullopt.
std::optional<EnvironmentVariable> EnvironmentVariable::find_unique(std::int64_t operatingsystem_id,
                                                                   std::int64_t ruxaversion_id,
                                                                   const std::string& name) {
    auto found = store::select<EnvironmentVariable>(
        "\"operatingsystem_id\" = ? AND \"ruxaversion_id\" = ? AND \"name\" = ?", "",
        operatingsystem_id, ruxaversion_id, name);
    if (found.size() > 1)
        throw std::runtime_error("more than one configuration value named '" + name + "'");
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// Unlike EnvironmentVariable::str, the value is always printed, because no sensitivity check is
// applied.
std::string PrereqMd5::str() const {
    return pair_prefix(operatingsystem_id, ruxaversion_id) + " " + name + " " + value;
}

std::vector<PrereqMd5> PrereqMd5::for_pair(std::int64_t operatingsystem_id,
                                           std::int64_t ruxaversion_id) {
    return store::select<PrereqMd5>("\"operatingsystem_id\" = ? AND \"ruxaversion_id\" = ?", "",
                                    operatingsystem_id, ruxaversion_id);
}

// created_at is printed with a fixed +00:00 suffix appended to whatever text store::now_timestamp
// produced.
std::string Installation::str() const {
    return "Installation(" + created_at + "+00:00, " + name_of("main_operatingsystem", operatingsystem_id) +
           ", " + name_of("main_ruxaversion", ruxaversion_id) + ")";
}

// An unknown code comes back unchanged instead of failing, unlike set_status, which throws on it.
std::string Installation::status_label(std::string_view code) {
    for (const auto& s : STATUSES)
        if (code == s.code) return s.label;
    return std::string(code);
}

// Returns the row with the lowest id. The order argument itself carries LIMIT 1, and the views
// treat this row as the only installation.
std::optional<Installation> Installation::first() {
    auto rows = store::select<Installation>("", "\"id\" LIMIT 1");
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<Installation> Installation::get(std::int64_t id) { return store::get<Installation>(id); }

// Every save resets key to KEY and stamps updated_at. created_at is set only while id is 0,
// meaning before the first insert. The returned bool is store::save's result, which
// installation_update turns into an exception when false.
bool Installation::save() {
    key = KEY;
    updated_at = store::now_timestamp();
    if (id == 0) created_at = updated_at;
    return store::save(*this);
}

bool Installation::remove(std::int64_t id) { return store::remove<Installation>(id); }

// Checks the code against STATUSES before touching status. An unknown code throws invalid_argument
// and leaves the record unchanged, while a known code is saved immediately.
bool Installation::set_status(std::string_view code) {
    bool known = false;
    for (const auto& s : STATUSES) known = known || code == s.code;
    if (!known) throw std::invalid_argument("Unknown installation status '" + std::string(code) + "'");
    status = std::string(code);
    return save();
}

// Rows come ordered by group order_index, then step order_index, then id. For example, a step with
// order 5 in group 0 comes before a step with order 0 in group 1.
std::vector<InstallStepDetail> Installation::get_steps() const {
    // One read for the whole list: the runner and the listing walk all of it.
    SQLite::Statement q(store::db(), R"sql(
        SELECT s."id", s."order_index", s."command_id", s."ruxacomponent_id",
               c."name", c."value", p."name", p."group_id", g."name", g."order_index"
        FROM "main_installstep" s
        JOIN "main_command" c ON c."id" = s."command_id"
        JOIN "main_ruxacomponent" p ON p."id" = s."ruxacomponent_id"
        JOIN "main_ruxacomponentgroup" g ON g."id" = p."group_id"
        WHERE s."operatingsystem_id" = ? AND s."ruxaversion_id" = ?
        ORDER BY g."order_index", s."order_index", s."id")sql");
    // The inner joins drop any step whose command, component or group row is missing, so such
    // steps never reach the runner.
    q.bind(1, operatingsystem_id);
    q.bind(2, ruxaversion_id);
    std::vector<InstallStepDetail> out;
    while (q.executeStep()) {
        InstallStepDetail d;
        d.step.id = q.getColumn(0).getInt64();
        d.step.order_index = q.getColumn(1).getInt64();
        d.step.command_id = q.getColumn(2).getInt64();
        d.step.ruxacomponent_id = q.getColumn(3).getInt64();
        // The pair is not selected from the row. It is copied from this installation, which the
        // WHERE clause guarantees matches.
        d.step.ruxaversion_id = ruxaversion_id;
        d.step.operatingsystem_id = operatingsystem_id;
        // Filled positionally, so Command, RuxaComponent and RuxaComponentGroup must keep id
        // first, then name, then value, group_id or order_index.
        d.command = {d.step.command_id, q.getColumn(4).getString(), q.getColumn(5).getString()};
        d.component = {d.step.ruxacomponent_id, q.getColumn(6).getString(), q.getColumn(7).getInt64()};
        d.group = {d.component.group_id, q.getColumn(8).getString(), q.getColumn(9).getInt64()};
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace backend::main
