// The environment that the service's commands run in. It lives in the
// service's own map, seeded from the process environment at first use, so
// that setting a variable never races with getenv() in other threads. One
// lock serialises setting, expanding and starting a command: no command
// starts with a half-written environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::process {

// A name that an environment can hold: not empty, no "=", no NUL.
bool valid_name(std::string_view name);

// Sets a variable; false (nothing changed) for a name an environment cannot hold.
bool set_variable(const std::string& name, const std::string& value);
std::optional<std::string> get_variable(const std::string& name);

// Replaces $NAME and ${NAME} references with values of the environment;
// unknown names stay as written, inserted values are not scanned again and
// there are no escapes.
std::string expand(std::string_view text);

struct Result {
    int exit_status = 0;  // 0..255, or minus the signal number
    std::string output;   // standard output if not empty, else standard error
};

// Runs `/bin/sh -c command` in the working directory with this environment,
// the service's standard input and no other inherited descriptor; reads both
// output streams to their end. Throws std::runtime_error when the shell
// cannot be started.
Result run_shell(const std::string& command);

}  // namespace framework::process
