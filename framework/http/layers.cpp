/*
 * Implements the generic layers. Each layer either answers a request early from on_request or
 * adjusts an answer in on_response, and the application runs the layers around the router.
 * CommonLayer asks the router whether a redirect target exists. CorsLayer marks a preflight in
 * request.context during on_request, and on_response reads that mark.
 */
#include "framework/http/layers.h"

#include <algorithm>

namespace framework::http {

void SecurityHeadersLayer::on_response(Request&, Response& response) {
    response.headers["X-Content-Type-Options"] = "nosniff";
    response.headers["Referrer-Policy"] = "same-origin";
    response.headers["Cross-Origin-Opener-Policy"] = "same-origin";
}

std::optional<Response> CommonLayer::on_request(Request& request) {
    // A path is redirected only when its slashed form matches a route, and the query is kept:
    // "/api/steps?page=2" with a route "/api/steps/" gets a 301 to "/api/steps/?page=2".
    if (request.path.ends_with('/')) return std::nullopt;
    const std::string slashed = request.path + "/";
    if (!router_.match(slashed)) return std::nullopt;
    Response r = Response::empty(301);
    r.headers["Location"] =
        request.query_string.empty() ? slashed : slashed + "?" + request.query_string;
    return r;
}

bool CorsLayer::allowed(const std::string& origin) const {
    return std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end();
}

std::optional<Response> CorsLayer::on_request(Request& request) {
    // A preflight is answered here whatever its origin; the allow headers are added in
    // on_response, and only for a listed origin.
    if (request.method == "OPTIONS" && request.header("Access-Control-Request-Method")) {
        request.context["cors.preflight"] = true;
        Response r = Response::empty(200);
        r.headers["Content-Length"] = "0";
        return r;
    }
    const bool safe = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
    const std::string* origin = request.header("Origin");
    // Requests without an Origin header are not checked, and neither are GET, HEAD and OPTIONS.
    if (!safe && origin && !allowed(*origin)) {
        // A page of this service itself (the administration site) is no stranger.
        const std::string* host = request.header("Host");
        const bool same_origin =
            host && (*origin == "http://" + *host || *origin == "https://" + *host);
        if (!same_origin) return error_response(403, "Cross-site request refused.");
    }
    return std::nullopt;
}

void CorsLayer::on_response(Request& request, Response& response) {
    const std::string* origin = request.header("Origin");
    if (!origin) return;
    auto vary = response.headers.find("Vary");
    // Vary names Origin whenever the request had one, listed or not, so a cache keeps answers
    // apart per origin.
    if (vary == response.headers.end())
        response.headers["Vary"] = "Origin";
    else if (vary->second.find("Origin") == std::string::npos)
        vary->second += ", Origin";
    if (!allowed(*origin)) return;
    response.headers["Access-Control-Allow-Origin"] = *origin;
    if (request.context.contains("cors.preflight")) {
        response.headers["Access-Control-Allow-Methods"] =
            "DELETE, GET, OPTIONS, PATCH, POST, PUT";
        response.headers["Access-Control-Allow-Headers"] =
            "accept, accept-encoding, authorization, content-type, dnt, origin, user-agent, "
            "x-csrftoken, x-requested-with";
        response.headers["Access-Control-Max-Age"] = "86400";
    }
}

void FrameDenialLayer::on_response(Request&, Response& response) {
    response.headers["X-Frame-Options"] = "DENY";
}

}  // namespace framework::http
