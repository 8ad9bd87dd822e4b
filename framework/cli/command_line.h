// The administrative command line: named commands, each with its own options
// plus the standard ones (help and verbosity).
#pragma once

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/cli/args.h"

namespace framework::cli {

// A failure that the command reports to the operator: its message goes to
// standard error and the process ends with status 1.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Invocation {
    const Parsed& args;
    int verbosity = 1;  // 0 silent, 1 normal, 2 verbose, 3 very verbose
};

struct Command {
    std::string name;
    std::string help;
    std::function<void(ArgParser&)> arguments;  // may be empty
    std::function<int(const Invocation&)> handle;
};

class CommandLine {
public:
    void add(Command command);
    const std::vector<Command>& commands() const { return commands_; }

    // `args` are the arguments after the program name. Returns the exit status.
    int run(const std::string& prog, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const;

private:
    std::string overview(const std::string& prog) const;
    ArgParser parser_for(const std::string& prog, const Command& command) const;
    std::vector<Command> commands_;
};

}  // namespace framework::cli
