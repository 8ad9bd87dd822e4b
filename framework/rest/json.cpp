#include "framework/rest/json.h"

#include "framework/util/text.h"

#include <cctype>
#include <stdexcept>

namespace framework::rest {
namespace {

std::string media_type(const http::Request& request) {
    const std::string* header = request.header("Content-Type");
    if (!header) return {};
    std::string type = header->substr(0, header->find(';'));
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
    std::size_t start = 0;
    while (start < type.size() && std::isspace(static_cast<unsigned char>(type[start]))) ++start;
    return util::ascii_lower(type.substr(start));
}

}  // namespace

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

http::Response json_response(int status, const Json& value) {
    return http::Response::json_text(status, dump(value));
}

std::optional<Json> read_json(http::Request& request) {
    // JSON only: a form body is what any web page can send across sites
    // without asking first; a JSON body needs the browser's preflight.
    const std::string type = media_type(request);
    const bool is_json = type == "application/json" ||
                         (type.starts_with("application/") && type.ends_with("+json"));
    if (!is_json) {
        // A request without a body needs no content type.
        if (type.empty() && request.body().empty()) return std::nullopt;
        throw http::HttpError(
            415, dump(Json{{"detail", "Unsupported media type \"" + type + "\" in request."}}));
    }
    const std::string& body = request.body();
    if (body.empty()) return std::nullopt;
    // Writing a value out recurses once per level: a body nested deeper than
    // any document of this service would exhaust the stack later on.
    constexpr int kMaxDepth = 200;
    try {
        return Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
            if (depth > kMaxDepth) throw std::invalid_argument("nested too deeply");
            return true;
        });
    } catch (const Json::exception& e) {
        throw http::HttpError(400, dump(Json{{"detail", std::string("JSON parse error - ") +
                                                            e.what()}}));
    } catch (const std::invalid_argument& e) {
        throw http::HttpError(400, dump(Json{{"detail", std::string("JSON parse error - ") +
                                                            e.what()}}));
    }
}

std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "object";
    }
}

}  // namespace framework::rest
