/*
 * Dispatches the administrative command line to its registered commands. run picks the command
 * named by the first argument, builds that command's parser through parser_for, parses the
 * remaining arguments and calls the handler with the parsed values and the verbosity. Help answers
 * with status 0, usage errors with 2, and unknown commands and command failures with 1. Output
 * goes to the two streams passed in, so the caller decides where it lands.
 */
#include "framework/cli/command_line.h"

#include <algorithm>
#include <ostream>

namespace framework::cli {

void CommandLine::add(Command command) { commands_.push_back(std::move(command)); }

std::string CommandLine::overview(const std::string& prog) const {
    std::string out = "\nType '" + prog + " help <subcommand>' for help on a specific subcommand.\n";
    out += "\nAvailable subcommands:\n";
    std::vector<std::string> names;
    for (const auto& c : commands_) names.push_back(c.name);
    // Names are listed sorted, whatever order add received them in.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += "    " + n + "\n";
    return out;
}

ArgParser CommandLine::parser_for(const std::string& prog, const Command& command) const {
    ArgParser parser(prog + " " + command.name, command.help);
    if (command.arguments) command.arguments(parser);
    // Verbosity is added after the command's own options, so every command accepts it without
    // declaring it.
    parser.add(Option{.names = {"-v", "--verbosity"},
                      .arity = Arity::one,
                      .help = "Verbosity level; 0=minimal output, 1=normal output, 2=verbose "
                              "output, 3=very verbose output",
                      .default_value = "1",
                      .choices = {"0", "1", "2", "3"}});
    return parser;
}

int CommandLine::run(const std::string& prog, const std::vector<std::string>& args,
                     std::ostream& out, std::ostream& err) const {
    if (args.empty() || args[0] == "-h" || args[0] == "--help" ||
        (args[0] == "help" && args.size() == 1)) {
        out << "Usage: " << prog << " subcommand [options] [args]\n" << overview(prog);
        return 0;
    }
    std::string name = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // "help X" becomes "X --help"; any arguments after X are dropped.
    if (name == "help") {
        name = args[1];
        rest = {"--help"};
    }
    const auto it = std::find_if(commands_.begin(), commands_.end(),
                                 [&](const Command& c) { return c.name == name; });
    if (it == commands_.end()) {
        err << "Unknown command: '" << name << "'\nType '" << prog << " help' for usage.\n";
        return 1;
    }
    const ArgParser parser = parser_for(prog, *it);
    Parsed parsed;
    try {
        parsed = parser.parse(rest);
    } catch (const UsageError& e) {
        err << parser.usage() << parser.prog() << ": error: " << e.what() << "\n";
        return 2;
    }
    if (parsed.given("help")) {
        out << parser.help();
        return 0;
    }
    // The option's choices are 0 to 3 and its default is "1"; value_or also supplies "1" when no
    // value is present.
    Invocation invocation{parsed, std::stoi(parsed.value("verbosity").value_or("1"))};
    try {
        return it->handle(invocation);
    } catch (const UsageError& e) {
        err << parser.usage() << parser.prog() << ": error: " << e.what() << "\n";
        return 2;
    } catch (const CommandError& e) {
        err << "CommandError: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        err << "Error: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace framework::cli
