/*
 * Parses command-line arguments into named values and renders usage and help text. An ArgParser
 * holds options, each given a dest key when added, and positionals. parse stores defaults first,
 * then walks the arguments once: it stores option values under their dest, records which dests
 * were given, and collects positionals and unknown names. Arity and choice errors are thrown
 * during the walk. Unknown-argument and positional-count errors come after it and are skipped when
 * help was given.
 */
#include "framework/cli/args.h"

#include <algorithm>

namespace framework::cli {
namespace {

// The key for an option's values: an explicit dest, else the first long name without -- and with -
// turned into _, else the first name minus one leading character. --dry-run gives dry_run, and -v
// gives v.
std::string dest_of(const Option& o) {
    if (!o.dest.empty()) return o.dest;
    for (const auto& n : o.names)
        if (n.starts_with("--")) {
            std::string d = n.substr(2);
            std::replace(d.begin(), d.end(), '-', '_');
            return d;
        }
    return o.names.front().substr(1);
}

// A lone - and words like -5 count as values, so negative numbers can be passed.
bool looks_like_option(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

// Placeholder shown in help: the explicit metavar, else the choices in braces, else the dest in
// capitals, so --dry-run shows DRY_RUN.
std::string metavar_of(const Option& o) {
    if (!o.metavar.empty()) return o.metavar;
    if (!o.choices.empty()) return "{" + join(o.choices, ",") + "}";
    std::string m = dest_of(o);
    std::transform(m.begin(), m.end(), m.begin(), ::toupper);
    return m;
}

std::string format_names(const Option& o) {
    std::string out;
    for (const auto& n : o.names) {
        if (!out.empty()) out += ", ";
        out += n;
        switch (o.arity) {
            case Arity::flag: break;
            case Arity::one: out += " " + metavar_of(o); break;
            case Arity::optional: out += " [" + metavar_of(o) + "]"; break;
            case Arity::at_least_one:
                out += " " + metavar_of(o) + " [" + metavar_of(o) + " ...]";
                break;
        }
    }
    return out;
}

}  // namespace

// Returns the last stored value, or nullopt both for an unknown dest and for a flag, whose slot
// stays empty; flags are tested with given instead.
std::optional<std::string> Parsed::value(const std::string& dest) const {
    auto it = values_.find(dest);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> Parsed::values(const std::string& dest) const {
    auto it = values_.find(dest);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

ArgParser::ArgParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
    // Every parser starts with -h/--help as a flag whose dest is help.
    add(Option{.names = {"-h", "--help"}, .help = "show this help message and exit"});
}

void ArgParser::add(Option option) {
    option.dest = dest_of(option);
    options_.push_back(std::move(option));
}

void ArgParser::add(Positional positional) { positionals_.push_back(std::move(positional)); }

const Option* ArgParser::find(const std::string& name) const {
    for (const auto& o : options_)
        if (std::find(o.names.begin(), o.names.end(), name) != o.names.end()) return &o;
    return nullptr;
}

Parsed ArgParser::parse(const std::vector<std::string>& args) const {
    // Defaults are stored before the walk, so a given option replaces its default instead of
    // appending to it.
    Parsed out;
    for (const auto& o : options_)
        if (o.default_value) out.values_[o.dest] = {*o.default_value};

    std::vector<std::string> unknown;
    bool only_positionals = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_positionals || !looks_like_option(arg)) {
            out.positionals_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positionals = true;
            continue;
        }
        // Only long options accept name=value: --level=3 splits into --level and 3, while -l=3 is
        // looked up whole and ends up unknown.
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (arg.starts_with("--")) {
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
            }
        }
        const Option* option = find(name);
        if (!option) {
            unknown.push_back(arg);
            continue;
        }
        // Using an option creates its slot and marks it given, even for flags, whose slot then
        // stays empty. Each occurrence replaces the slot, so the last repeat wins.
        std::vector<std::string>& slot = out.values_[option->dest];
        out.given_.insert(option->dest);
        auto check_choice = [&](const std::string& v) {
            if (!option->choices.empty() &&
                std::find(option->choices.begin(), option->choices.end(), v) ==
                    option->choices.end())
                throw UsageError("argument " + join(option->names, "/") + ": invalid choice: '" +
                                 v + "' (choose from " + join(option->choices, ", ") + ")");
        };
        switch (option->arity) {
            case Arity::flag:
                if (inline_value)
                    throw UsageError("argument " + join(option->names, "/") +
                                     ": ignored explicit argument '" + *inline_value + "'");
                break;
            // The value comes from =value or from the next argument if that one is not
            // option-like, so --out -x fails here; the value is then checked against choices.
            case Arity::one: {
                std::string v;
                if (inline_value)
                    v = *inline_value;
                else if (i + 1 < args.size() && !looks_like_option(args[i + 1]))
                    v = args[++i];
                else
                    throw UsageError("argument " + join(option->names, "/") +
                                     ": expected one argument");
                check_choice(v);
                slot = {v};
                break;
            }
            // With no value available, const_value is stored, or the empty string if it is unset.
            case Arity::optional: {
                std::string v;
                if (inline_value)
                    v = *inline_value;
                else if (i + 1 < args.size() && !looks_like_option(args[i + 1]))
                    v = args[++i];
                else
                    v = option->const_value.value_or("");
                slot = {v};
                break;
            }
            // Takes every following non-option argument, up to the next option or --, as this
            // option's values.
            case Arity::at_least_one: {
                std::vector<std::string> vs;
                if (inline_value) vs.push_back(*inline_value);
                while (i + 1 < args.size() && !looks_like_option(args[i + 1])) vs.push_back(args[++i]);
                if (vs.empty())
                    throw UsageError("argument " + join(option->names, "/") +
                                     ": expected at least one argument");
                slot = vs;
                break;
            }
        }
    }
    // When help was given, unknown arguments and positional counts are not checked, so help can be
    // printed even for an otherwise invalid command line.
    if (out.given("help")) return out;
    if (!unknown.empty()) throw UsageError("unrecognized arguments: " + join(unknown, " "));
    std::size_t required = 0;
    for (const auto& p : positionals_)
        if (p.required) ++required;
    // Missing names are listed from the first unfilled position onward, skipping optional ones;
    // with src and dst both required and one value given, the message names dst.
    if (out.positionals_.size() < required) {
        std::vector<std::string> missing;
        for (std::size_t k = out.positionals_.size(); k < positionals_.size(); ++k)
            if (positionals_[k].required) missing.push_back(positionals_[k].name);
        throw UsageError("the following arguments are required: " + join(missing, ", "));
    }
    if (out.positionals_.size() > positionals_.size()) {
        std::vector<std::string> extra(out.positionals_.begin() + static_cast<long>(positionals_.size()),
                                       out.positionals_.end());
        throw UsageError("unrecognized arguments: " + join(extra, " "));
    }
    return out;
}

