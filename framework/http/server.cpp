#include "framework/http/server.h"

#include <httplib.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <charconv>
#include <thread>

#include "framework/http/multipart.h"
#include "framework/log.h"
#include "framework/util/text.h"

namespace framework::http {
namespace {

constexpr std::size_t kKeepAliveRequests = 100;

// The library parses multipart bodies slowly, byte by byte. Before the body
// is read, the content type of such a request is put aside under this name
// and the body is read raw and parsed by our own streaming parser.
constexpr const char* kMultipartType = "X-Ruxa-Multipart-Content-Type";

bool is_multipart(const httplib::Request& req) { return req.has_header(kMultipartType); }

void set_multipart_aside(const httplib::Request& const_req) {
    // The library hands the pre-routing handler a const view of a request it
    // owns and has not read the body of yet.
    auto& req = const_cast<httplib::Request&>(const_req);
    req.headers.erase(kMultipartType);
    auto it = req.headers.find("Content-Type");
    if (it == req.headers.end() || !util::ascii_lower(it->second).starts_with("multipart/form-data")) return;
    req.headers.emplace(kMultipartType, it->second);
    it->second = "application/octet-stream";
}

HttpError unsupported() {
    return HttpError(415, "{\"detail\":\"Unsupported media type in request.\"}");
}

// A request without Content-Length and without chunked transfer coding has
// no body; the library would read until the client closes the connection.
bool has_body(const httplib::Request& req) {
    return req.has_header("Content-Length") ||
           req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

class ReaderSource final : public BodySource {
public:
    ReaderSource(const httplib::Request& req, const httplib::ContentReader& reader)
        : req_(req), reader_(reader) {
        used_ = !has_body(req);
    }

    bool read(const Chunk& chunk) override {
        if (!has_body(req_)) return true;
        // The library parses multipart bodies itself and cannot hand them out
        // raw; JSON endpoints refuse them before reading.
        if (is_multipart(req_)) throw unsupported();
        used_ = true;
        return reader_([&](const char* d, std::size_t n) { return chunk(d, n); });
    }

    bool read_multipart(const PartHeader& header, const Chunk& chunk) override {
        if (!is_multipart(req_)) throw unsupported();
        if (!has_body(req_)) return true;
        used_ = true;
        const auto boundary = multipart_boundary(req_.get_header_value(kMultipartType));
        if (!boundary) return false;
        MultipartParser parser(*boundary);
        const bool ok = reader_([&](const char* d, std::size_t n) { return parser.feed(d, n, header, chunk); });
        return ok && parser.done();
    }

    // Reads and drops a body that the handler left unread, so that the next
    // request on a kept-alive connection starts where it should.
    void drain() {
        if (used_) return;
        used_ = true;
        reader_([](const char*, std::size_t) { return true; });
    }

private:
    const httplib::Request& req_;
    const httplib::ContentReader& reader_;
    bool used_ = false;
};

void copy_in(const httplib::Request& in, Request& out, const Limits& limits) {
    out.method = in.method;
    out.path = in.path;
    const auto q = in.target.find('?');
    if (q != std::string::npos) out.query_string = in.target.substr(q + 1);
    for (const auto& [k, v] : in.params) out.query.emplace_back(k, v);
    for (const auto& [k, v] : in.headers)
        if (!util::iequals_ascii(k, kMultipartType)) out.headers.emplace(k, v);
    if (is_multipart(in)) out.headers["Content-Type"] = in.get_header_value(kMultipartType);
    out.remote_addr = in.remote_addr;
    out.limits = limits;
}

void copy_out(Response&& in, httplib::Response& out) {
    out.status = in.status;
    std::string content_type;
    for (auto& [k, v] : in.headers) {
        if (util::iequals_ascii(k, "Content-Type"))
            content_type = v;
        else if (!util::iequals_ascii(k, "Content-Length"))  // the library writes the length itself
            out.set_header(k, v);
    }
    if (!content_type.empty() || !in.body.empty()) out.set_content(in.body, content_type);
}


// ---------------------------------------------------------------------------
// Connections. The library reads a request head line by line with a time
// limit per read only, so a client that sends one byte now and then would
// hold a worker forever. Each connection is served here instead, through a
// stream that gives the request head a total deadline and the body a
// minimum rate, and that reads the socket in large blocks.

using Clock = std::chrono::steady_clock;

struct StreamLimits {
    std::chrono::milliseconds read_timeout;
    std::chrono::milliseconds write_timeout;
    std::chrono::milliseconds head_deadline;
    std::chrono::milliseconds keep_alive;
    std::size_t min_body_rate;  // bytes per second, judged after the first 20 s
};

class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, const StreamLimits& limits) : sock_(sock), limits_(limits) {}

