#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testing_support {

TestServer::TestServer(std::shared_ptr<const framework::http::Application> app,
                       framework::http::ServerOptions options)
    : app_(std::move(app)) {
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is read back after bind.
    options.port = 0;
    server_ = std::make_unique<framework::http::Server>(*app_, options);
    if (!server_->bind()) throw std::runtime_error("test server cannot bind");
    port_ = server_->port();
    // The thread uses this object, so the destructor must stop and join it before the members go
    // away.
    thread_ = std::make_unique<std::thread>([this] { server_->run(); });
    // Wait until it answers.
    for (int i = 0; i < 200; ++i) {
        httplib::Client c("127.0.0.1", port_);
        if (c.Get("/__ping__")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TestServer::~TestServer() {
    server_->stop();
    thread_->join();
}

namespace {
Reply convert(const httplib::Result& r) {
    // A result without a response, such as a connection error or timeout, throws with the
    // library's error text.
    if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
    Reply out;
    out.status = r->status;
    out.body = r->body;
    // A header that repeats in the reply keeps the value assigned last.
    for (const auto& [k, v] : r->headers) out.headers[k] = v;
    return out;
}
}  // namespace

Reply http_get(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(3, 0);
    auto r = c.Get(path);
    // Unlike request, a failed GET returns a default Reply with status 0 instead of throwing.
    if (!r) return {};
    return convert(r);
}

Reply TestServer::request(const std::string& method, const std::string& path,
                          const std::string& body, const std::string& content_type,
                          const std::map<std::string, std::string>& headers) const {
    httplib::Client c("127.0.0.1", port_);
    // Allows up to 120 s for the reply before the client gives up.
    c.set_read_timeout(120, 0);
    httplib::Headers h;
    for (const auto& [k, v] : headers) h.emplace(k, v);
    // GET, HEAD and OPTIONS send no body; the other methods send body with content_type; any other
    // method name throws.
    if (method == "GET") return convert(c.Get(path, h));
    if (method == "HEAD") return convert(c.Head(path, h));
    if (method == "OPTIONS") return convert(c.Options(path, h));
    if (method == "DELETE") return convert(c.Delete(path, h, body, content_type));
    if (method == "POST") return convert(c.Post(path, h, body, content_type));
    if (method == "PUT") return convert(c.Put(path, h, body, content_type));
    if (method == "PATCH") return convert(c.Patch(path, h, body, content_type));
    throw std::runtime_error("unsupported method " + method);
}

Reply TestServer::multipart(const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::vector<FilePart>& files) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    httplib::MultipartFormDataItems items;
    for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
    // Files go as application/octet-stream with their filename; plain fields carry neither a
    // filename nor a type.
    for (const auto& f : files) items.push_back({f.field, f.content, f.filename, "application/octet-stream"});
    return convert(c.Post(path, items));
}

namespace {
// A connected socket to the port on loopback, or -1.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the socket and returns -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}
}  // namespace

void TestServer::raw_slowly(const std::string& lines, std::chrono::milliseconds pause) const {
    const int fd = connect_loopback(port_);
    if (fd >= 0) {
        std::size_t start = 0;
        while (start < lines.size()) {
            const auto end = std::min(lines.find('\n', start) + 1, lines.size());
            // A failed send, as after the server has closed the connection, ends the loop.
            if (::send(fd, lines.data() + start, end - start, MSG_NOSIGNAL) <= 0) break;
            start = end;
            std::this_thread::sleep_for(pause);
        }
        ::close(fd);
    }
}

std::string TestServer::raw(const std::string& bytes, int timeout_ms) const {
    const int fd = connect_loopback(port_);
    if (fd < 0) throw std::runtime_error("cannot connect");
    std::size_t sent = 0;
    // Loops because send may take only part of the buffer; a failed send stops sending, but
    // whatever the server sent back is still read.
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reads until the peer closes or errors (recv returns 0 or less) or the deadline passes; each
    // poll waits at most 50 ms so the deadline is checked between waits.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error just retries until the deadline.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace testing_support
