// The generic request layers. The administration site adds its session,
// CSRF, authentication and message layers in their places (see the
// application factory).
#pragma once

#include <string>
#include <vector>

#include "framework/http/router.h"

namespace framework::http {

// Forbids content-type sniffing and keeps the referrer and the opener to the
// same origin.
class SecurityHeadersLayer final : public Layer {
public:
    void on_response(Request&, Response& response) override;
};

// Redirects a path without its trailing slash to the slashed route.
class CommonLayer final : public Layer {
public:
    explicit CommonLayer(const Router& router) : router_(router) {}
    std::optional<Response> on_request(Request& request) override;

private:
    const Router& router_;
};

// Admits the listed origins; answers preflight requests itself. A request
// that can change something and comes from a page of another origin that is
// not listed is refused: browsers send such requests (forms, uploads,
// bodiless POSTs) without asking first.
class CorsLayer final : public Layer {
public:
    explicit CorsLayer(std::vector<std::string> allowed_origins)
        : allowed_(std::move(allowed_origins)) {}
    std::optional<Response> on_request(Request& request) override;
    void on_response(Request& request, Response& response) override;

private:
    bool allowed(const std::string& origin) const;
    std::vector<std::string> allowed_;
};

class FrameDenialLayer final : public Layer {
public:
    void on_response(Request&, Response& response) override;
};

}  // namespace framework::http
