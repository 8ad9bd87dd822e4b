/*
 * Routes requests. include stores each route with its pattern split into path segments, and match
 * finds the first stored route whose segments fit the path. dispatch then runs the route's guard
 * and the handler for the request's method. Application::handle wraps this in the layers: it
 * passes a request down through their on_request until one answers, then passes the answer back up
 * through every on_response. Exceptions from guards, handlers and layers become responses through
 * answer_for_exception.
 */
#include "framework/http/router.h"

#include <algorithm>
#include <cctype>

#include "framework/log.h"

namespace framework::http {
namespace {

std::vector<std::string> split_path(std::string_view path) {
    // "/a/b/" -> {"a", "b", ""}: the empty last segment keeps the trailing
    // slash significant, so "a/b" and "a/b/" never match the same route.
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        const auto pos = path.find('/', start);
        if (pos == std::string_view::npos) {
            out.emplace_back(path.substr(start));
            break;
        }
        out.emplace_back(path.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

bool is_parameter(const std::string& segment) {
    // Braces around at least one character mark a parameter; "{}" is matched literally.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return c >= '0' && c <= '9';
    });
}

std::string json_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// "InstallStepListView" -> "Install Step List"
std::string display_name(std::string view) {
    for (const char* suffix : {"ViewSet", "View"}) {
        const std::string s(suffix);
        if (view.size() > s.size() && view.ends_with(s)) {
            view.resize(view.size() - s.size());
            break;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < view.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(view[i]);
        // A space goes before each capital that follows a character that is not a capital, so runs
        // of capitals stay joined: "HTTPServerView" becomes "HTTPServer".
        if (i > 0 && std::isupper(c) && !std::isupper(static_cast<unsigned char>(view[i - 1])))
            out += ' ';
        out += view[i];
    }
    return out;
}

std::string allowed_methods(const Route& route) {
    std::vector<std::string> names;
    for (const auto& [method, handler] : route.methods) {
        if (method == "OPTIONS") continue;  // always offered, listed last
        names.push_back(method);
        // HEAD is listed right after GET because dispatch serves it with the GET handler; for
        // methods GET then POST the list reads "GET, HEAD, POST, OPTIONS".
        if (method == "GET") names.emplace_back("HEAD");
    }
    names.emplace_back("OPTIONS");
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

void Router::include(const std::string& prefix, const std::vector<Route>& routes) {
    for (const auto& route : routes) {
        // Segments are split once here rather than on every request.
        Compiled c{split_path("/" + prefix + route.pattern), route};
        routes_.push_back(std::move(c));
    }
}

std::optional<Router::Match> Router::match(std::string_view path) const {
    const auto segments = split_path(path);
    for (const auto& compiled : routes_) {
        // Only patterns with as many segments as the path are tried, and the first fitting route
        // in include order wins.
        if (compiled.segments.size() != segments.size()) continue;
        Match m;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            const auto& want = compiled.segments[i];
            if (is_parameter(want)) {
                // A parameter segment accepts only decimal digits: with pattern "api/steps/{id}/",
                // the path "/api/steps/42/" gives id "42", while "/api/steps/x/" matches nothing.
                ok = all_digits(segments[i]);
                if (ok) m.params[want.substr(1, want.size() - 2)] = segments[i];
            } else {
                ok = want == segments[i];
            }
        }
        if (ok) {
            m.route = &compiled.route;
            return m;
        }
    }
    return std::nullopt;
}

Response options_response(const Route& route) {
    Response r = Response::json_text(
        200, "{\"name\":\"" + json_escape(display_name(route.view)) +
                 "\",\"description\":\"\",\"renders\":[\"application/json\"],"
                 "\"parses\":[\"application/json\",\"application/x-www-form-urlencoded\","
                 "\"multipart/form-data\"]}");
    r.headers["Allow"] = allowed_methods(route);
    return r;
}

Response error_response(int status, std::string_view detail) {
    return Response::json_text(status, "{\"detail\":\"" + json_escape(detail) + "\"}");
}

Response server_error() { return error_response(500, "A server error occurred."); }

Response answer_for_exception(const Request& request, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        // An HttpError carries its own answer. Any other exception is logged with its message and
        // answered with a generic 500, so the message does not reach the client.
        return Response::text(e.status, e.body, e.content_type);
    } catch (const std::exception& e) {
        LOG_ERROR("Internal Server Error: {} {}\n{}", request.method, request.path, e.what());
    } catch (...) {
        LOG_ERROR("Internal Server Error: {} {}\nunknown exception", request.method, request.path);
    }
    return server_error();
}

Response Router::dispatch(Request& request) const {
    auto m = match(request.path);
    // An unmatched path is answered before any guard runs.
    if (!m) return error_response(404, "Not found.");
    request.params = std::move(m->params);
    const Route& route = *m->route;

    try {
        // The guard runs before the method is chosen, so it also sees requests that end in 405 or
        // in the OPTIONS description.
        if (route.guard) {
            if (auto refused = route.guard(request)) return std::move(*refused);
        }
        const std::string wanted = request.method == "HEAD" ? "GET" : request.method;
        for (const auto& [method, handler] : route.methods) {
            if (method == wanted) return handler(request);
        }
        // OPTIONS gets the generated description only when the route has no handler of its own for
        // it.
        if (request.method == "OPTIONS") return options_response(route);
        Response r = error_response(405, "Method \"" + request.method + "\" not allowed.");
        r.headers["Allow"] = allowed_methods(route);
        return r;
    } catch (...) {
        return answer_for_exception(request, std::current_exception());
    }
}

Response Application::handle(Request& request) const {
    std::size_t passed = 0;
    std::optional<Response> answer;
    try {
        // The first layer whose on_request returns an answer stops the descent, and the router is
        // then skipped.
        for (; passed < layers.size() && !answer; ++passed)
            answer = layers[passed]->on_request(request);
        if (!answer) answer = router.dispatch(request);
    } catch (...) {
        answer = answer_for_exception(request, std::current_exception());
    }
    // Every answer passes back through every layer, in reverse order, even
    // one that a layer gave early: the security and frame headers belong on
    // redirects and preflight answers too.
    (void)passed;
    for (std::size_t i = layers.size(); i > 0; --i) {
        try {
            layers[i - 1]->on_response(request, *answer);
        } catch (...) {
            // An exception in one layer's on_response replaces the answer, and the remaining
            // layers still process the replacement.
            answer = answer_for_exception(request, std::current_exception());
        }
    }
    return std::move(*answer);
}

}  // namespace framework::http
