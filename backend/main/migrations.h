/*
 * Declares the main app's name and its ordered schema migrations.
 */
#pragma once

#include <vector>

#include "framework/store/migrations.h"

namespace backend::main {

inline constexpr const char* kApp = "main";
std::vector<framework::store::Migration> migrations();

}  // namespace backend::main
