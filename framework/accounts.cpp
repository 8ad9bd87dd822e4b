/*
 * Checks, hashes and stores administration passwords, and builds the create_admin command that
 * ties these steps together. validate_password applies its rules in a fixed order and collects
 * every failing message. hash_password and check_password use libsodium's pwhash string format and
 * initialise the library on each call. create_superuser checks the name, rejects a taken one, then
 * inserts a hashed superuser row. The command reads the password from RUXA_ADMIN_PASSWORD or from
 * a hidden terminal prompt, validates it, and turns invalid_argument from create_superuser into a
 * CommandError.
 */
#include "framework/accounts.h"

#include <SQLiteCpp/Statement.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "framework/store/db.h"
#include "framework/util/text.h"

namespace framework::accounts {
namespace {

// This is a length in bytes, because validate_password compares password.size(); a multibyte
// character counts more than once.
constexpr std::size_t kMinLength = 8;

// A short list of the passwords that attackers try first.
constexpr const char* kCommon[] = {
    "password", "password1", "password123", "12345678", "123456789", "1234567890", "qwerty123",
    "qwertyuiop", "iloveyou", "admin123", "administrator", "welcome1", "welcome123", "letmein1",
    "sunshine", "football", "baseball", "princess", "dragon123", "monkey123", "trustno1",
    "passw0rd", "p@ssw0rd", "p@ssword", "changeme", "changeme1", "11111111", "00000000",
    "abc12345", "abcd1234", "1q2w3e4r", "1qaz2wsx", "qwerty12", "superman", "starwars",
    "computer", "internet", "whatever", "master123", "secret123", "rootroot", "toor1234",
    "default1", "letmein123", "zaq12wsx", "asdfghjkl", "asdf1234", "q1w2e3r4", "michael1",
    "shadow12", "jennifer", "hunter22", "liverpool", "chelsea1", "cluster1", "ruxa1234",
};

// Case-insensitive containment in either direction: the password contains the attribute, or the
// attribute contains a password of three or more characters. Attributes shorter than three never
// match. With username alice, both alice2024 and lic match.
bool similar(const std::string& password, const std::string& attribute) {
    if (attribute.size() < 3) return false;
    const std::string p = util::ascii_lower(password), a = util::ascii_lower(attribute);
    return p.find(a) != std::string::npos || (p.size() >= 3 && a.find(p) != std::string::npos);
}

// A username is 1 to 150 characters, each a letter, a digit or one of @ . + - _.
bool valid_username(const std::string& name) {
    if (name.empty() || name.size() > 150) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '@' || c == '.' || c == '+' || c == '-' || c == '_';
    });
}

// Echo is turned off only when stdin is a terminal, and it is restored after the line is read; the
// prompt and the closing newline go to standard error.
std::string read_hidden(const std::string& prompt) {
    std::cerr << prompt << std::flush;
    termios old {};
    const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cerr << "\n";
    return line;
}

}  // namespace

// At most one similarity message is added, because the loop stops at the first matching attribute
// in the order username, first name, last name, email. For the email only the part before @ is
// compared, or the whole address if it has no @.
std::vector<std::string> validate_password(const std::string& password, const UserAttributes& user) {
    std::vector<std::string> problems;
    for (const auto* attribute : {&user.username, &user.first_name, &user.last_name, &user.email}) {
        const std::string local = attribute == &user.email ? attribute->substr(0, attribute->find('@')) : *attribute;
        if (similar(password, local)) {
            problems.push_back(std::string("The password is too similar to the ") +
                               (attribute == &user.username     ? "username"
                                : attribute == &user.first_name ? "first name"
                                : attribute == &user.last_name  ? "last name"
                                                                : "email address") +
                               ".");
            break;
        }
    }
    if (password.size() < kMinLength)
        problems.push_back("This password is too short. It must contain at least " +
                           std::to_string(kMinLength) + " characters.");
    // The common-password check uses the lowercased password, so Password also counts. Numeric
    // means every character is a digit, so an empty password gets only the length message.
    const std::string lower = util::ascii_lower(password);
    if (std::any_of(std::begin(kCommon), std::end(kCommon), [&](const char* c) { return lower == c; }))
        problems.push_back("This password is too common.");
    if (!password.empty() && std::all_of(password.begin(), password.end(), [](unsigned char c) { return std::isdigit(c); }))
        problems.push_back("This password is entirely numeric.");
    return problems;
}

