#include "backend/cluster/urls.h"

namespace backend::cluster {

std::vector<framework::http::Route> urlpatterns() { return {}; }

}  // namespace backend::cluster
