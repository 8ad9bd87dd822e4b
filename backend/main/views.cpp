#include "backend/main/views.h"

#include <map>

#include "backend/main/models.h"
#include "backend/main/serializers.h"

namespace backend::main::views {

using framework::rest::Json;
using framework::rest::json_response;
namespace s = serializers;

Response operating_systems_list(Request&) {
    Json out = Json::array();
    for (const auto& os : OperatingSystem::all()) out.push_back(s::OperatingSystemSerializer(os));
    return json_response(200, out);
}

Response ruxa_versions_list(Request&) {
    Json out = Json::array();
    for (const auto& v : RuxaVersion::all()) out.push_back(s::RuxaVersionSerializer(v));
    return json_response(200, out);
}

Response ruxa_components_list(Request&) {
    std::map<std::int64_t, RuxaComponentGroup> groups;
    for (auto& g : RuxaComponentGroup::all()) groups.emplace(g.id, std::move(g));
    Json out = Json::array();
    for (const auto& c : RuxaComponent::all()) out.push_back(s::RuxaComponentSerializer(c, groups.at(c.group_id)));
    return json_response(200, out);
}

}  // namespace backend::main::views
