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

}  // namespace backend::main::serializers
