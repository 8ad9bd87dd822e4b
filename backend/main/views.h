// Handlers of the installer routes.
#pragma once

#include "framework/http/message.h"

namespace backend::main::views {

using framework::http::Request;
using framework::http::Response;

Response operating_systems_list(Request&);
Response ruxa_versions_list(Request&);
Response ruxa_components_list(Request&);

}  // namespace backend::main::views
