// Settings of the service, fixed for the life of the process. Four come from
// the environment at start; the rest are computed or fixed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace backend::settings {

struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Settings {
    std::optional<std::string> FRONTEND_HOST;
    std::optional<std::string> FRONTEND_PORT;
    std::string SQLITE_PATH;
    std::string LOG_LEVEL = "DEBUG";
    std::string ROOT_DIR;      // the directory that holds `run` and `manage`
    std::string DOWNLOAD_DIR;  // ends with a slash
    std::vector<std::string> CORS_ALLOWED_ORIGINS;
    std::string SECRET_KEY;  // fresh per process, never stored
    std::string TIME_ZONE = "UTC";
    std::string LANGUAGE_CODE = "en-us";
    std::string STATIC_URL = "static/";
    std::size_t MAX_JSON_BODY = 64u * 1024u * 1024u;
    std::string FILE_UPLOAD_TEMP_DIR;  // empty: the system's temporary directory
};

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// Reads the settings. `cwd` is the working directory at start and `exe` the
// path of the running program. Throws SettingsError for a bad LOG_LEVEL.
Settings load(const Getenv& getenv, const std::string& cwd, const std::string& exe);

// The directory above `exe` that holds both `run` and `manage`; the
// program's own directory when none does.
std::string find_root_dir(const std::string& exe);

// 32 random bytes from the system's secure source, URL-safe Base64.
std::string make_secret_key();

const Settings& current();
void install(Settings settings);

}  // namespace backend::settings
