// Administration accounts: password rules, Argon2id hashes and the command
// that creates the first account.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/cli/command_line.h"

namespace framework::accounts {

struct UserAttributes {
    std::string username;
    std::string first_name;
    std::string last_name;
    std::string email;
};

// The rules, in order: not too similar to the account's attributes, long
// enough, not a commonly used password, not entirely numeric. Returns the
// messages of the rules that fail.
std::vector<std::string> validate_password(const std::string& password, const UserAttributes& user);

std::string hash_password(const std::string& password);
bool check_password(const std::string& password, const std::string& hash);

// Creates an active staff account with full rights; throws on a taken or
// invalid user name.
std::int64_t create_superuser(const UserAttributes& user, const std::string& password);

cli::Command create_admin_command();

}  // namespace framework::accounts
