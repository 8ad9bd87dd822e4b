/*
 * Builds the installer's route table. Each entry pairs a path relative to main/ with a view name,
 * a method-to-handler map and, for the installation sub-routes, the require_installation guard.
 * config/ sends GET and POST to one handler, which branches on the method itself. installation/
 * maps four methods to separate handlers and has no guard, so it answers before any installation
 * exists. The two prereq check paths share a view name and differ only in the flag given to
 * prereq_check.
 */
#include "backend/main/urls.h"

#include "backend/main/views.h"

namespace backend::main {

// Each call returns a fresh vector. prereq_check(false) and prereq_check(true) are evaluated here,
// which builds two separate handlers. validate-steps/ is the one guarded path with two methods:
// GET goes to the reset handler and POST to the run handler.
std::vector<framework::http::Route> urlpatterns() {
    using namespace views;
    // Every route under installation/ but the record's own passes the
    // no-installation guard first, whatever the method.
    const framework::http::Guard guarded = require_installation;
    // clang-format off
    return {
        // path                                   view                                methods                                                    guard
        {"operating-systems/",                    "OperatingSystemListView",          {{"GET", operating_systems_list}}},
        {"ruxa-versions/",                        "RuxaVersionListView",              {{"GET", ruxa_versions_list}}},
        {"ruxa-components/",                      "RuxaComponentListView",            {{"GET", ruxa_components_list}}},
        {"config/",                               "ConfigView",                       {{"GET", config_view}, {"POST", config_view}}},
        {"installation/",                         "InstallationViewSet",              {{"GET", installation_get}, {"POST", installation_create},
                                                                                       {"PATCH", installation_update}, {"DELETE", installation_delete}}},
        {"installation/steps/",                   "InstallStepListView",              {{"GET", installation_steps}},                           guarded},
        {"installation/envars/",                  "InstallationEnvarsView",           {{"GET", installation_envars}},                          guarded},
        {"installation/start/",                   "InstallationStartView",            {{"POST", installation_start}},                          guarded},
        {"installation/validate-steps/",          "InstallationValidateStepListView", {{"GET", validate_steps_reset}, {"POST", validate_steps_run}}, guarded},
        {"installation/prereqs/",                 "InstallationPrereqListView",       {{"GET", prereqs_list}},                                 guarded},
        {"installation/prereqs/check/",           "InstallationPrereqCheckView",      {{"POST", prereq_check(false)}},                         guarded},
        {"installation/prereqs/check-md5-sums/",  "InstallationPrereqCheckView",      {{"POST", prereq_check(true)}},                          guarded},
        {"installation/prereqs/upload/",          "InstallationPrereqUploadView",     {{"POST", prereq_upload}},                               guarded},
        {"installation/copy-config-files/",       "InstallationConfigFilesView",      {{"POST", copy_config_files}},                           guarded},
    };
    // clang-format on
}

}  // namespace backend::main
