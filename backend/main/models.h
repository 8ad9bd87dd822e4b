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
    // The value of a pair with exactly this name; a second one with the same
    // name is an error (std::runtime_error), since no caller could tell them apart.
    static std::optional<EnvironmentVariable> find_unique(std::int64_t operatingsystem_id,
                                                          std::int64_t ruxaversion_id,
                                                          const std::string& name);
    void save();
    static bool remove(std::int64_t id);
};

// The prerequisite table: key and label, in order.
struct Prereq {
    const char* key;
    const char* label;
};
inline constexpr Prereq PREREQS[] = {
    {"iso", "Operating System ISO"},
    {"driver_gpu", "GPU Driver"},
    {"pack_pallux", "Pallux Installation Package"},
    {"ohpc_archive", "OpenHPC Installation Package"},
    {"ruxa_release_archive", "Ruxa Installation Package"},
    {"ruxa_dep_archive", "Ruxa Dependence Package"},
    {"open_ruxa_monitor", "OpenRuxa Monitor Package"},
    {"auth_select_files", "Authselect Package"},
};

// Names to values in storage order; a later record of a name replaces the
// earlier one's value in place.
class NameMap {
public:
    void set(const std::string& name, const std::string& value);
    const std::string* find(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// The result of a check: nullopt stands for null (nothing to check against).
using CheckResult = std::vector<std::pair<std::string, std::optional<bool>>>;
struct ConfigCheck {
    std::string name;
    std::optional<bool> md5;
    std::string path;
};
struct Md5Check {
    CheckResult prereqs;
    std::vector<ConfigCheck> configs;
};

// Whether a configuration value's value is the path of a configuration file.
bool is_config_file_path(std::string_view value);

struct PrereqMd5 {
    std::int64_t id = 0;
    std::int64_t operatingsystem_id = 0;
    std::int64_t ruxaversion_id = 0;
    std::string name;
    std::string value;

    std::string str() const;
    // The MD5 of a file as 32 lower-case hex digits, read in 4096-byte
    // pieces; throws when the file cannot be opened or read.
    static std::string get_md5(const std::string& path);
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

    // Prerequisites and configuration files of the pair.
    std::vector<Prereq> get_prereqs() const;
    NameMap _get_envars_name_to_value_map() const;
    NameMap _get_config_files(const std::vector<std::string>& names = {}) const;
    CheckResult check_prereqs() const;
    Md5Check check_md5_sums() const;
    std::vector<ConfigCheck> check_md5_config() const;
    // Copies the default of every configuration file that is missing.
    void check_config_files() const;
    // Copies the defaults of the named configuration files (all for an empty
    // list) over whatever is there.
    void copy_config_files(const std::vector<std::string>& names) const;

    // The run (in a thread of its own, see start_installation).
    void start(const Variables& extra = {});
    void retry(const Variables& extra = {});
    bool _execute_steps(const std::vector<InstallStepDetail>& steps);
    void log_init();
    void log_append(const InstallStepDetail& step, int returncode, const std::string& output);
};

// Where the default copy of a configuration file lies: etc/ under the
// working directory, then the path without its leading slash.
std::string default_config_path(const std::string& path);

// Starts a run in a detached thread and returns at once.
void start_installation(std::int64_t installation_id, bool retry, const Variables& extra = {});
// The same, unless a run of this process is going on (false, nothing started).
bool try_start_installation(std::int64_t installation_id, bool retry, const Variables& extra = {});
// Whether a run started by this process is still going on.
bool run_in_progress();
// A record left at R by a process that ended mid-run is set to E.
void recover_interrupted_run();

struct StatusChoice {
    const char* code;
    const char* label;
};
inline constexpr StatusChoice STATUSES[] = {
    {"P", "Preparing"}, {"R", "Running"}, {"F", "Finished"}, {"E", "Not finished, has error(s)"}};

}  // namespace backend::main
