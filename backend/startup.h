// What both run modes do before anything else.
#pragma once

#include <string>
#include <vector>

namespace backend {

// "prog.exe" -> "prog"; "prog-script.py" -> "prog"; only at the very end, once.
std::string normalise_program_name(const std::string& name);

// True when an argument is exactly "--paste": the server runner takes over.
bool is_server_mode(const std::vector<std::string>& args);

// Reads the settings, sets TZ=UTC, configures the service log, points the
// store at its file and registers the apps. Throws SettingsError.
void start(const std::string& exe_path);

// The two runners. Both return the process exit status.
int run_server(const std::string& prog, const std::vector<std::string>& args);
int run_command_line(const std::string& prog, const std::vector<std::string>& args);

}  // namespace backend
