// The service's application object and the start-up that both run modes share.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/cli/command_line.h"
#include "framework/http/router.h"

namespace backend {

using Options = std::map<std::string, std::string>;

// The deployment file's factory. Takes the deployment's global configuration
// and named local options, ignores them, and returns the application.
std::shared_ptr<const framework::http::Application> make_application(const Options& global_conf = {},
                                                                      const Options& local_conf = {});

// Registers the apps: their migrations and their commands.
void register_apps();
framework::cli::CommandLine& command_line();

}  // namespace backend
