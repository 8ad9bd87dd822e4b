#pragma once

#include "framework/http/router.h"

namespace backend {

// The root routes: each app's table under its prefix.
void include_routes(framework::http::Router& router);

}  // namespace backend
