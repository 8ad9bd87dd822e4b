/*
 * Loads the process settings from the environment and keeps the active copy in a shared pointer
 * guarded by a mutex. load reads the variables through the getenv it is given and checks
 * LOG_LEVEL. It also finds the root directory by walking up from the executable, derives the
 * download directory and CORS origins, and draws a fresh secret key. current hands out a reference
 * to the installed copy. install swaps in a new copy while keeping every earlier one alive.
 */
#include "backend/settings/base.h"

#include <sodium.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "framework/log.h"

namespace backend::settings {
namespace {

// Until install runs, current returns default-constructed settings.
std::shared_ptr<const Settings> g_settings = std::make_shared<Settings>();
std::mutex g_mutex;

}  // namespace

std::string find_root_dir(const std::string& exe) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Errors are reported through ec, not by exceptions. The walk starts at the executable's own
    // directory.
    fs::path start = fs::weakly_canonical(fs::path(exe), ec).parent_path();
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
        // Example: with exe /opt/app/bin/server and both run and manage in /opt/app, the result is
        // "/opt/app".
        if (fs::exists(dir / "run", ec) && fs::exists(dir / "manage", ec)) return dir.string();
        // The parent of a root is the root itself, so without this check the loop would never end.
        if (dir == dir.root_path()) break;
    }
    return start.string();
}

std::string make_secret_key() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // sodium_base64_ENCODED_LEN includes the terminating NUL, so the returned text ends at it.
    char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE);
    // The raw bytes are wiped once they are encoded.
    sodium_memzero(bytes, sizeof bytes);
    return text;
}

Settings load(const Getenv& getenv, const std::string& cwd, const std::string& exe) {
    Settings s;
    s.FRONTEND_HOST = getenv("FRONTEND_HOST");
    s.FRONTEND_PORT = getenv("FRONTEND_PORT");
    // The default database sits in the working directory at start.
    s.SQLITE_PATH = getenv("SQLITE_PATH").value_or(cwd + "/db.sqlite3");
    s.LOG_LEVEL = getenv("LOG_LEVEL").value_or("DEBUG");
    if (!framework::log::parse_level(s.LOG_LEVEL))
        throw SettingsError("ValueError: Unknown level: '" + s.LOG_LEVEL +
                            "' (LOG_LEVEL must be one of CRITICAL, FATAL, ERROR, WARN, WARNING, "
                            "INFO, DEBUG, NOTSET)");

    s.ROOT_DIR = find_root_dir(exe);
    std::filesystem::path parent = std::filesystem::path(s.ROOT_DIR).parent_path();
    // The download directory sits beside ROOT_DIR: a root of /opt/app gives "/opt/downloads/".
    s.DOWNLOAD_DIR = (parent / "downloads").string() + "/";

    // Plain text substitution: an unset value reads "None", which no browser
    // origin matches.
    const std::string host = s.FRONTEND_HOST.value_or("None");
    const std::string port = s.FRONTEND_PORT.value_or("None");
    s.CORS_ALLOWED_ORIGINS = {"http://" + host + ":" + port, "https://" + host + ":" + port};

    s.SECRET_KEY = make_secret_key();
    // When TMPDIR is unset this stays empty.
    s.FILE_UPLOAD_TEMP_DIR = getenv("TMPDIR").value_or("");
    return s;
}

const Settings& current() {
    std::lock_guard lock(g_mutex);
    // The reference stays valid after the lock is released, because install keeps every replaced
    // copy.
    return *g_settings;
}

void install(Settings settings) {
    std::lock_guard lock(g_mutex);
    // Earlier settings stay alive: references handed out by current() must
    // not dangle when a test installs new ones.
    static std::vector<std::shared_ptr<const Settings>> kept;
    kept.push_back(g_settings);
    g_settings = std::make_shared<const Settings>(std::move(settings));
}

}  // namespace backend::settings
