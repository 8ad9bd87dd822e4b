// Server mode: the deployment file names the application factory and the
// server's defaults; --host, --port and --threads override them.
#include <ini.h>

#include <iostream>
#include <map>

#include "backend/application.h"
#include "backend/main/models.h"
#include "backend/settings/base.h"
#include "backend/startup.h"
#include "framework/cli/args.h"
#include "framework/http/server.h"
#include "framework/log.h"

namespace backend {
namespace {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// Later duplicates of a section and name overwrite earlier ones. Returning nonzero tells inih the
// entry was accepted and parsing goes on.
int on_entry(void* user, const char* section, const char* name, const char* value) {
    (*static_cast<Sections*>(user))[section][name] = value;
    return 1;
}

// The whole text must be consumed, so "80x" is refused. Errors from std::stoi, whether not numeric
// or out of range, end in the same UsageError.
int to_int(const std::string& text, const std::string& what) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used == text.size()) return v;
    } catch (...) {
    }
    throw framework::cli::UsageError(what + " must be an integer, not '" + text + "'");
}

}  // namespace

int run_server(const std::string& prog, const std::vector<std::string>& args) {
    using namespace framework::cli;
    ArgParser parser(prog, "Serves the application named by a deployment file.");
    parser.add(Option{.names = {"--paste"}, .arity = Arity::one,
                      .help = "deployment configuration file", .metavar = "FILE"});
    parser.add(Option{.names = {"--host"}, .arity = Arity::one,
                      .help = "listening address (overrides the file)"});
    parser.add(Option{.names = {"--port"}, .arity = Arity::one,
                      .help = "listening port (overrides the file)"});
    parser.add(Option{.names = {"--threads"}, .arity = Arity::one,
                      .help = "worker threads (overrides the file)"});
    Parsed parsed;
    try {
        parsed = parser.parse(args);
        // Help prints and exits 0. Every usage error exits 2 after the usage line.
        if (parsed.given("help")) {
            std::cout << parser.help();
            return 0;
        }
        if (!parsed.value("paste")) throw UsageError("argument --paste: expected one argument");
    } catch (const UsageError& e) {
        std::cerr << parser.usage() << prog << ": error: " << e.what() << "\n";
        return 2;
    }

    const std::string file = *parsed.value("paste");
    Sections ini;
    // inih returns 0 on success, a positive line number for the first syntax error, and a negative
    // code when the file cannot be read or parsed for other reasons; only the positive case names
    // a line.
    const int rc = ini_parse(file.c_str(), on_entry, &ini);
    if (rc != 0) {
        std::cerr << prog << ": error: cannot read the deployment file " << file
                  << (rc > 0 ? " (syntax error on line " + std::to_string(rc) + ")" : "") << "\n";
        return 1;
    }
    // operator[] creates missing sections and entries, so a file without the key reads as an empty
    // string and fails the check below.
    const std::string factory = ini["application"]["factory"];
    if (factory != "make_application") {
        std::cerr << prog << ": error: " << file
                  << ": [application] factory must name make_application, not '" << factory
                  << "'\n";
        return 1;
    }

    framework::http::ServerOptions options;
    try {
        auto& server = ini["server"];
        // Precedence runs from the command-line option, to the file's [server] entry, to a
        // default. The thread default here is 8, where the serve command's is 4.
        options.host = parsed.value("host").value_or(server.contains("host") ? server["host"] : "127.0.0.1");
        options.port = to_int(parsed.value("port").value_or(server.contains("port") ? server["port"] : "8000"), "port");
        options.threads = to_int(parsed.value("threads").value_or(server.contains("threads") ? server["threads"] : "8"), "threads");
        if (options.threads < 1) throw UsageError("threads must be at least 1");
        // Port 0 is accepted; only negative values and values above 65535 are refused.
        if (options.port < 0 || options.port > 65535) throw UsageError("port must be 0 to 65535");
    } catch (const UsageError& e) {
        std::cerr << parser.usage() << prog << ": error: " << e.what() << "\n";
        return 2;
    }
    const auto& s = settings::current();
    options.limits.max_json_body = s.MAX_JSON_BODY;
    options.limits.upload_dir = s.FILE_UPLOAD_TEMP_DIR;

    // The application gets the file path as __file__, along with the whole [application] section,
    // factory included.
    Options global_conf{{"__file__", file}};
    auto app = make_application(global_conf, ini["application"]);
    main::recover_interrupted_run();
    return framework::http::serve_until_signal(*app, options);
}

}  // namespace backend
