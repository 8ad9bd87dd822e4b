#pragma once

#include <vector>

#include "framework/http/router.h"

namespace backend::cluster {

// The cluster routes, relative to "cluster/".
std::vector<framework::http::Route> urlpatterns();

}  // namespace backend::cluster
