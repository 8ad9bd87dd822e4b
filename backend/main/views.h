// Handlers of the installer routes.
#pragma once

#include <optional>

#include "framework/http/message.h"
#include "framework/http/router.h"

namespace backend::main {
struct Installation;
}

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

Response installation_start(Request&);
Response validate_steps_reset(Request&);
Response validate_steps_run(Request&);

Response prereqs_list(Request&);
// One handler for both checks; the flag chooses the checksum check.
framework::http::Handler prereq_check(bool check_md5_sums);
Response prereq_upload(Request&);
Response copy_config_files(Request&);

// The installation that the guard found for this request.
main::Installation& installation_of(Request&);

}  // namespace backend::main::views
