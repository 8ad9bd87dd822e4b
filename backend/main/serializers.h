// JSON representations of the installer records.
#pragma once

#include "backend/main/models.h"
#include "framework/rest/json.h"

namespace backend::main::serializers {

using framework::rest::Json;

Json OperatingSystemSerializer(const OperatingSystem& os);
Json RuxaVersionSerializer(const RuxaVersion& version);
Json RuxaComponentGroupSerializer(const RuxaComponentGroup& group);
Json RuxaComponentSerializer(const RuxaComponent& component, const RuxaComponentGroup& group);
Json CommandSerializer(const Command& command);
Json InstallationSerializer(const Installation& installation);
// The form answered when there is no installation: only the writable keys.
Json InstallationEmptyForm();
Json ValidateStepSerializer(const ValidateStep& step, const Command& command);

// The text that a JSON value becomes in the store or in the environment:
// texts as they are, True/False, decimal integers, None for null; other
// numbers in their shortest round-trip form, lists and objects as compact JSON.
std::string text_form(const Json& value);

// The configuration namespaces, in order.
inline constexpr const char* NAMESPACES[] = {"cluster", "network", "auth",      "storage",
                                             "monitor", "scheduler", "app", "ruxa"};

}  // namespace backend::main::serializers
