/*
 * Implements requests and answers: header lookup that ignores ASCII case, last-wins lookups in
 * forms and query strings, and the single read of a request body. The body source is read once,
 * either whole by body() or as multipart by form(); consumed_ records that it was read, and the
 * result is cached. form() streams each file part into a temporary file through PartWriter and
 * records the file in temporaries_, which the destructor unlinks unless forget_upload removed it.
 */
#include "framework/http/message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace framework::http {

namespace {
// Header names are ASCII; no locale is involved.
inline unsigned char lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Bytes are compared after lowering A to Z, so "Host" and "host" are the same key; when
        // one name is a prefix of the other, the shorter one sorts first.
        const unsigned char ca = lower(a[i]), cb = lower(b[i]);
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

std::optional<std::string> Form::last(std::string_view name) const {
    std::optional<std::string> found;
    // Scans every pair and keeps the last match: with fields a=1 then a=2 the result is "2".
    for (const auto& [key, value] : fields)
        if (key == name) found = value;
    return found;
}

const UploadedFile* Form::file(std::string_view name) const {
    const UploadedFile* found = nullptr;
    for (const auto& f : files)
        if (f.field == name) found = &f;
    return found;
}

namespace {

class StringSource final : public BodySource {
public:
    explicit StringSource(std::string body) : body_(std::move(body)) {}
    bool read(const Chunk& chunk) override {
        // An empty body never calls the callback and still counts as read.
        return body_.empty() || chunk(body_.data(), body_.size());
    }
    // An in-memory body cannot be read as multipart, so form() on it answers 400.
    bool read_multipart(const PartHeader&, const Chunk&) override { return false; }

private:
    std::string body_;
};

std::string temp_dir(const Limits& limits) {
    if (!limits.upload_dir.empty()) return limits.upload_dir;
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // Falls back to /tmp when the system's temporary directory cannot be found.
    return ec ? std::string("/tmp") : dir.string();
}

// Owns the descriptor of the upload part that is being written. The socket
// hands the body over in small pieces; writing them in larger blocks keeps
// the number of system calls per gigabyte down.
struct PartWriter {
    static constexpr std::size_t kBlock = 256 * 1024;
    int fd = -1;
    // Indexes, not pointers: the vectors grow while parts arrive.
    std::optional<std::size_t> file;
    std::optional<std::size_t> field;
    std::string path;
    std::string pending;
    std::string error;

    ~PartWriter() { close_fd(); }

    bool flush() {
        const char* data = pending.data();
        std::size_t len = pending.size();
        while (len > 0) {
            // Partial writes advance through pending, and an interrupted call is retried.
            const ssize_t n = ::write(fd, data, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = "cannot write the upload to " + path + ": " + std::strerror(errno);
                return false;
            }
            data += n;
            len -= static_cast<std::size_t>(n);
        }
        pending.clear();
        return true;
    }
    bool write(const char* data, std::size_t len) {
        pending.append(data, len);
        // Bytes collect in pending and are written only once 256 KiB have gathered; the remainder
        // is written by a later write or by close_fd.
        return pending.size() < kBlock || flush();
    }
    bool close_fd() {
        if (fd < 0) return true;
        bool ok = flush();
        const int rc = ::close(fd);
        fd = -1;
        // The first error is kept: a failed close does not replace an earlier write error.
        if (rc != 0 && error.empty()) error = "cannot write the upload to " + path + ": " + std::strerror(errno);
        return ok && rc == 0;
    }
};

}  // namespace

Request::~Request() {
    for (const auto& path : temporaries_) ::unlink(path.c_str());
}

const std::string* Request::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : query)
        if (key == name) found = value;
    return found;
}

void Request::set_body_source(std::unique_ptr<BodySource> source) { source_ = std::move(source); }

void Request::set_body(std::string body) {
    source_ = std::make_unique<StringSource>(std::move(body));
}

const std::string& Request::body() {
    if (consumed_) return body_;
    // consumed_ is set before reading, so a second call returns the cached text without touching
    // the source; after a failed read that text is empty.
    consumed_ = true;
    if (!source_) return body_;
    bool too_large = false;
    const std::size_t cap = limits.max_json_body;
    const bool ok = source_->read([&](const char* data, std::size_t len) {
        // Reading stops as soon as the body would pass max_json_body: with the default of 64 MiB,
        // a body of 64 MiB plus one byte gets 413, and the partial text is discarded.
        if (body_.size() + len > cap) {
            too_large = true;
            return false;
        }
        body_.append(data, len);
        return true;
    });
    if (too_large) {
        body_.clear();
        throw HttpError(413, R"({"detail":"Request body is too large."})");
    }
    if (!ok) throw HttpError(400, R"({"detail":"The request body could not be read."})");
    return body_;
}

const Form& Request::form() {
    if (form_) return *form_;
    // body() and form() exclude each other: after body() has run, this call answers 400.
    if (consumed_) throw HttpError(400, R"({"detail":"The request body was already read."})");
    consumed_ = true;
    form_.emplace();
    if (!source_) return *form_;

    const std::string dir = temp_dir(limits);
    PartWriter writer;
    bool field_too_large = false;
    std::size_t fields_total = 0;
    const bool ok = source_->read_multipart(
        [&](const std::string& name, const std::string& filename, const std::string& type) {
            // Each new part first flushes and closes the previous file, so at most one descriptor
            // is open at a time.
            if (!writer.close_fd()) return false;
            writer.file.reset();
            writer.field.reset();
            // A part without a filename is a text field and is kept in memory under the field
            // limits.
            if (filename.empty()) {
                form_->fields.emplace_back(name, std::string());
                writer.field = form_->fields.size() - 1;
                return true;
            }
            std::string pattern = dir + "/upload-XXXXXX";
            writer.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (writer.fd < 0) {
                writer.error = std::string("cannot create a temporary file in ") + dir + ": " +
                               std::strerror(errno);
                return false;
            }
            // The path is registered right after creation, so the destructor removes the file even
            // if a later part fails.
            temporaries_.push_back(pattern);
            form_->files.push_back(UploadedFile{name, filename, type, pattern, 0});
            writer.file = form_->files.size() - 1;
            writer.path = pattern;
            writer.pending.reserve(PartWriter::kBlock);
            return true;
        },
        [&](const char* data, std::size_t len) {
            if (writer.field) {
                std::string& value = form_->fields[*writer.field].second;
                fields_total += len;
                // Two limits apply: one field holds at most max_form_field bytes, and all text
                // fields together at most max_form_fields_total.
                if (value.size() + len > limits.max_form_field ||
                    fields_total > limits.max_form_fields_total) {
                    field_too_large = true;
                    return false;
                }
                value.append(data, len);
                return true;
            }
            // Content that arrives with no open part is dropped.
            if (!writer.file) return true;
            form_->files[*writer.file].size += len;
            return writer.write(data, len);
        });
    // The last file is closed before the errors are judged; a field limit ranks first, then a disk
    // error, then a parse failure.
    writer.close_fd();
    if (field_too_large) throw HttpError(413, R"({"detail":"The form's fields are too large."})");
    if (!writer.error.empty()) throw std::runtime_error(writer.error);
    if (!ok) throw HttpError(400, R"({"detail":"Multipart form parse error."})");
    return *form_;
}

void Request::forget_upload(const std::string& path) {
    // Once the path is dropped, the destructor no longer unlinks it.
    std::erase(temporaries_, path);
}

Response Response::json_text(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers["Content-Type"] = "application/json";
    return r;
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers["Content-Type"] = std::move(content_type);
    return r;
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

}  // namespace framework::http
