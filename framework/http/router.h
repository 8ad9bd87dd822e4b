// Routes as data, the router that matches them exactly, and the ordered
// request layers that every request passes on its way in and out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/http/message.h"

namespace framework::http {

using Handler = std::function<Response(Request&)>;
// Runs before method dispatch and before the body is read; an answer stops
// the request there.
using Guard = std::function<std::optional<Response>(Request&)>;

struct Route {
    std::string pattern;  // relative to its prefix; "{name}" matches decimal digits
    std::string view;     // handler name, shown in OPTIONS answers
    std::vector<std::pair<std::string, Handler>> methods;
    Guard guard = nullptr;
};

class Router {
public:
    void include(const std::string& prefix, const std::vector<Route>& routes);

    struct Match {
        const Route* route = nullptr;
        std::map<std::string, std::string> params;
    };
    std::optional<Match> match(std::string_view path) const;

    // Guard, method dispatch (405 with Allow, OPTIONS, HEAD as GET) and the
    // route's handler. 404 when nothing matches.
    Response dispatch(Request& request) const;

private:
    struct Compiled {
        std::vector<std::string> segments;  // "{x}" marks a parameter
        Route route;
    };
    std::vector<Compiled> routes_;
};

class Layer {
public:
    virtual ~Layer() = default;
    virtual std::optional<Response> on_request(Request&) { return std::nullopt; }
    virtual void on_response(Request&, Response&) {}
};

class Application {
public:
    Router router;
    std::vector<std::unique_ptr<Layer>> layers;

    // Never throws: an unexpected failure is logged and answered with 500.
    Response handle(Request& request) const;
};

// The standard answer to OPTIONS: the route's name and what it renders and
// parses, with the Allow header. A route that maps OPTIONS to a handler of
// its own can still give this answer.
Response options_response(const Route& route);

Response error_response(int status, std::string_view detail);
Response server_error();
// Turns an exception escaping a handler into an answer: HttpError as given,
// anything else logged and answered 500 without detail.
Response answer_for_exception(const Request& request, std::exception_ptr error);

}  // namespace framework::http
