// Starting the installation and running its validation commands.
#include "backend/main/models.h"
#include "backend/main/serializers.h"
#include "backend/main/views.h"
#include "framework/rest/validation.h"
#include "framework/store/db.h"
#include "framework/util/text.h"

namespace backend::main::views {
namespace {

using framework::rest::Json;
using framework::rest::json_response;
namespace s = serializers;

// Answers 400 with {"error": message}.
Response refuse(const std::string& message) { return json_response(400, Json{{"error", message}}); }

// Lower-cases the given name and compares it exactly with each entry of s::NAMESPACES, so a
// namespace sent in any letter case matches an entry written in lower case.
bool is_namespace(const std::string& name) {
    const std::string lower = framework::util::ascii_lower(name);
    for (const char* ns : s::NAMESPACES)
        if (lower == ns) return true;
    return false;
}

Json validate_steps_list(const Installation& installation) {
    Json out = Json::array();
    for (const auto& step :
         ValidateStep::for_pair(installation.operatingsystem_id, installation.ruxaversion_id)) {
        const auto command = Command::get(step.command_id);
        // A step whose command is gone is serialized with a default Command.
        out.push_back(s::ValidateStepSerializer(step, command.value_or(Command{})));
    }
    return out;
}

}  // namespace

Response installation_start(Request& request) {
    const Installation& installation = installation_of(request);
    // A missing body reads as an empty object: a fresh start with no extra variables; "retry"
    // counts only as the boolean true.
    const Json body = framework::rest::read_json(request).value_or(Json::object());
    if (!body.is_object()) throw std::runtime_error("the start request's body is not an object");
    const bool retry = body.contains("retry") && body["retry"].is_boolean() && body["retry"].get<bool>();

    // The variables reach the service's environment and every later command:
    // only configuration namespaces and names an environment can hold.
    Variables extra;
    if (body.contains("envars")) {
        const Json& envars = body["envars"];
        if (!envars.is_object()) throw std::runtime_error("envars is not an object");
        Json errors = Json::array();
        for (const auto& [ns, values] : envars.items()) {
            if (!values.is_object())
                throw std::runtime_error("the envars namespace '" + ns + "' is not an object");
            if (!is_namespace(ns)) {
                errors.push_back("\"" + ns + "\" is not a configuration namespace.");
                continue;
            }
            for (const auto& [name, value] : values.items()) {
                // The namespace, in the case the client sent, and the name are joined with an
                // underscore: "ns" and "host" give "ns_host".
                const std::string variable = ns + "_" + name;
                if (!framework::process::valid_name(variable)) {
                    errors.push_back("\"" + variable + "\" is not a valid variable name.");
                    continue;
                }
                // Different pairs can join to one variable, such as "a" with "b_c" and "a_b" with
                // "c"; the later value replaces the earlier in place.
                auto it = std::find_if(extra.begin(), extra.end(),
                                       [&](const auto& v) { return v.first == variable; });
                if (it != extra.end())
                    it->second = s::text_form(value);
                else
                    extra.emplace_back(variable, s::text_form(value));
            }
        }
        // Every bad namespace and name is collected before answering, so one response lists them
        // all and nothing is started.
        if (!errors.empty()) return framework::rest::validation_error(Json{{"envars", errors}});
    }

    // A retry is allowed only from E.
    if (retry && installation.status != Installation::ERROR)
        return refuse("Won't retry. Installation is not in an error status.");
    // One run at a time: a second one would interleave its saves with the first's.
    if ((!retry && installation.status == Installation::RUNNING) ||
        !try_start_installation(installation.id, retry, extra))
        return refuse("Won't start. Installation is already running.");
    // Re-read from the store, so the answer shows the record as saved now, which the new thread
    // may already have changed.
    const auto current = Installation::first();
    if (!current) throw std::runtime_error("the installation is gone");
    return json_response(200, s::InstallationSerializer(*current));
}

Response validate_steps_reset(Request& request) {
    const Installation& installation = installation_of(request);
    // Puts every validation step of the pair back into the not-run state: return_code -1 and empty
    // output.
    SQLite::Statement reset(framework::store::db(),
                            "UPDATE \"main_validatestep\" SET \"return_code\" = -1, \"output\" = '' "
                            "WHERE \"operatingsystem_id\" = ? AND \"ruxaversion_id\" = ?");
    reset.bind(1, installation.operatingsystem_id);
    reset.bind(2, installation.ruxaversion_id);
    reset.exec();
    return json_response(200, validate_steps_list(installation));
}

Response validate_steps_run(Request& request) {
    const Installation& installation = installation_of(request);
    // The pair's variables are written into the environment before the first step, so each command
    // sees them; no extra variables are passed here.
    installation.source_environment_variables();
    for (auto& step :
         ValidateStep::for_pair(installation.operatingsystem_id, installation.ruxaversion_id)) {
        // Steps run by order_index and each is saved whatever its exit status, so a failing step
        // does not stop the later ones.
        const RunResult result = step.run();
        step.return_code = result.exit_status;
        step.output = result.output;
        step.save();
    }
    return json_response(200, validate_steps_list(installation));
}

}  // namespace backend::main::views
