/*
 * Request handlers for the lookup lists and for the export and import of the configuration. The
 * three list handlers read every record of one kind and serialize each into a JSON array.
 * config_view dispatches on the method, and both of its paths first pass validate_pair. Export
 * then reads the pair's environment variables into a nested namespace-to-variable object. Import
 * flattens the posted namespaces into namespace_name keys, refuses nulls and stores every entry in
 * one transaction. Sensitive values are blanked in both directions.
 */
#include "backend/main/views.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <variant>

#include "backend/main/models.h"
#include "backend/main/serializers.h"
#include "framework/rest/validation.h"
#include "framework/store/db.h"
#include "framework/util/text.h"

namespace backend::main::views {

using framework::rest::Json;
using framework::rest::json_response;
namespace s = serializers;

Response operating_systems_list(Request&) {
    Json out = Json::array();
    for (const auto& os : OperatingSystem::all()) out.push_back(s::OperatingSystemSerializer(os));
    return json_response(200, out);
}

Response ruxa_versions_list(Request&) {
    Json out = Json::array();
    for (const auto& v : RuxaVersion::all()) out.push_back(s::RuxaVersionSerializer(v));
    return json_response(200, out);
}

Response ruxa_components_list(Request&) {
    // Groups are keyed by id, so each component finds its group by a map lookup.
    std::map<std::int64_t, RuxaComponentGroup> groups;
    for (auto& g : RuxaComponentGroup::all()) groups.emplace(g.id, std::move(g));
    Json out = Json::array();
    // at() throws std::out_of_range when a component names a group id that is missing from the
    // group list.
    for (const auto& c : RuxaComponent::all()) out.push_back(s::RuxaComponentSerializer(c, groups.at(c.group_id)));
    return json_response(200, out);
}

}  // namespace backend::main::views

// ---------------------------------------------------------------------------
// Configuration export and import

namespace backend::main::views {
namespace {

using framework::rest::Fields;

// The member order, os then rv, is what the structured bindings in both config handlers rely on.
struct Pair {
    std::int64_t operatingsystem_id;
    std::int64_t ruxaversion_id;
};

// RuxaVersionOperatingSystemSerializer: both ids must be integers, the
// version must exist and must list the operating system.
std::variant<Pair, Response> validate_pair(const Json& data) {
    if (const auto refused = framework::rest::not_an_object(data))
        return framework::rest::general_error(*refused);
    Fields fields(data);
    // Fields gathers the errors of both ids, so one response can report both of them.
    const auto rv = fields.integer("ruxaversion_id");
    const auto os = fields.integer("operatingsystem_id");
    // Only past this check are *rv and *os dereferenced.
    if (!fields.ok()) return framework::rest::validation_error(fields.errors());
    const auto version = RuxaVersion::get(*rv);
    if (!version) return framework::rest::general_error("Invalid ruxaversion_id");
    const auto systems = version->operating_system_ids();
    // Example: a version that lists systems {1, 2} paired with operating system 3 is refused with
    // "Invalid operatingsystem_id".
    if (std::find(systems.begin(), systems.end(), *os) == systems.end())
        return framework::rest::general_error("Invalid operatingsystem_id");
    return Pair{*os, *rv};
}

// The prefix test ignores case: "Cluster_Size" lowers to "cluster_size" and matches "cluster_",
// while "clustersize" has no underscore after the namespace and does not match.
bool starts_with_namespace(const std::string& name) {
    const std::string lower = framework::util::ascii_lower(name);
    for (const char* ns : serializers::NAMESPACES)
        if (lower.starts_with(std::string(ns) + "_")) return true;
    return false;
}

Response config_export(Request& request) {
    Json query = Json::object();
    // Only keys present in the query are copied, so an absent id reaches validate_pair as missing.
    for (const char* key : {"ruxaversion_id", "operatingsystem_id"})
        if (auto v = request.query_value(key)) query[key] = *v;
    auto pair = validate_pair(query);
    if (auto* refused = std::get_if<Response>(&pair)) return std::move(*refused);
    const auto& [os, rv] = std::get<Pair>(pair);

    Json document = Json::object();
    for (const auto& v : EnvironmentVariable::for_pair(os, rv)) {
        if (!starts_with_namespace(v.name)) continue;
        // The name is split at its first underscore: "network_dns_server" gives "network" and
        // "dns_server". The namespace keeps its stored case.
        const auto cut = v.name.find('_');
        const std::string ns = v.name.substr(0, cut), variable = v.name.substr(cut + 1);
        Json value;
        // A sensitive value is exported as an empty string. Only the exact texts "True" and
        // "False" become booleans; everything else, numbers included, is exported as a string.
        if (v.is_sensitive())
            value = "";
        else if (v.value == "True")
            value = true;
        else if (v.value == "False")
            value = false;
        else
            value = v.value;
        document[ns][variable] = std::move(value);
    }
    return json_response(200, document);
}

Response config_import(Request& request) {
    // A body for which read_json yields nothing counts as an empty object, and validate_pair then
    // refuses it for the missing ids.
    const Json data = framework::rest::read_json(request).value_or(Json::object());
    auto pair = validate_pair(data);
    if (auto* refused = std::get_if<Response>(&pair)) return std::move(*refused);
    const auto& [os, rv] = std::get<Pair>(pair);

    // The whole body is checked before anything is stored.
    Json flat = Json::object();
    Json nulls = Json::object();
    // Only the known namespaces are read. Other top-level keys, the two ids among them, are
    // ignored.
    for (const char* ns : serializers::NAMESPACES) {
        auto it = data.find(ns);
        if (it == data.end() || it->is_null()) continue;
        // This throws instead of returning a validation response, so the error leaves the handler.
        if (!it->is_object())
            throw std::runtime_error(std::string("the namespace '") + ns +
                                     "' holds a " + framework::rest::type_name(*it) +
                                     ", not an object");
        for (const auto& [name, value] : it->items()) {
            // The key keeps the case it was posted in: "auth" and "Token" give "auth_Token".
            const std::string key = std::string(ns) + "_" + name;
            // Null is accepted for sensitive keys, because those are stored blank anyway. The test
            // uses the lowercased key.
            if (value.is_null() && !is_sensitive(framework::util::ascii_lower(key)))
                nulls[key] = Json::array({framework::rest::messages::null});
            flat[key] = value;
        }
    }
    // Every null is reported together, and nothing is stored.
    if (!nulls.empty()) return framework::rest::validation_error(nulls);

    // All or nothing: a failure halfway (two stored values with one name)
    // stores none of the entries.
    framework::store::Transaction tx;
    for (const auto& [key, value] : flat.items()) {
        // Stored names are lowercase: "auth_Token" is saved as "auth_token".
        const std::string name = framework::util::ascii_lower(key);
        // When no record exists, a new one is built with id 0 and an empty value.
        EnvironmentVariable record = EnvironmentVariable::find_unique(os, rv, name)
                                         .value_or(EnvironmentVariable{0, os, rv, name, ""});
        record.value = is_sensitive(name) ? "" : serializers::text_form(value);
        record.save();
    }
    tx.commit();
    // The response echoes flat, keyed and valued as posted rather than as stored.
    return json_response(200, flat);
}

}  // namespace

// Any method other than POST gets the export.
Response config_view(Request& request) {
    return request.method == "POST" ? config_import(request) : config_export(request);
}

}  // namespace backend::main::views
