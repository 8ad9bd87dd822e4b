/*
 * Runs a one-request-per-connection HTTP server on a loopback port picked by the kernel, for tests
 * of HTTP clients. The constructor binds the socket and starts an acceptor thread. accept_loop
 * gives each connection its own thread running serve. serve reads the head up to the blank line,
 * parses it with parse_request, records it under mutex_ and writes back the handler's
 * ScriptedAnswer. requests() and clear_requests() share that mutex with the connection threads.
 * The destructor stops accepting by shutting the listening socket down and joins the acceptor
 * before the connection threads, so connections_ no longer grows while it is walked.
 */
#include "tests/support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace testing_support {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // Each char goes through unsigned char because std::tolower on a negative char value is
    // undefined. Strings of different length fail before any char is compared.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            // A status that is not listed still gets a reason phrase, so the status line always
            // has three parts.
            return "Status";
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // With MSG_NOSIGNAL, a peer that has closed yields an error instead of raising SIGPIPE. A
        // send that times out or returns 0 ends with false. A partial send loops on the remaining
        // bytes.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool parse_request(const std::string& head, RawRequest& request) {
    std::size_t line_end = head.find("\r\n");
    // serve calls this only once the head holds a blank line, so a CRLF is always found. The
    // version after the second space is ignored. For "GET /x HTTP/1.1", sp1 is 3, sp2 is 6 and the
    // target is the 2 bytes from offset 4, "/x".
    const std::string_view first(head.data(), line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t at = line_end + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        const std::string_view line(head.data() + at,
                                    (end == std::string::npos ? head.size() : end) - at);
        // The empty line that ends the head stops the scan, so any body bytes read along with the
        // head are never parsed.
        if (line.empty()) break;
        const auto colon = line.find(':');
        // Lines without a colon are dropped, and a repeated header is kept as a separate pair.
        if (colon != std::string_view::npos)
            request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return true;
}

}  // namespace

std::string RawRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return "";
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, after the socket listens and port_ is set, so a throw above never
    // leaves a running thread behind.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : connections_) t.join();
}

std::string ScriptedHttpServer::url(const std::string& target) const {
    // Uses the same loopback address that the listener is bound to.
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<RawRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, because connection threads append to the list at the
    // same time.
    return requests_;
}

void ScriptedHttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void ScriptedHttpServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Any other failure ends the loop, including the failure that the destructor's
            // shutdown causes.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // A client that stops reading must not hold the test up for long.
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Only this thread touches connections_ until the destructor joins it.
        connections_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void ScriptedHttpServer::serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A peer that closes, errors or reaches the 5 second receive timeout gets no reply. The 64
        // KiB limit is tested before the append, so the head can grow past it by one buffer.
        if (n <= 0 || head.size() > 65536) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    RawRequest request;
    if (!parse_request(head, request)) return;
    {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so a request whose handler throws still
        // shows in requests().
        requests_.push_back(request);
    }
    ScriptedAnswer answer;
    try {
        answer = handler_(request);
    } catch (const std::exception& e) {
        // An exception from the handler becomes a 500 whose body is the exception text.
        answer = {.status = 500, .body = e.what()};
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    // Content-Length counts the whole body even when cut_after sends fewer bytes, which lets a
    // test script a truncated response.
    if (answer.content_length)
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // A HEAD answer keeps its headers, Content-Length included, but sends no body.
    if (!send_all(fd, out) || request.method == "HEAD") return;
    const std::string_view body =
        std::string_view(answer.body).substr(0, std::min(answer.cut_after, answer.body.size()));
    // After the body, the write side is shut down, which is how the client sees the end of a body
    // sent without Content-Length.
    send_all(fd, body);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace testing_support
