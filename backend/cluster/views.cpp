/*
 * Implements the cluster HTTP handlers on top of the serializers' read and render functions. The
 * Kind table maps each simple record kind to its renderer and reader, so one ViewSet template
 * gives every such kind create, retrieve, update and destroy. Nodes have their own handlers
 * because their group links are read as names and stored beside the node. Every create and update
 * body passes through refused_input first, so nothing is saved unless the rules accept it. Writes
 * that touch more than one record, the import and node saves with their group links, run inside a
 * store transaction.
 */
#include "backend/cluster/views.h"

#include <charconv>

#include "backend/cluster/cluster_document.h"
#include "backend/cluster/node_csv.h"
#include "backend/cluster/serializers.h"
#include "framework/log.h"
#include "framework/rest/json.h"
#include "framework/rest/validation.h"
#include "framework/store/db.h"

namespace backend::cluster::views {
namespace {

namespace store = framework::store;
namespace s = serializers;
using framework::rest::Fields;
using framework::rest::general_error;
using framework::rest::Json;
using framework::rest::json_response;
using framework::rest::validation_error;

// This 404 answer is shared by an unparseable id, an unknown record and a save of a record that no
// longer exists.
Response not_found() {
    return framework::http::error_response(404, "Not found.");
}

// The route's {id}; nullopt for digits beyond any id.
std::optional<std::int64_t> route_id(const Request& request) {
    // at() throws when the route has no id parameter. Every route mapped to the handlers that call
    // this has {id} in its path.
    const std::string& text = request.params.at("id");
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must parse: "12" gives 12, while "12a", an empty segment or a number past the
    // int64 range gives nullopt and therefore 404.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// The body as a JSON value; an absent body reads as an empty object.
Json body_of(Request& request) {
    auto data = framework::rest::read_json(request);
    // An empty object passes the object check in refused_input and then goes through the input
    // rules like any other body.
    return data ? std::move(*data) : Json::object();
}

// How each simple kind is read and written.
template <class T>
struct Kind;
// Each specialization binds a kind to its serializer and reader. A kind without one cannot be used
// as ViewSet<T>.
template <>
struct Kind<Location> {
    static constexpr auto represent = s::LocationSerializer;
    static constexpr auto read = s::read_location;
};
template <>
struct Kind<Room> {
    static constexpr auto represent = s::RoomSerializer2;
    static constexpr auto read = s::read_room;
};
template <>
struct Kind<Row> {
    static constexpr auto represent = s::RowSerializer2;
    static constexpr auto read = s::read_row;
};
template <>
struct Kind<Rack> {
    static constexpr auto represent = s::RackSerializer2;
    static constexpr auto read = s::read_rack;
};
template <>
struct Kind<Chassis> {
    static constexpr auto represent = s::ChassisSerializer2;
    static constexpr auto read = s::read_chassis;
};
template <>
struct Kind<Group> {
    static constexpr auto represent = s::GroupSerializer;
    static constexpr auto read = s::read_group;
};

// Applies `read` to the body; the 400 answer when the input rules fail.
template <class Read>
std::optional<Response> refused_input(Request& request, Read read) {
    const Json data = body_of(request);
    // A body that is not an object is refused as a whole before any field rule runs.
    if (const auto refused = framework::rest::not_an_object(data)) return general_error(*refused);
    Fields fields(data);
    read(fields);
    // The read_ functions visit every key before this check, so one 400 answer carries every
    // refused key.
    if (!fields.ok()) return validation_error(fields.errors());
    return std::nullopt;
}

// Maps names to ids through Group::named. A name matching no group adds nothing, a name matching
// several groups adds each of them, and repeated names repeat ids.
std::vector<std::int64_t> groups_named(const std::vector<std::string>& names) {
    std::vector<std::int64_t> ids;
    for (const auto& name : names)
        for (const auto& group : Group::named(name)) ids.push_back(group.id);
    return ids;
}

Response node_answer(int status, const Node& node) {
    // The groups are read from the node after any save, so the answer shows the links as stored.
    return json_response(status, s::NodeSerializer(node, node.groups()));
}

}  // namespace

Response cluster_import(Request& request) {
    const Json data = body_of(request);
    ClusterImportSerializer serializer(data);
    // The whole document is checked before the transaction opens, so a refused document writes
    // nothing.
    if (!serializer.is_valid()) return validation_error(serializer.errors());
    Json nodes;
    {
        // All or nothing: a document that fails while its records are being
        // created leaves the stored cluster as it was.
        store::Transaction tx;
        serializer.create();
        // This list is read inside the transaction, so the answer shows the nodes with the import
        // applied.
        nodes = s::node_list();
        tx.commit();
    }
    // This call is reached only after commit returns, so a failed import never gets here.
    create_node_csv();
    return json_response(200, nodes);
}

Route log_options_requests(Route route) {
    // The copy is taken before OPTIONS is added, and it is what options_response describes. The
    // lambda owns the copy, so the handler does not refer to the route it is stored in.
    Route described = route;
    route.methods.emplace_back("OPTIONS", [described = std::move(described)](Request& request) {
        const std::string* referer = request.header("Referer");
        // A request without a Referer header is logged as None.
        LOG_DEBUG("Got request from {}", referer ? *referer : std::string("None"));
        return framework::http::options_response(described);
    });
    return route;
}

Response cluster_config(Request&) {
    return json_response(200, get_cluster_config());
}

Response cluster_config_example(Request&) {
    return json_response(200, example_cluster_config());
}

template <class T>
Response ViewSet<T>::create(Request& request) {
    // The reader fills in this default record, and keys left out keep its defaults.
    T record;
    if (auto refused = refused_input(request, [&](Fields& f) { Kind<T>::read(f, record); }))
        return std::move(*refused);
    record.save();
    return json_response(201, Kind<T>::represent(record));
}

template <class T>
Response ViewSet<T>::retrieve(Request& request) {
    const auto id = route_id(request);
    const auto record = id ? T::get(*id) : std::nullopt;
    if (!record) return not_found();
    return json_response(200, Kind<T>::represent(*record));
}

template <class T>
Response ViewSet<T>::update(Request& request) {
    const auto id = route_id(request);
    // Reading starts from the stored record, so keys left out of the body keep their stored
    // values.
    auto record = id ? T::get(*id) : std::nullopt;
    if (!record) return not_found();
    if (auto refused = refused_input(request, [&](Fields& f) { Kind<T>::read(f, *record); }))
        return std::move(*refused);
    // Deleted by another request meanwhile: nothing was written.
    if (!record->save()) return not_found();
    return json_response(200, Kind<T>::represent(*record));
}

template <class T>
Response ViewSet<T>::destroy(Request& request) {
    const auto id = route_id(request);
    // An unparseable id and a remove that reports false both answer 404.
    if (!id || !T::remove(*id)) return not_found();
    return Response::empty(204);
}

// These explicit instantiations match the extern declarations in views.h. The member definitions
// exist only in this file, so each kind the routes use must be listed here.
template struct ViewSet<Location>;
template struct ViewSet<Room>;
template struct ViewSet<Row>;
template struct ViewSet<Rack>;
template struct ViewSet<Chassis>;
template struct ViewSet<Group>;

Response NodeViewSet::list(Request&) {
    return json_response(200, s::node_list());
}

Response NodeViewSet::create(Request& request) {
    Node node;
    std::optional<std::vector<std::string>> names;
    if (auto refused = refused_input(request, [&](Fields& f) { names = s::read_node(f, node); }))
        return std::move(*refused);
    // The node is saved first so it has an id for add_group, and the node and its links are
    // committed together.
    store::Transaction tx;
    node.save();
    // A missing groups key adds no links, and an empty list adds none either.
    if (names)
        for (const auto group_id : groups_named(*names)) node.add_group(group_id);
    tx.commit();
    return node_answer(201, node);
}

Response NodeViewSet::retrieve(Request& request) {
    const auto id = route_id(request);
    const auto node = id ? Node::get(*id) : std::nullopt;
    if (!node) return not_found();
    return node_answer(200, *node);
}

Response NodeViewSet::update(Request& request) {
    const auto id = route_id(request);
    auto node = id ? Node::get(*id) : std::nullopt;
    if (!node) return not_found();
    std::optional<std::vector<std::string>> names;
    if (auto refused = refused_input(request, [&](Fields& f) { names = s::read_node(f, *node); }))
        return std::move(*refused);
    // The links change only together with a node save that succeeds.
    store::Transaction tx;
    // Returning here skips commit, so neither the node nor its links are committed.
    if (!node->save()) return not_found();  // deleted meanwhile
    // The links are replaced only when groups was sent: [] clears every link, while a missing key
    // leaves them as they are.
    if (names) node->set_groups(groups_named(*names));
    tx.commit();
    return node_answer(200, *node);
}

Response NodeViewSet::destroy(Request& request) {
    const auto id = route_id(request);
    if (!id || !Node::remove(*id)) return not_found();
    return Response::empty(204);
}

}  // namespace backend::cluster::views