    // A new request on the connection: its head must arrive in time.
    void begin_request() {
        request_start_ = Clock::now();
        head_done_ = false;
    }
    void head_done() {
        head_done_ = true;
        body_start_ = Clock::now();
        body_bytes_ = 0;
    }

    bool is_readable() const override { return off_ < len_ || wait(POLLIN, read_budget()); }
    bool is_writable() const override { return wait(POLLOUT, limits_.write_timeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (off_ < len_) {
            const std::size_t n = std::min(size, len_ - off_);
            std::memcpy(ptr, buffer_ + off_, n);
            off_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!too_slow() && wait(POLLIN, read_budget())) {
            ssize_t n;
            do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                broken_ = true;
                return n;
            }
            if (head_done_) body_bytes_ += static_cast<std::size_t>(n);
            off_ = 0;
            len_ = static_cast<std::size_t>(n);
            return read(ptr, size);
        }
        broken_ = true;
        return -1;
    }

    // A read failed or ran out of time: the connection is done for, even
    // where the library answers 400 and would go on reading from it.
    bool broken() const { return broken_; }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait(POLLOUT, limits_.write_timeout)) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return sock_; }

    // Waits for the next request between requests on a kept-alive connection.
    bool wait_for_request(const std::function<bool()>& running) const {
        const auto until = Clock::now() + limits_.keep_alive;
        while (running()) {
            if (off_ < len_) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            if (wait(POLLIN, std::min(left, std::chrono::milliseconds(100)))) return true;
        }
        return false;
    }

