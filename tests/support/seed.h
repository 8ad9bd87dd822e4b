// Small catalogues for tests, built through the records.
#pragma once

#include <string>

#include "backend/main/models.h"

namespace testing_support {

// Holds the saved operating system and version whose ids the other helpers copy into their
// records.
struct Pair {
    backend::main::OperatingSystem os;
    backend::main::RuxaVersion version;
};

// An operating system and a version that lists it.
Pair seed_pair(const std::string& os = "rocky", const std::string& version = "7.1.0");

// Each helper below saves its record before returning it, so the returned id can be passed
// straight to the next helper.
backend::main::RuxaComponentGroup make_group(const std::string& name, std::int64_t order_index);
backend::main::RuxaComponent make_component(const std::string& name, std::int64_t group_id);
backend::main::Command make_command(const std::string& name, const std::string& value);
// The step joins the pair's two ids with the given component and command ids at the given
// position.
backend::main::InstallStep make_step(const Pair& pair, std::int64_t component_id,
                                     std::int64_t command_id, std::int64_t order_index);
backend::main::EnvironmentVariable make_value(const Pair& pair, const std::string& name,
                                              const std::string& value);
// Links a new installation to the pair's operating system and version.
backend::main::Installation make_installation(const Pair& pair);

}  // namespace testing_support
