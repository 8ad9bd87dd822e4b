// The HTTP server that hosts an Application: a fixed pool of worker threads,
// bodies handed to the handlers unread, and a clean stop on SIGINT/SIGTERM.
#pragma once

#include <memory>
#include <string>

#include "framework/http/router.h"

namespace framework::http {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8000;  // 0: any free port
    int threads = 8;
    int read_timeout_seconds = 10;   // the longest wait for the next bytes
    int write_timeout_seconds = 10;
    int head_timeout_milliseconds = 10'000;  // a whole request head, line by line
    std::size_t min_body_rate = 1024;        // bytes per second once a body runs 20 s
    Limits limits;
};

class Server {
public:
    Server(const Application& app, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening socket; false (with the reason logged) on failure.
    bool bind();
    int port() const;
    // Serves until stop() is called.
    bool run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Binds, serves and returns when SIGINT or SIGTERM arrives. Returns the
// process exit status.
int serve_until_signal(const Application& app, const ServerOptions& options);

}  // namespace framework::http
