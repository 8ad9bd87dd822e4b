/*
 * Loads an installer catalogue from a JSON document into the store in one transaction, refusing
 * when any catalogue table already holds rows. Sections are read in a fixed order: operating
 * systems, versions, component groups, components, commands, then pairs. Later sections refer to
 * earlier ones by name, so each saved record's id is kept in a name map for those lookups. The
 * small readers in the anonymous namespace turn every shape error into a CatalogueError whose
 * message begins with where it happened. Any throw before commit leaves the transaction
 * uncommitted.
 */
#include "backend/main/catalogue.h"

#include <SQLiteCpp/Statement.h>

#include <fstream>
#include <map>
#include <sstream>

#include "backend/main/models.h"
#include "framework/rest/json.h"
#include "framework/store/db.h"

namespace backend::main {
namespace {

using framework::rest::Json;

// Throws unless `object` is an object holding `key`. The message names the place, for example
// commands: missing "value".
const Json& member(const Json& object, const char* key, const std::string& where) {
    if (!object.is_object() || !object.contains(key))
        throw CatalogueError(where + ": missing \"" + key + "\"");
    return object.at(key);
}

std::string text(const Json& object, const char* key, const std::string& where) {
    const Json& v = member(object, key, where);
    if (!v.is_string()) throw CatalogueError(where + ": \"" + key + "\" must be a text");
    return v.get<std::string>();
}

// An optional non-negative integer: when absent it gives `fallback`, and when present it must be
// an integer of at least 0, so -1 or 2.5 throws.
std::int64_t number(const Json& object, const char* key, const std::string& where,
                    std::int64_t fallback) {
    if (!object.is_object() || !object.contains(key)) return fallback;
    const Json& v = object.at(key);
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0)
        throw CatalogueError(where + ": \"" + key + "\" must be a non-negative integer");
    return v.get<std::int64_t>();
}

const Json& list(const Json& object, const char* key, const std::string& where) {
    // A missing list reads as this shared empty array, so a loop over an omitted section runs zero
    // times.
    static const Json empty = Json::array();
    if (!object.is_object() || !object.contains(key)) return empty;
    const Json& v = object.at(key);
    if (!v.is_array()) throw CatalogueError(where + ": \"" + key + "\" must be a list");
    return v;
}

// Resolves a name saved earlier in this load. An unknown name throws, for example unknown
// component "x".
std::int64_t lookup(const std::map<std::string, std::int64_t>& ids, const std::string& name,
                    const std::string& kind, const std::string& where) {
    auto it = ids.find(name);
    if (it == ids.end()) throw CatalogueError(where + ": unknown " + kind + " \"" + name + "\"");
    return it->second;
}

// [["name", "value"], ...] or {"name": "value", ...}
template <class T>
std::size_t store_values(const Json& pair, const char* key, const std::string& where,
                         std::int64_t os, std::int64_t rv) {
    // Returns how many records were saved. A pair without `key` stores none.
    std::size_t n = 0;
    if (!pair.contains(key)) return 0;
    const Json& values = pair.at(key);
    // Each entry becomes one record tied to the pair's operating system and version. A value that
    // is not text throws before that entry is saved.
    auto add = [&](const std::string& name, const Json& value) {
        if (!value.is_string())
            throw CatalogueError(where + ": the value of \"" + name + "\" must be a text");
        T record;
        record.operatingsystem_id = os;
        record.ruxaversion_id = rv;
        record.name = name;
        record.value = value.get<std::string>();
        record.save();
        ++n;
    };
    // Two shapes are accepted: {"PATH": "/opt"} and [["PATH", "/opt"]] each store one record named
    // PATH with the value /opt. A list entry of another length, or one whose name is not text,
    // throws.
    if (values.is_object()) {
        for (const auto& [name, value] : values.items()) add(name, value);
    } else if (values.is_array()) {
        for (const auto& item : values) {
            if (!item.is_array() || item.size() != 2 || !item[0].is_string())
                throw CatalogueError(where + ": \"" + key + "\" entries are [name, value]");
            add(item[0].get<std::string>(), item[1]);
        }
    } else {
        throw CatalogueError(where + ": \"" + key + "\" must be an object or a list");
    }
    return n;
}

}  // namespace

bool catalogue_is_empty() {
    // Checks the nine catalogue tables one by one and stops at the first one that has a row. The
    // table names come only from this fixed list.
    for (const char* table : {"main_operatingsystem", "main_ruxaversion", "main_ruxacomponentgroup",
                              "main_ruxacomponent", "main_command", "main_installstep",
                              "main_validatestep", "main_environmentvariable", "main_prereqmd5"}) {
        SQLite::Statement q(framework::store::db(),
                            std::string("SELECT EXISTS (SELECT 1 FROM \"") + table + "\")");
        q.executeStep();
        if (q.getColumn(0).getInt() != 0) return false;
    }
    return true;
}

