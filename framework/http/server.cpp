#include "framework/http/server.h"

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "framework/http/multipart.h"
#include "framework/log.h"

namespace framework::http {
namespace {

// The library parses multipart bodies slowly, byte by byte. Before the body
// is read, the content type of such a request is put aside under this name
// and the body is read raw and parsed by our own streaming parser.
constexpr const char* kMultipartType = "X-Ruxa-Multipart-Content-Type";

bool is_multipart(const httplib::Request& req) { return req.has_header(kMultipartType); }

bool starts_with_nocase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

void set_multipart_aside(const httplib::Request& const_req) {
    // The library hands the pre-routing handler a const view of a request it
    // owns and has not read the body of yet.
    auto& req = const_cast<httplib::Request&>(const_req);
    req.headers.erase(kMultipartType);
    auto it = req.headers.find("Content-Type");
    if (it == req.headers.end() || !starts_with_nocase(it->second, "multipart/form-data")) return;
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

bool iequals(std::string_view a, std::string_view b) {
    return !CaseInsensitiveLess{}(a, b) && !CaseInsensitiveLess{}(b, a);
}

void copy_in(const httplib::Request& in, Request& out, const Limits& limits) {
    out.method = in.method;
    out.path = in.path;
    const auto q = in.target.find('?');
    if (q != std::string::npos) out.query_string = in.target.substr(q + 1);
    for (const auto& [k, v] : in.params) out.query.emplace_back(k, v);
    for (const auto& [k, v] : in.headers)
        if (!iequals(k, kMultipartType)) out.headers.emplace(k, v);
    if (is_multipart(in)) out.headers["Content-Type"] = in.get_header_value(kMultipartType);
    out.remote_addr = in.remote_addr;
    out.limits = limits;
}

void copy_out(Response&& in, httplib::Response& out) {
    out.status = in.status;
    std::string content_type;
    for (auto& [k, v] : in.headers) {
        if (iequals(k, "Content-Type"))
            content_type = v;
        else if (!iequals(k, "Content-Length"))  // the library writes the length itself
            out.set_header(k, v);
    }
    if (!content_type.empty() || !in.body.empty()) out.set_content(in.body, content_type);
}

}  // namespace

struct Server::Impl {
    const Application& app;
    ServerOptions options;
    httplib::Server server;
    int bound_port = -1;

    Impl(const Application& a, ServerOptions o) : app(a), options(std::move(o)) {
        const int threads = std::max(1, options.threads);
        server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        server.set_read_timeout(options.read_timeout_seconds, 0);
        server.set_write_timeout(options.write_timeout_seconds, 0);
        server.set_keep_alive_timeout(5);
        server.set_keep_alive_max_count(100);
        // Headers and body leave in two writes; without this the body waits
        // for the client's delayed acknowledgement on every kept-alive request.
        server.set_tcp_nodelay(true);

        // Methods whose handlers get the body already read: refuse a large
        // body before the library buffers it.
        const std::size_t cap = options.limits.max_json_body;
        server.set_pre_routing_handler([cap](const httplib::Request& req, httplib::Response& res) {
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