// Each option appears once, bracketed and by its first name only, followed by the positionals,
// with the optional ones bracketed.
std::string ArgParser::usage() const {
    std::string out = "usage: " + prog_;
    for (const auto& o : options_) {
        std::string n = o.names.front();
        switch (o.arity) {
            case Arity::flag: break;
            case Arity::one: n += " " + metavar_of(o); break;
            case Arity::optional: n += " [" + metavar_of(o) + "]"; break;
            case Arity::at_least_one: n += " " + metavar_of(o) + " [" + metavar_of(o) + " ...]"; break;
        }
        out += " [" + n + "]";
    }
    for (const auto& p : positionals_) out += p.required ? " " + p.name : " [" + p.name + "]";
    return out + "\n";
}

// The options section always appears because -h/--help is always present; an option without help
// text gets only its names line.
std::string ArgParser::help() const {
    std::string out = usage();
    if (!description_.empty()) out += "\n" + description_ + "\n";
    if (!positionals_.empty()) {
        out += "\npositional arguments:\n";
        for (const auto& p : positionals_) out += "  " + p.name + "\n        " + p.help + "\n";
    }
    out += "\noptions:\n";
    for (const auto& o : options_) {
        out += "  " + format_names(o) + "\n";
        if (!o.help.empty()) out += "        " + o.help + "\n";
    }
    return out;
}

}  // namespace framework::cli
