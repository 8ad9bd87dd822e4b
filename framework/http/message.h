// Requests and answers as the service's own layers see them. The HTTP server
// library stays behind server.cpp; everything else works with these types.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace framework::http {

struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

// A file part of a multipart upload, already streamed to disk.
struct UploadedFile {
    std::string field;
    std::string filename;
    std::string content_type;
    std::string path;  // temporary file; removed when the request ends unless moved
    std::uint64_t size = 0;
};

struct Form {
    std::vector<std::pair<std::string, std::string>> fields;  // in arrival order
    std::vector<UploadedFile> files;

    // The last occurrence of a field counts, as browsers' forms expect.
    std::optional<std::string> last(std::string_view name) const;
    const UploadedFile* file(std::string_view name) const;
};

// Where the body comes from. The server hands the body over unread so that a
// handler (or a guard in front of it) decides whether and how to read it.
class BodySource {
public:
    using Chunk = std::function<bool(const char*, std::size_t)>;
    using PartHeader = std::function<bool(const std::string& name, const std::string& filename,
                                          const std::string& content_type)>;
    virtual ~BodySource() = default;
    virtual bool read(const Chunk& chunk) = 0;
    virtual bool read_multipart(const PartHeader& header, const Chunk& chunk) = 0;
};

// An answer produced by a layer of the service for a request it refuses
// (bad JSON, too large, wrong media type). The router turns it into a reply.
struct HttpError : std::runtime_error {
    int status;
    std::string body;
    std::string content_type;
    HttpError(int status, std::string body, std::string content_type = "application/json")
        : std::runtime_error("http error"),
          status(status),
          body(std::move(body)),
          content_type(std::move(content_type)) {}
};

struct Limits {
    std::size_t max_json_body = 64u * 1024u * 1024u;
    std::size_t max_form_field = 1024u * 1024u;
    std::size_t max_form_fields_total = 2u * 1024u * 1024u;  // all text fields of one form
    std::string upload_dir;  // empty: the system's temporary directory
};

class Request {
public:
    std::string method;  // upper case, as sent
    std::string path;    // starts with "/"
    std::string query_string;
    std::vector<std::pair<std::string, std::string>> query;
    Headers headers;
    std::map<std::string, std::string> params;  // from the route pattern
    std::string remote_addr;
    std::map<std::string, std::any> context;    // per-request values of layers and guards
    Limits limits;

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    const std::string* header(std::string_view name) const;
    std::optional<std::string> query_value(std::string_view name) const;  // last occurrence

    void set_body_source(std::unique_ptr<BodySource> source);
    void set_body(std::string body);  // in-memory body (tests, small bodies)

    bool body_consumed() const { return consumed_; }
    // The raw body, read whole up to limits.max_json_body (413 beyond).
    const std::string& body();
    // Streams a multipart body; file parts go to temporary files on disk.
    const Form& form();

    // Temporary files that the handler moved away are no longer removed.
    void forget_upload(const std::string& path);

private:
    std::unique_ptr<BodySource> source_;
    bool consumed_ = false;
    std::string body_;
    std::optional<Form> form_;
    std::vector<std::string> temporaries_;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    static Response json_text(int status, std::string body);
    static Response text(int status, std::string body, std::string content_type);
    static Response empty(int status);
};

}  // namespace framework::http