// The returned string stores the parameters and salt along with the hash, and check_password
// verifies against that whole string.
std::string hash_password(const std::string& password) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("not enough memory to hash the password");
    return out;
}

// Returns false instead of throwing when libsodium cannot be initialised.
bool check_password(const std::string& password, const std::string& hash) {
    if (sodium_init() < 0) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// The name check and the lookup for a taken name both run before the insert. The new row has no
// last login and the current time as its join date, and its rowid is returned.
std::int64_t create_superuser(const UserAttributes& user, const std::string& password) {
    if (!valid_username(user.username))
        throw std::invalid_argument(
            "Enter a valid username. This value may contain only letters, numbers, and @/./+/-/_ "
            "characters.");
    SQLite::Statement taken(store::db(), "SELECT 1 FROM \"framework_user\" WHERE \"username\" = ?");
    taken.bind(1, user.username);
    if (taken.executeStep()) throw std::invalid_argument("That username is already taken.");
    SQLite::Statement insert(store::db(), R"sql(
        INSERT INTO "framework_user" ("password", "last_login", "is_superuser", "username",
            "first_name", "last_name", "email", "is_staff", "is_active", "date_joined")
        VALUES (?, NULL, 1, ?, ?, ?, ?, 1, 1, ?))sql");
    insert.bind(1, hash_password(password));
    insert.bind(2, user.username);
    insert.bind(3, user.first_name);
    insert.bind(4, user.last_name);
    insert.bind(5, user.email);
    insert.bind(6, store::now_timestamp());
    insert.exec();
    return store::db().getLastInsertRowid();
}

cli::Command create_admin_command() {
    return {
        "create_admin",
        "Creates an administration account with full rights. The password comes from "
        "RUXA_ADMIN_PASSWORD or, on a terminal, from a prompt.",
        [](cli::ArgParser& p) {
            p.add(cli::Option{.names = {"--username"}, .arity = cli::Arity::one, .help = "account name"});
            p.add(cli::Option{.names = {"--email"}, .arity = cli::Arity::one, .help = "e-mail address",
                              .default_value = ""});
        },
        [](const cli::Invocation& inv) {
            const auto username = inv.args.value("username");
            if (!username) throw cli::UsageError("the following arguments are required: --username");
            UserAttributes user{*username, "", "", inv.args.value("email").value_or("")};
            std::string password;
            // The environment variable takes precedence over the terminal, and with neither the
            // command fails. On a terminal the prompt is shown twice and both entries must match.
            if (const char* env = std::getenv("RUXA_ADMIN_PASSWORD")) {
                password = env;
            } else if (::isatty(STDIN_FILENO)) {
                password = read_hidden("Password: ");
                if (read_hidden("Password (again): ") != password)
                    throw cli::CommandError("Error: Your passwords didn't match.");
            } else {
                throw cli::CommandError(
                    "No password: set RUXA_ADMIN_PASSWORD or run the command on a terminal.");
            }
            // All failing rules are reported together, one per line.
            const auto problems = validate_password(password, user);
            if (!problems.empty()) {
                std::string text;
                for (const auto& p : problems) text += (text.empty() ? "" : "\n") + p;
                throw cli::CommandError(text);
            }
            try {
                create_superuser(user, password);
            } catch (const std::invalid_argument& e) {
                throw cli::CommandError(e.what());
            }
            if (inv.verbosity >= 1) std::cout << "Superuser created successfully.\n";
            return 0;
        },
    };
}

}  // namespace framework::accounts
