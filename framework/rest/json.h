// JSON bodies in and out. Include this only where JSON is built or read.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/http/message.h"

namespace framework::rest {

using Json = nlohmann::ordered_json;

// Compact UTF-8 text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump(const Json& value);

http::Response json_response(int status, const Json& value);

// The request body as JSON: nullopt for an absent or empty body. A JSON
// content type is parsed (400 when malformed); any other answers 415.
std::optional<Json> read_json(http::Request& request);

// Python-style type names, as used in validation messages.
std::string type_name(const Json& value);

}  // namespace framework::rest
