/*
 * Declares the cluster app's name and its ordered schema migrations.
 */
#pragma once

#include <vector>

#include "framework/store/migrations.h"

namespace backend::cluster {

inline constexpr const char* kApp = "cluster";
std::vector<framework::store::Migration> migrations();

}  // namespace backend::cluster
