/*
 * Mounts the main app's routes under main/ and the cluster app's routes under cluster/.
 */
#include "backend/urls.h"

#include "backend/cluster/urls.h"
#include "backend/main/urls.h"

namespace backend {

void include_routes(framework::http::Router& router) {
    router.include("main/", main::urlpatterns());
    router.include("cluster/", cluster::urlpatterns());
}

}  // namespace backend
