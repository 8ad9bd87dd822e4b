// The installation record, its steps and its variables.
#include <any>

#include "backend/main/models.h"
#include "backend/main/serializers.h"
#include "backend/main/views.h"
#include "framework/rest/validation.h"

namespace backend::main::views {
namespace {

using framework::rest::Fields;
using framework::rest::Json;
using framework::rest::json_response;
namespace s = serializers;

// The context key under which require_installation stores the record and from which
// installation_of reads it back.
constexpr const char* kInstallation = "installation";

// A reference given as an id: it must name a stored record.
template <class T>
std::optional<std::int64_t> reference(Fields& fields, const Json& data, const std::string& key,
                                      bool required) {
    // An absent key fails only when required, so a PATCH can leave a reference untouched.
    if (!data.contains(key)) {
        if (required) fields.fail(key, framework::rest::messages::required);
        return std::nullopt;
    }
    const Json& value = data.at(key);
    // An explicit null is refused even when the key is optional.
    if (value.is_null()) {
        fields.fail(key, framework::rest::messages::null);
        return std::nullopt;
    }
    const auto id = framework::rest::as_integer(value);
    // Booleans and floats are refused even if as_integer yields a value for them, so true or 1.0
    // never becomes id 1.
    if (!id || value.is_boolean() || value.is_number_float()) {
        fields.fail(key, "Incorrect type. Expected pk value, received " +
                             framework::rest::type_name(value) + ".");
        return std::nullopt;
    }
    // One lookup per key proves the row exists. The fetched record is discarded and only its id is
    // returned.
    if (!T::get(*id)) {
        fields.fail(key, "Invalid pk \"" + std::to_string(*id) + "\" - object does not exist.");
        return std::nullopt;
    }
    return id;
}

// Applies the writable keys of a body to a record; nullopt when all passed.
std::optional<Response> apply_body(const Json& data, Installation& record, bool creating) {
    // A body that is not an object fails at once with a general error, before any field is
    // checked.
    if (const auto refused = framework::rest::not_an_object(data))
        return framework::rest::general_error(*refused);
    Fields fields(data);
    const auto os = reference<OperatingSystem>(fields, data, "operatingsystem", creating);
    const auto rv = reference<RuxaVersion>(fields, data, "ruxaversion", creating);
    std::optional<Json> log;
    // Any non-null JSON value is accepted and later stored as its dumped text, which satisfies the
    // column's json_valid check.
    if (data.contains("log")) {
        if (data.at("log").is_null())
            fields.fail("log", framework::rest::messages::null);
        else
            log = data.at("log");
    }
    const auto has_prereqs = fields.boolean("has_prereqs", false);
    // Every field is checked before any is written, so a failing body leaves the record unchanged
    // and all field errors are reported together.
    if (!fields.ok()) return framework::rest::validation_error(fields.errors());
    if (os) record.operatingsystem_id = *os;
    if (rv) record.ruxaversion_id = *rv;
    if (log) record.log = framework::rest::dump(*log);
    if (has_prereqs) record.has_prereqs = *has_prereqs;
    return std::nullopt;
}

}  // namespace

// any_cast throws when no Installation is stored under the key. Routes using this must first pass
// through require_installation on the same request.
Installation& installation_of(Request& request) {
    return std::any_cast<Installation&>(request.context.at(kInstallation));
}

// Guard for routes that need the installation. It stores a copy of the first record in the context
// and lets the request continue, or answers 422 with a plain message labelled text/html when none
// exists.
std::optional<Response> require_installation(Request& request) {
    auto installation = Installation::first();
    if (!installation) return Response::text(422, "ERROR: No installation found", "text/html");
    request.context[kInstallation] = std::move(*installation);
    return std::nullopt;
}

// Answers 200 either way: with the serialized record, or with an empty form when no installation
// exists.
Response installation_get(Request&) {
    const auto installation = Installation::first();
    return json_response(200, installation ? s::InstallationSerializer(*installation)
                                           : s::InstallationEmptyForm());
}

Response installation_create(Request& request) {
    // One installation at most: refused before the body is looked at.
    if (Installation::first()) return Response::empty(400);
    Installation record;
    // creating=true makes both references required. A missing or unreadable body becomes an empty
    // object and therefore fails on them.
    if (auto refused = apply_body(framework::rest::read_json(request).value_or(Json::object()),
                                  record, true))
        return std::move(*refused);
    // save stamps key, created_at and updated_at before writing, so the response shows the stored
    // timestamps.
    record.save();
    return json_response(201, s::InstallationSerializer(record));
}

Response installation_update(Request& request) {
    // Without an installation a PATCH creates one from the keys it has; the
    // store refuses it when the pair is incomplete.
    Installation record = Installation::first().value_or(Installation{});
    // creating=false applies only the keys the body contains. The loaded record keeps its other
    // fields.
    if (auto refused = apply_body(framework::rest::read_json(request).value_or(Json::object()),
                                  record, false))
        return std::move(*refused);
    // A false save is raised as an exception rather than answered as a client error.
    if (!record.save()) throw std::runtime_error("the installation was deleted meanwhile");
    return json_response(200, s::InstallationSerializer(record));
}

Response installation_delete(Request&) {
    const auto installation = Installation::first();
    // With no installation this throws instead of answering a status code.
    if (!installation) throw std::runtime_error("there is no installation to delete");
    Installation::remove(installation->id);
    return Response::empty(204);
}

Response installation_steps(Request& request) {
    const Installation& installation = installation_of(request);
    // The environment is sourced before the loop, so expansion runs after this installation's
    // variables have been set.
    const auto steps = installation.get_steps();
    installation.source_environment_variables();
    Json out = Json::array();
    for (const auto& d : steps) {
        Json command = s::CommandSerializer(d.command);
        // Command text containing "pass" is sent raw and unexpanded. Every other command's value
        // is replaced by expand's result.
        if (d.command.value.find("pass") == std::string::npos)
            command["value"] = framework::process::expand(d.command.value);
        out.push_back({{"id", d.step.id},
                       {"command", std::move(command)},
                       {"component", s::RuxaComponentSerializer(d.component, d.group)}});
    }
    return json_response(200, out);
}

Response installation_envars(Request& request) {
    const Installation& installation = installation_of(request);
    Json out = Json::array();
    // Lists static values first, then dynamic ones, each as a [name, value] pair. Names containing
    // pass or user get an empty value. The four dynamic names contain neither, so their values are
    // always shown.
    for (const auto& list : {installation.get_environment_variables(),
                             installation.get_dynamic_environment_variables()})
        for (const auto& [name, value] : list)
            out.push_back(Json::array({name, is_sensitive(name) ? std::string() : value}));
    return json_response(200, out);
}

}  // namespace backend::main::views
