// The environment of the step commands and running them.
#include <SQLiteCpp/Statement.h>

#include <stdexcept>

#include "backend/main/models.h"
#include "framework/log.h"
#include "framework/store/db.h"

namespace backend::main {

// Passes the stored text to run_shell unchanged and returns whatever it reports; nothing is
// expanded or checked here.
RunResult Command::run() const { return framework::process::run_shell(value); }

// Looks the command up by id on each call, so a command deleted after this step was read makes the
// run throw instead of running stale text.
RunResult InstallStep::run() const {
    LOG_DEBUG("InstallStep({}) is running", id);
    const auto command = Command::get(command_id);
    if (!command) throw std::runtime_error("Command matching query does not exist.");
    return command->run();
}

// Runs the command already joined into the detail by get_steps, with no second lookup; the log
// line keeps the InstallStep wording so both paths log alike.
RunResult InstallStepDetail::run() const {
    LOG_DEBUG("InstallStep({}) is running", step.id);
    return command.run();
}

// Same lookup-then-run path as InstallStep::run, throwing when the command row is gone.
RunResult ValidateStep::run() const {
    LOG_DEBUG("ValidateStep({}) is running", id);
    const auto command = Command::get(command_id);
    if (!command) throw std::runtime_error("Command matching query does not exist.");
    return command->run();
}

// Copies the configuration values stored for this installation's operating system and version
// pair, in the order for_pair returns them; empty when the pair has none.
Variables Installation::get_environment_variables() const {
    Variables out;
    for (auto& v : EnvironmentVariable::for_pair(operatingsystem_id, ruxaversion_id))
        out.emplace_back(std::move(v.name), std::move(v.value));
    return out;
}

// Builds one space-separated list per node type code: c, h and l. Rows with any other code are
// skipped. Each entry joins hostname, ip_addr, ip_addr_mgmt, mac, gpu, cpu and ram with '|', and a
// NULL gpu is written as None. For example, with made-up values, "n1|a|b|m|None|16|64".
Variables Installation::get_dynamic_environment_variables() const {
    std::string computes, heads, logins;
    SQLite::Statement q(framework::store::db(),
                        "SELECT \"hostname\", \"ip_addr\", \"ip_addr_mgmt\", \"mac\", \"gpu\", "
                        "\"cpu\", \"ram\", \"type\" FROM \"cluster_node\" ORDER BY \"id\"");
    while (q.executeStep()) {
        std::string entry = q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" +
                            q.getColumn(2).getString() + "|" + q.getColumn(3).getString() + "|" +
                            (q.getColumn(4).isNull() ? std::string("None")
                                                     : std::to_string(q.getColumn(4).getInt64())) +
                            "|" + std::to_string(q.getColumn(5).getInt64()) + "|" +
                            std::to_string(q.getColumn(6).getInt64());
        const std::string type = q.getColumn(7).getString();
        std::string* list = type == "c" ? &computes : type == "h" ? &heads : type == "l" ? &logins : nullptr;
        if (!list) continue;
        if (!list->empty()) *list += ' ';
        *list += entry;
    }
    // The version is read only after the node scan. A missing version throws, so no partial set of
    // variables is ever returned.
    const auto version = RuxaVersion::get(ruxaversion_id);
    if (!version) throw std::runtime_error("RuxaVersion matching query does not exist.");
    return {{"computes", computes}, {"heads", heads}, {"logins", logins},
            {"ruxa_current_version", version->name}};
}

// Applies static values, then dynamic ones, then extra, in that order. A name that set_variable
// rejects is logged and skipped, and the remaining names are still set.
void Installation::source_environment_variables(const Variables& extra) const {
    LOG_DEBUG("Sourcing environment variables for {}", str());
    Variables all = get_environment_variables();
    for (auto& v : get_dynamic_environment_variables()) all.push_back(std::move(v));
    all.insert(all.end(), extra.begin(), extra.end());
    for (const auto& [name, value] : all) {
        if (!framework::process::set_variable(name, value))
            LOG_WARNING("Skipping the variable '{}': an environment cannot hold that name or value",
                        name);
    }
}

}  // namespace backend::main
