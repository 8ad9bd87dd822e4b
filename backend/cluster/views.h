// Handlers of the cluster routes: the document import, export and example,
// and create, read, replace and delete for every record kind.
#pragma once

#include "backend/cluster/models.h"
#include "framework/http/message.h"
#include "framework/http/router.h"

namespace backend::cluster::views {

using framework::http::Request;
using framework::http::Response;
using framework::http::Route;

// ClusterImportView
Response cluster_import(Request&);
// Gives `route` an OPTIONS handler that notes the caller's Referer in the
// service log, then answers as every route answers OPTIONS.
Route log_options_requests(Route route);

Response cluster_config(Request&);          // ClusterConfigView
Response cluster_config_example(Request&);  // ClusterConfigExampleView

// The record endpoints of one simple kind: create answers 201, read and
// replace 200, delete 204, an unknown id 404.
template <class T>
struct ViewSet {
    static Response create(Request&);
    static Response retrieve(Request&);
    static Response update(Request&);
    static Response destroy(Request&);
};
using LocationViewSet = ViewSet<Location>;
using RoomViewSet = ViewSet<Room>;
using RowViewSet = ViewSet<Row>;
using RackViewSet = ViewSet<Rack>;
using ChassisViewSet = ViewSet<Chassis>;
using GroupViewSet = ViewSet<Group>;
extern template struct ViewSet<Location>;
extern template struct ViewSet<Room>;
extern template struct ViewSet<Row>;
extern template struct ViewSet<Rack>;
extern template struct ViewSet<Chassis>;
extern template struct ViewSet<Group>;

// Nodes also have a list, and link groups by name.
struct NodeViewSet {
    static Response list(Request&);
    static Response create(Request&);
    static Response retrieve(Request&);
    static Response update(Request&);
    static Response destroy(Request&);
};

}  // namespace backend::cluster::views