CatalogueCounts load_catalogue_text(const std::string& content) {
    Json doc;
    try {
        doc = Json::parse(content);
    } catch (const Json::exception& e) {
        throw CatalogueError(std::string("the file is not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) throw CatalogueError("the file must hold a JSON object");

    // The emptiness check runs inside the same transaction that holds every write below.
    framework::store::Transaction tx;
    if (!catalogue_is_empty())
        throw CatalogueError("the catalogue is not empty; nothing was loaded");

    CatalogueCounts counts;
    std::map<std::string, std::int64_t> systems, versions, groups, components, commands;

    for (const auto& item : list(doc, "operating_systems", "catalogue")) {
        // An operating system may be a bare name or an object with "name". For a repeated name,
        // the map points at the record saved last.
        OperatingSystem os{0, item.is_string() ? item.get<std::string>()
                                               : text(item, "name", "operating_systems")};
        os.save();
        systems[os.name] = os.id;
        ++counts.operating_systems;
    }
    for (const auto& item : list(doc, "versions", "catalogue")) {
        RuxaVersion v{0, text(item, "name", "versions")};
        v.save();
        const std::string where = "version " + v.name;
        // A version's systems must already be in `systems`. With only "a" loaded, a version v1
        // listing ["a", "b"] throws version v1: unknown operating system "b".
        for (const auto& os : list(item, "operating_systems", where)) {
            if (!os.is_string()) throw CatalogueError(where + ": operating systems are names");
            v.add_operating_system(lookup(systems, os.get<std::string>(), "operating system", where));
        }
        versions[v.name] = v.id;
        ++counts.versions;
    }
    for (const auto& item : list(doc, "component_groups", "catalogue")) {
        // Component groups and components are stored and mapped but not counted in
        // CatalogueCounts. order_index defaults to 1 when left out.
        RuxaComponentGroup g{0, text(item, "name", "component_groups"),
                             number(item, "order_index", "component_groups", 1)};
        g.save();
        groups[g.name] = g.id;
    }
    for (const auto& item : list(doc, "components", "catalogue")) {
        const std::string name = text(item, "name", "components");
        RuxaComponent c{0, name,
                        lookup(groups, text(item, "group", "component " + name), "group",
                               "component " + name)};
        c.save();
        components[c.name] = c.id;
    }
    for (const auto& item : list(doc, "commands", "catalogue")) {
        Command c{0, text(item, "name", "commands"), text(item, "value", "commands")};
        // Commands are the only section that refuses a repeated name.
        if (commands.contains(c.name))
            throw CatalogueError("commands: the name \"" + c.name + "\" is used twice");
        c.save();
        commands[c.name] = c.id;
        ++counts.commands;
    }
    // Each pair joins one operating system and one version by name, and all of its steps and
    // values are stored with those two ids.
    for (const auto& pair : list(doc, "pairs", "catalogue")) {
        const std::string os_name = text(pair, "operatingsystem", "pairs");
        const std::string rv_name = text(pair, "ruxaversion", "pairs");
        const std::string where = "pair " + os_name + " " + rv_name;
        const auto os = lookup(systems, os_name, "operating system", where);
        const auto rv = lookup(versions, rv_name, "version", where);
        for (const auto& item : list(pair, "install_steps", where)) {
            InstallStep step;
            step.operatingsystem_id = os;
            step.ruxaversion_id = rv;
            step.ruxacomponent_id =
                lookup(components, text(item, "component", where), "component", where);
            step.command_id = lookup(commands, text(item, "command", where), "command", where);
            step.order_index = number(item, "order_index", where, 1);
            step.save();
            ++counts.install_steps;
        }
        for (const auto& item : list(pair, "validate_steps", where)) {
            ValidateStep step;
            step.operatingsystem_id = os;
            step.ruxaversion_id = rv;
            step.label = text(item, "label", where);
            step.command_id = lookup(commands, text(item, "command", where), "command", where);
            step.order_index = number(item, "order_index", where, 1);
            step.save();
            ++counts.validate_steps;
        }
        counts.environment_variables +=
            store_values<EnvironmentVariable>(pair, "environment_variables", where, os, rv);
        counts.prereq_md5s += store_values<PrereqMd5>(pair, "prereq_md5s", where, os, rv);
    }
    // This line is reached only when every section passed; any throw above leaves before commit.
    tx.commit();
    return counts;
}

CatalogueCounts load_catalogue_file(const std::string& path) {
    // The file is read whole in binary mode and handed to load_catalogue_text unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CatalogueError("cannot open " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return load_catalogue_text(content.str());
}

}  // namespace backend::main
