/*
 * Builds the route table for the cluster endpoints, pairing each path with a view name and its
 * method handlers. Collection paths such as "rooms/" take POST. Item paths with an {id} segment
 * take GET, PUT and DELETE, and the handlers read that segment back as the record id. Of the
 * collection paths, only "nodes/" also answers GET, with the full node list. The import route
 * alone is passed through log_options_requests, which adds an OPTIONS handler to it.
 */
#include "backend/cluster/urls.h"

#include "backend/cluster/views.h"

namespace backend::cluster {

// Each call builds a fresh table. A kind's collection path and item path carry the same view name
// in the second column.
std::vector<framework::http::Route> urlpatterns() {
    using namespace views;
    // clang-format off
    return {
        // path             view                        methods
        log_options_requests(  // notes who asks for the description
        {"import/",         "ClusterImportView",        {{"POST", cluster_import}}}),
        {"config/",         "ClusterConfigView",        {{"GET", cluster_config}}},
        {"config/example/", "ClusterConfigExampleView", {{"GET", cluster_config_example}}},
        {"nodes/",          "NodeViewSet",              {{"GET", NodeViewSet::list}, {"POST", NodeViewSet::create}}},
        {"node/{id}/",      "NodeViewSet",              {{"GET", NodeViewSet::retrieve}, {"PUT", NodeViewSet::update}, {"DELETE", NodeViewSet::destroy}}},
        {"groups/",         "GroupViewSet",             {{"POST", GroupViewSet::create}}},
        {"group/{id}/",     "GroupViewSet",             {{"GET", GroupViewSet::retrieve}, {"PUT", GroupViewSet::update}, {"DELETE", GroupViewSet::destroy}}},
        {"chassiss/",       "ChassisViewSet",           {{"POST", ChassisViewSet::create}}},
        {"chassis/{id}/",   "ChassisViewSet",           {{"GET", ChassisViewSet::retrieve}, {"PUT", ChassisViewSet::update}, {"DELETE", ChassisViewSet::destroy}}},
        {"racks/",          "RackViewSet",              {{"POST", RackViewSet::create}}},
        {"rack/{id}/",      "RackViewSet",              {{"GET", RackViewSet::retrieve}, {"PUT", RackViewSet::update}, {"DELETE", RackViewSet::destroy}}},
        {"rows/",           "RowViewSet",               {{"POST", RowViewSet::create}}},
        {"row/{id}/",       "RowViewSet",               {{"GET", RowViewSet::retrieve}, {"PUT", RowViewSet::update}, {"DELETE", RowViewSet::destroy}}},
        {"rooms/",          "RoomViewSet",              {{"POST", RoomViewSet::create}}},
        {"room/{id}/",      "RoomViewSet",              {{"GET", RoomViewSet::retrieve}, {"PUT", RoomViewSet::update}, {"DELETE", RoomViewSet::destroy}}},
        {"locations/",      "LocationViewSet",          {{"POST", LocationViewSet::create}}},
        {"location/{id}/",  "LocationViewSet",          {{"GET", LocationViewSet::retrieve}, {"PUT", LocationViewSet::update}, {"DELETE", LocationViewSet::destroy}}},
    };
    // clang-format on
}

}  // namespace backend::cluster
