// Handlers of the installer routes.
#pragma once

#include <optional>

#include "framework/http/message.h"

namespace backend::main::views {

using framework::http::Request;
using framework::http::Response;

Response operating_systems_list(Request&);
Response ruxa_versions_list(Request&);
Response ruxa_components_list(Request&);
Response config_view(Request&);  // GET export, POST import

// The no-installation guard of every route under installation/ but the
// record's own: 422 before dispatch; the installation it found is kept in
// the request for the handler.
std::optional<Response> require_installation(Request&);

Response installation_get(Request&);
Response installation_create(Request&);
Response installation_update(Request&);
Response installation_delete(Request&);
Response installation_steps(Request&);
Response installation_envars(Request&);

}  // namespace backend::main::views
