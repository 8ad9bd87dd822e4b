// The program's entry: chooses server mode or command mode.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "backend/settings/base.h"
#include "backend/startup.h"

int main(int argc, char** argv) {
    const std::string prog = backend::normalise_program_name(argc > 0 ? argv[0] : "manage");
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        backend::start("/proc/self/exe");
    } catch (const backend::settings::SettingsError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    if (backend::is_server_mode(args)) {
        const int status = backend::run_server(prog, args);
        // An installation run may still be going on in its detached thread:
        // end the process without destroying what that thread still uses.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return backend::run_command_line(prog, args);
}
