// A small HTTP client and an in-process server for tests, so that test files
// stay free of the HTTP library's header.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/http/message.h"
#include "framework/http/router.h"
#include "framework/http/server.h"

namespace testing_support {

struct Reply {
    int status = 0;
    framework::http::Headers headers;
    std::string body;
    bool has(const std::string& header) const { return headers.contains(header); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct FilePart {
    std::string field;
    std::string filename;
    std::string content;
};

// A GET to a server on loopback; status 0 when nothing answers within 3 s.
Reply http_get(int port, const std::string& path);

class TestServer {
public:
    explicit TestServer(std::shared_ptr<const framework::http::Application> app,
                        framework::http::ServerOptions options = {});
    ~TestServer();
    int port() const { return port_; }

    Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& content_type = "",
                  const std::map<std::string, std::string>& headers = {}) const;
    Reply get(const std::string& path) const { return request("GET", path); }
    Reply post_json(const std::string& path, const std::string& json) const {
        return request("POST", path, json, "application/json");
    }
    Reply multipart(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::vector<FilePart>& files) const;

    // Sends raw bytes on a new connection and returns what came back (up to
    // the connection's close or `timeout_ms`).
    std::string raw(const std::string& bytes, int timeout_ms = 2000) const;
    // Sends one line at a time with a pause after each; stops when the
    // server closes the connection.
    void raw_slowly(const std::string& lines, std::chrono::milliseconds pause) const;

private:
    std::shared_ptr<const framework::http::Application> app_;
    std::unique_ptr<framework::http::Server> server_;
    std::unique_ptr<std::thread> thread_;
    int port_ = 0;
};

}  // namespace testing_support
