#include "backend/main/serializers.h"

namespace backend::main::serializers {

Json OperatingSystemSerializer(const OperatingSystem& os) {
    return Json{{"id", os.id}, {"name", os.name}};
}

Json RuxaVersionSerializer(const RuxaVersion& version) {
    return Json{{"id", version.id},
                {"name", version.name},
                {"operating_systems", version.operating_system_ids()}};
}

Json RuxaComponentGroupSerializer(const RuxaComponentGroup& group) {
    return Json{{"name", group.name}};
}

Json RuxaComponentSerializer(const RuxaComponent& component, const RuxaComponentGroup& group) {
    return Json{{"name", component.name}, {"group", RuxaComponentGroupSerializer(group)}};
}

}  // namespace backend::main::serializers
