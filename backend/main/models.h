// The installer catalogue and the installation record: plain records with
// their display strings and store operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/process/environment.h"

namespace backend::main {

// Name and value pairs in the order they are written into the environment.
using Variables = std::vector<std::pair<std::string, std::string>>;
using RunResult = framework::process::Result;

// A configuration value whose name holds "pass" or "user" is never sent out.
bool is_sensitive(std::string_view name);

struct OperatingSystem {
    std::int64_t id = 0;
    std::string name;

    std::string str() const { return name; }
    static std::vector<OperatingSystem> all();
    static std::optional<OperatingSystem> get(std::int64_t id);
    void save();
    static bool remove(std::int64_t id);
};

struct RuxaVersion {
    std::int64_t id = 0;
    std::string name;
    // operating_systems: links in main_ruxaversion_operating_systems

    std::string str() const { return name; }
    static std::vector<RuxaVersion> all();
    static std::optional<RuxaVersion> get(std::int64_t id);
    void save();
    static bool remove(std::int64_t id);

    std::vector<std::int64_t> operating_system_ids() const;  // ascending
    void add_operating_system(std::int64_t operatingsystem_id) const;
    void set_operating_systems(const std::vector<std::int64_t>& ids) const;
};

struct RuxaComponentGroup {
    std::int64_t id = 0;
    std::string name;
    std::int64_t order_index = 1;

    std::string str() const { return name; }
    static std::vector<RuxaComponentGroup> all();
    static std::optional<RuxaComponentGroup> get(std::int64_t id);
    void save();
    static bool remove(std::int64_t id);
};

struct RuxaComponent {
    std::int64_t id = 0;
    std::string name;
    std::int64_t group_id = 0;

    std::string str() const { return name; }
    static std::vector<RuxaComponent> all();
    static std::optional<RuxaComponent> get(std::int64_t id);
    void save();
    static bool remove(std::int64_t id);
};

struct Command {
    std::int64_t id = 0;
    std::string name;
    std::string value;

    std::string str() const { return name + ": " + value; }
    // Runs the text through the shell: exit status and output.
    RunResult run() const;
    static std::vector<Command> all();
    static std::optional<Command> get(std::int64_t id);
    void save();
    static bool remove(std::int64_t id);
};

struct InstallStep {
    std::int64_t id = 0;
    std::int64_t operatingsystem_id = 0;
    std::int64_t ruxaversion_id = 0;
    std::int64_t ruxacomponent_id = 0;
    std::int64_t command_id = 0;
    std::int64_t order_index = 1;

    // "{operatingsystem} {ruxaversion} {ruxacomponent} {command}"
    std::string str() const;
    RunResult run() const;
    static std::vector<InstallStep> all();
    static std::optional<InstallStep> get(std::int64_t id);
    void save();
    static bool remove(std::int64_t id);
};

struct ValidateStep {
    std::int64_t id = 0;
    std::int64_t operatingsystem_id = 0;
    std::int64_t ruxaversion_id = 0;
    std::string label;
    std::int64_t command_id = 0;
    std::int64_t order_index = 1;
    std::int64_t return_code = -1;  // -1: not run since the last reset
    std::string output;

    // "{operatingsystem} {ruxaversion} {label}"
    std::string str() const;
    RunResult run() const;
    static std::vector<ValidateStep> all();
    static std::optional<ValidateStep> get(std::int64_t id);
    // The steps of a pair, by order_index.
    static std::vector<ValidateStep> for_pair(std::int64_t operatingsystem_id,
                                              std::int64_t ruxaversion_id);
    void save();
    static bool remove(std::int64_t id);
};

struct EnvironmentVariable {
    std::int64_t id = 0;
    std::int64_t operatingsystem_id = 0;
    std::int64_t ruxaversion_id = 0;
    std::string name;
    std::string value;

    bool is_sensitive() const { return main::is_sensitive(name); }
    // "{operatingsystem} {ruxaversion} {name} {value}", the value left out
    // when the name is sensitive.
    std::string str() const;
    static std::vector<EnvironmentVariable> all();
    static std::optional<EnvironmentVariable> get(std::int64_t id);
    // The values of a pair, in storage order.
    static std::vector<EnvironmentVariable> for_pair(std::int64_t operatingsystem_id,
                                                     std::int64_t ruxaversion_id);
    void save();
    static bool remove(std::int64_t id);
};

struct PrereqMd5 {
    std::int64_t id = 0;
    std::int64_t operatingsystem_id = 0;
    std::int64_t ruxaversion_id = 0;
    std::string name;
    std::string value;

    std::string str() const;
    static std::vector<PrereqMd5> all();
    static std::optional<PrereqMd5> get(std::int64_t id);
    static std::vector<PrereqMd5> for_pair(std::int64_t operatingsystem_id,
                                           std::int64_t ruxaversion_id);
    void save();
    static bool remove(std::int64_t id);
};

// An install step with what a run and the listings need of it, read in one go.
struct InstallStepDetail {
    InstallStep step;
    Command command;
    RuxaComponent component;
    RuxaComponentGroup group;

    RunResult run() const;  // logs "InstallStep({id}) is running"
};

struct Installation {
    static constexpr const char* PREPARING = "P";
    static constexpr const char* RUNNING = "R";
    static constexpr const char* FINISHED = "F";
    static constexpr const char* ERROR = "E";
    static constexpr const char* KEY = "__key__";

    std::int64_t id = 0;
    std::string created_at;  // stored text form, UTC
    std::string updated_at;
    std::string key = KEY;
    bool has_prereqs = false;
    std::string status = PREPARING;
    std::int64_t operatingsystem_id = 0;
    std::int64_t ruxaversion_id = 0;
    std::string log = "{}";  // JSON text

    // "Installation({created_at}, {operatingsystem}, {ruxaversion})"
    std::string str() const;
    static std::string status_label(std::string_view code);

    // The first installation in ascending id: the one the service drives.
    static std::optional<Installation> first();
    static std::optional<Installation> get(std::int64_t id);

    // Writes every field; sets key to "__key__" and renews updated_at (and
    // created_at on the first save). False when the stored row is gone.
    bool save();
    static bool remove(std::int64_t id);

    // Sets one of the four status codes and saves; any other code is refused
    // (std::invalid_argument) and changes nothing.
    bool set_status(std::string_view code);

    // The install steps of the pair, by group order_index, then the step's own.
    std::vector<InstallStepDetail> get_steps() const;

    // The configuration values of the pair, in storage order.
    Variables get_environment_variables() const;
    // computes, heads, logins (node entries by type) and ruxa_current_version.
    Variables get_dynamic_environment_variables() const;
    // Writes static, dynamic, then extra variables into the command environment.
    void source_environment_variables(const Variables& extra = {}) const;
};

struct StatusChoice {
    const char* code;
    const char* label;
};
inline constexpr StatusChoice STATUSES[] = {
    {"P", "Preparing"}, {"R", "Running"}, {"F", "Finished"}, {"E", "Not finished, has error(s)"}};

}  // namespace backend::main
