// A scripted HTTP/1.1 server on loopback for testing HTTP clients. The test's
// handler makes every answer; every request is recorded with its headers in
// the order in which they were sent. One request per connection.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RawRequest {
    std::string method;
    std::string target;
    HeaderPairs headers;                                // as sent, in order
    std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

struct ScriptedAnswer {
    int status = 200;
    HeaderPairs headers;
    std::string body;  // not sent in answer to HEAD
    // Without a length the body ends when the connection closes.
    bool content_length = true;
    // Sends only this many bytes of the body, then drops the connection.
    std::size_t cut_after = std::numeric_limits<std::size_t>::max();
};

class ScriptedHttpServer {
  public:
    using Handler = std::function<ScriptedAnswer(const RawRequest&)>;
    explicit ScriptedHttpServer(Handler handler);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& target) const;
    std::vector<RawRequest> requests() const;
    void clear_requests();

  private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace testing_support
