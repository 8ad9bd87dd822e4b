#pragma once

#include <vector>

#include "framework/http/router.h"

namespace backend::main {

// The installer routes, relative to "main/".
std::vector<framework::http::Route> urlpatterns();

}  // namespace backend::main
