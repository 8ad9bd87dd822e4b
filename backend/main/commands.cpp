/*
 * Registers the command-line command that loads a catalogue file, defaulting to the demo catalogue
 * under the settings' ROOT_DIR. With --if-empty, a non-empty catalogue counts as a quiet success.
 * Without it, the loader's own refusal surfaces as a command error.
 */
#include "backend/main/commands.h"

#include <iostream>

#include "backend/main/catalogue.h"
#include "backend/settings/base.h"

namespace backend::main {

std::vector<framework::cli::Command> commands() {
    namespace cli = framework::cli;
    return {
        {"load_catalogue",
         "Loads a catalogue file into an empty installer catalogue (default: the shipped demo).",
         [](cli::ArgParser& p) {
             // When the file is left out, the handler falls back to the demo path.
             p.add(cli::Positional{"file", "catalogue file (JSON)", false});
             p.add(cli::Option{.names = {"--if-empty"},
                               .help = "load only into an empty catalogue; otherwise do nothing"});
         },
         [](const cli::Invocation& inv) {
             const auto& pos = inv.args.positionals();
             const std::string file =
                 pos.empty() ? settings::current().ROOT_DIR + "/catalogue/demo.json" : pos[0];
             try {
                 // The option is looked up as if_empty. This check is separate from the loader's
                 // own check, which still runs inside the loader's transaction.
                 if (inv.args.given("if_empty") && !catalogue_is_empty()) {
                     if (inv.verbosity >= 1)
                         std::cout << "The catalogue is not empty; nothing was loaded.\n";
                     return 0;
                 }
                 const auto n = load_catalogue_file(file);
                 if (inv.verbosity >= 1)
                     std::cout << "Loaded " << file << ": " << n.operating_systems
                               << " operating systems, " << n.versions << " versions, "
                               << n.commands << " commands, " << n.install_steps
                               << " install steps, " << n.validate_steps << " validate steps, "
                               << n.environment_variables << " configuration values, "
                               << n.prereq_md5s << " digests.\n";
             } catch (const CatalogueError& e) {
                 // Loader errors are rethrown with the file path in front, for example
                 // /srv/c.json: commands: missing "value".
                 throw cli::CommandError(file + ": " + e.what());
             }
             return 0;
         }},
    };
}

}  // namespace backend::main