private:
    std::chrono::milliseconds read_budget() const {
        auto budget = limits_.read_timeout;
        if (!head_done_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                request_start_ + limits_.head_deadline - Clock::now());
            budget = std::min(budget, left);
        }
        return budget;
    }

    bool too_slow() const {
        if (!head_done_) return false;
        const double seconds = std::chrono::duration<double>(Clock::now() - body_start_).count();
        return seconds > 20.0 && static_cast<double>(body_bytes_) < seconds * static_cast<double>(limits_.min_body_rate);
    }

    bool wait(short events, std::chrono::milliseconds budget) const {
        if (budget.count() <= 0) return false;
        pollfd p{sock_, events, 0};
        int rc;
        do rc = ::poll(&p, 1, static_cast<int>(budget.count()));
        while (rc < 0 && errno == EINTR);
        return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }

    template <class F>
    void address(F f, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (f(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    int sock_;
    StreamLimits limits_;
    char buffer_[64 * 1024];
    std::size_t off_ = 0, len_ = 0;
    Clock::time_point request_start_ = Clock::now(), body_start_ = Clock::now();
    std::size_t body_bytes_ = 0;
    bool head_done_ = false;
    bool broken_ = false;
};

// The stream of the request that this worker thread is serving.
thread_local ConnectionStream* t_stream = nullptr;

class HttpServer final : public httplib::Server {
public:
    explicit HttpServer(const StreamLimits& limits) : limits_(limits) {}
    void set_limits(const StreamLimits& limits) { limits_ = limits; }

private:
    // Replaces the library's connection loop (same keep-alive rules).
    bool process_and_close_socket(socket_t sock) override {
        auto stream = std::make_unique<ConnectionStream>(sock, limits_);
        t_stream = stream.get();
        bool ok = false;
        for (std::size_t left = kKeepAliveRequests; left > 0; --left) {
            if (!stream->wait_for_request([this] { return is_running(); })) break;
            stream->begin_request();
            bool closed = false;
            ok = process_request(*stream, left == 1, closed, nullptr);
            if (!ok || closed || stream->broken()) break;
        }
        t_stream = nullptr;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    StreamLimits limits_;
};

}  // namespace

struct Server::Impl {
    const Application& app;
    ServerOptions options;
    HttpServer server;
    int bound_port = -1;

    Impl(const Application& a, ServerOptions o)
        : app(a),
          options(std::move(o)),
          server(StreamLimits{std::chrono::seconds(options.read_timeout_seconds),
                              std::chrono::seconds(options.write_timeout_seconds),
                              std::chrono::milliseconds(options.head_timeout_milliseconds),
                              std::chrono::seconds(5), options.min_body_rate}) {
        const int threads = std::max(1, options.threads);
        server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        // Headers and body leave in two writes; without this the body waits
        // for the client's delayed acknowledgement on every kept-alive request.
        server.set_tcp_nodelay(true);

        // Methods whose handlers get the body already read: refuse a large
        // body before the library buffers it.
        const std::size_t cap = options.limits.max_json_body;
        server.set_pre_routing_handler([cap](const httplib::Request& req, httplib::Response& res) {
            // The head is in: from here on the body's rate counts.
            if (t_stream) t_stream->head_done();
            set_multipart_aside(req);
            if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS")
                return httplib::Server::HandlerResponse::Unhandled;
            const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") !=
                                 std::string::npos;
            std::uint64_t length = 0;
            if (req.has_header("Content-Length")) {
                const std::string text = req.get_header_value("Content-Length");
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
                if (ec != std::errc() || end != text.data() + text.size()) length = UINT64_MAX;
            }
            if (!chunked && length <= cap) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 413;
            res.set_header("Connection", "close");
            res.set_content("{\"detail\":\"Request body is too large.\"}", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });

        auto plain = [this](const httplib::Request& req, httplib::Response& res) {
            Request request;
            copy_in(req, request, options.limits);
            request.set_body(req.body);
            copy_out(app.handle(request), res);
        };
        auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
            Request request;
            copy_in(req, request, options.limits);
            auto source = std::make_unique<ReaderSource>(req, reader);
            ReaderSource* raw = source.get();
            request.set_body_source(std::move(source));
            Response answer = app.handle(request);
            try {
                raw->drain();
            } catch (...) {
                answer.headers["Connection"] = "close";
            }
            copy_out(std::move(answer), res);
        };
        server.Get(".*", plain);
        server.Options(".*", plain);
        server.Post(".*", streamed);
        server.Put(".*", streamed);
        server.Patch(".*", streamed);
        server.Delete(".*", streamed);

        server.set_exception_handler(
            [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
                Request r;
                r.method = req.method;
                r.path = req.path;
                copy_out(answer_for_exception(r, ep), res);
            });
    }
};

Server::Server(const Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() = default;

bool Server::bind() {
    if (impl_->options.port == 0) {
        impl_->bound_port = impl_->server.bind_to_any_port(impl_->options.host);
        if (impl_->bound_port < 0) {
            LOG_ERROR("Cannot listen on {}: no free port", impl_->options.host);
            return false;
        }
        return true;
    }
    if (!impl_->server.bind_to_port(impl_->options.host, impl_->options.port)) {
        LOG_ERROR("Cannot listen on {}:{}", impl_->options.host, impl_->options.port);
        return false;
    }
    impl_->bound_port = impl_->options.port;
    return true;
}

int Server::port() const { return impl_->bound_port; }

bool Server::run() { return impl_->server.listen_after_bind(); }

void Server::stop() { impl_->server.stop(); }

int serve_until_signal(const Application& app, const ServerOptions& options) {
    // Block the stop signals in every thread; one thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Server server(app, options);
    if (!server.bind()) return 1;

    std::atomic<bool> done{false};
    std::thread waiter([&] {
        while (!done) {
            timespec timeout{0, 200'000'000};
            const int sig = sigtimedwait(&stop_signals, nullptr, &timeout);
            if (sig == SIGINT || sig == SIGTERM) {
                LOG_INFO("Stopping the server (signal {})", sig);
                server.stop();
                return;
            }
        }
    });
    LOG_INFO("Serving on http://{}:{}/", options.host, server.port());
    const bool ok = server.run();
    done = true;
    waiter.join();
    return ok ? 0 : 1;
}

}  // namespace framework::http
