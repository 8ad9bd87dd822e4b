#include "backend/main/urls.h"

#include "backend/main/views.h"

namespace backend::main {

std::vector<framework::http::Route> urlpatterns() {
    using namespace views;
    return {
        // path                  view                          methods
        {"operating-systems/", "OperatingSystemListView", {{"GET", operating_systems_list}}},
        {"ruxa-versions/", "RuxaVersionListView", {{"GET", ruxa_versions_list}}},
        {"ruxa-components/", "RuxaComponentListView", {{"GET", ruxa_components_list}}},
    };
}

}  // namespace backend::main
