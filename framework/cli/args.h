// A small option parser for the administrative command line. It accepts what
// the commands need and common parsers refuse: short options of two letters
// written with one dash ("-rh"), an option with an optional value, and an
// option that takes one or more values.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace framework::cli {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Arity { flag, one, optional, at_least_one };

struct Option {
    std::vector<std::string> names;  // "-rh", "--rhel"
    std::string dest;                // defaults to the long name without dashes
    Arity arity = Arity::flag;
    std::string help;
    std::string metavar;
    std::optional<std::string> default_value;  // for `one`
    std::optional<std::string> const_value;    // for `optional` given without a value
    std::vector<std::string> choices;
};

struct Positional {
    std::string name;
    std::string help;
    bool required = true;
};

class Parsed {
public:
    bool given(const std::string& dest) const { return given_.contains(dest); }
    std::optional<std::string> value(const std::string& dest) const;
    std::vector<std::string> values(const std::string& dest) const;
    const std::vector<std::string>& positionals() const { return positionals_; }

private:
    friend class ArgParser;
    std::set<std::string> given_;
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> positionals_;
};

class ArgParser {
public:
    ArgParser(std::string prog, std::string description);
    void add(Option option);
    void add(Positional positional);
    // Throws UsageError; "-h"/"--help" sets the dest "help".
    Parsed parse(const std::vector<std::string>& args) const;
    std::string usage() const;
    std::string help() const;
    const std::string& prog() const { return prog_; }

private:
    const Option* find(const std::string& name) const;
    std::string prog_;
    std::string description_;
    std::vector<Option> options_;
    std::vector<Positional> positionals_;
};

}  // namespace framework::cli
