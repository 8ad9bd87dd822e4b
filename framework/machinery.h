// The framework's own tables: accounts, permissions, record kinds, sessions
// and the administration history, under the app label "framework".
#pragma once

#include <vector>

#include "framework/store/migrations.h"

namespace framework {

inline constexpr const char* kMachineryApp = "framework";
std::vector<store::Migration> machinery_migrations();

}  // namespace framework
