/*
 * Process start-up. It reads the settings from the real environment, forces UTC, sets up logging
 * and the database path, installs the settings and registers the apps, in that order. It also
 * holds helpers that normalise the program name, pick server mode and run the command line.
 */
#include "backend/startup.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <regex>

#include "backend/application.h"
#include "backend/settings/base.h"
#include "framework/log.h"
#include "framework/store/db.h"

extern char** environ;

namespace backend {

std::string normalise_program_name(const std::string& name) {
    // "manage.exe" becomes "manage".
    if (name.ends_with(".exe")) return name.substr(0, name.size() - 4);
    // "manage-script.py" becomes "manage".
    static const std::regex wrapper(R"(-script\.[A-Za-z0-9]+$)");
    std::smatch m;
    if (std::regex_search(name, m, wrapper)) return name.substr(0, static_cast<std::size_t>(m.position(0)));
    return name;
}

bool is_server_mode(const std::vector<std::string>& args) {
    // "--paste" anywhere in the arguments selects server mode, even where it stands as another
    // option's value.
    for (const auto& a : args)
        if (a == "--paste") return true;
    return false;
}

void start(const std::string& exe_path) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    auto s = settings::load(
        [](const std::string& name) -> std::optional<std::string> {
            const char* v = std::getenv(name.c_str());
            if (!v) return std::nullopt;
            return std::string(v);
        },
        cwd, exe_path);

    // The service works in UTC, and every command it starts inherits that.
    ::setenv("TZ", "UTC", 1);
    ::tzset();

    // load has already thrown for any level that parse_level rejects, so the optional holds a
    // value here.
    framework::log::configure("backend", *framework::log::parse_level(s.LOG_LEVEL));
    framework::store::set_database_path(s.SQLITE_PATH);
    // s is moved only after its fields have been read above.
    settings::install(std::move(s));
    register_apps();
}

int run_command_line(const std::string& prog, const std::vector<std::string>& args) {
    return command_line().run(prog, args, std::cout, std::cerr);
}

}  // namespace backend
