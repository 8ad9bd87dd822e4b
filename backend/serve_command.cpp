// The command line's development server: the same application, one command.
#include "backend/serve_command.h"

#include "backend/application.h"
#include "backend/main/models.h"
#include "backend/settings/base.h"
#include "framework/http/server.h"

namespace backend {

// The returned command holds its name, its help text, a setup that declares the arguments, and the
// action that runs.
framework::cli::Command serve_command() {
    namespace cli = framework::cli;
    return {
        "serve",
        "Serves the application for development (default 127.0.0.1:8000).",
        [](cli::ArgParser& p) {
            p.add(cli::Positional{"addrport", "[HOST:]PORT to listen on", false});
            p.add(cli::Option{.names = {"--threads"}, .arity = cli::Arity::one, .help = "worker threads",
                              .metavar = "N", .default_value = "4"});
        },
        [](const cli::Invocation& inv) {
            framework::http::ServerOptions options;
            const auto& pos = inv.args.positionals();
            if (!pos.empty()) {
                const std::string& a = pos[0];
                // Splitting at the last colon handles "[::1]:8000": the host becomes "[::1]" and
                // then "::1" once the brackets are stripped. An argument with no colon is taken
                // whole as the port.
                const auto colon = a.rfind(':');
                std::string port = a;
                if (colon != std::string::npos) {
                    options.host = a.substr(0, colon);
                    port = a.substr(colon + 1);
                    if (options.host.size() > 2 && options.host.front() == '[')
                        options.host = options.host.substr(1, options.host.size() - 2);
                }
                // Digits only and at most five characters are checked before std::stoi, so the
                // call cannot fail. "65536" is still refused by the range test.
                if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
                    port.size() > 5 || std::stoi(port) > 65535)
                    throw cli::CommandError("\"" + a + "\" is not a valid port number or address:port pair.");
                options.port = std::stoi(port);
            }
            try {
                // The parser already defaults to "4"; value_or repeats that value.
                options.threads = std::stoi(inv.args.value("threads").value_or("4"));
            } catch (...) {
                throw cli::UsageError("argument --threads: must be an integer");
            }
            if (options.threads < 1) throw cli::UsageError("argument --threads: must be at least 1");
            const auto& s = settings::current();
            options.limits.max_json_body = s.MAX_JSON_BODY;
            options.limits.upload_dir = s.FILE_UPLOAD_TEMP_DIR;
            // The application is built before the interrupted run is recovered. serve_until_signal
            // then blocks, and its result becomes the command's result.
            auto app = make_application();
            main::recover_interrupted_run();
            return framework::http::serve_until_signal(*app, options);
        },
    };
}

}  // namespace backend
