/*
 * Implements the downloader's HTTP client on libcurl. head runs one blocking easy transfer that
 * records the status and the last header block's Content-Length. get drives an easy handle through
 * a private multi handle, so the body is pulled only as fast as the reader asks for it. Both share
 * Easy, which owns a handle and applies the common URL, protocol, TLS, timeout and stall settings,
 * and parse_header_line, which classifies each raw header line. CurlBody's constructor configures
 * and registers the transfer, open pumps until the final answer's headers are in, and read then
 * pumps one parked chunk at a time.
 */
#include "backend/cluster/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

namespace backend::cluster {
namespace {

// Seconds allowed to establish a connection, applied to both HEAD and GET through common.
constexpr long kConnectTimeoutSeconds = 30;
// A whole-request limit for HEAD only; GET gets no overall limit, just the stall rule below.
constexpr long kHeadTimeoutSeconds = 120;
// A transfer that moves less than a byte a second for this long is dead.
constexpr long kStallSeconds = 120;
// Redirect limit for GET; HEAD does not follow redirects at all.
constexpr long kMaxRedirects = 20;

// curl_global_init must run once, before any handle exists. call_once guarantees this even with
// concurrent callers, and if the lambda throws, the flag stays unset, so a later call tries again.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw FetchError("the HTTP client cannot be initialised");
    });
}

// Strips spaces and tabs at the front, and those plus CR and LF at the back, so "Content-Length:
// 42\r\n" yields a clean name and value; a CR at the front is kept.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Header names may arrive in any case, so they are compared ASCII case-insensitively; tolower gets
// unsigned char because a negative char is undefined behaviour there.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One header line as libcurl hands it over: the status line, a header, or the
// blank line that ends a header block.
struct HeaderLine {
    enum Kind { status, field, end } kind;
    long code = 0;
    // Views into libcurl's buffer, valid only during the callback that parsed the line.
    std::string_view name, value;
};

// Example: "HTTP/1.1 206 Partial" gives status 206, read from the three characters after the first
// space. A non-digit among them resets what was accumulated, and a status line with no space gives
// 0. A line with no colon becomes a field whose name is the whole text and whose value is empty.
HeaderLine parse_header_line(std::string_view line) {
    line = trim(line);
    if (line.empty()) return {HeaderLine::end};
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        long code = 0;
        if (space != std::string_view::npos)
            for (char c : line.substr(space + 1, 3))
                code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : 0;
        return {HeaderLine::status, code};
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return {HeaderLine::field, 0, line, {}};
    return {HeaderLine::field, 0, trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

// Owns one easy handle for its whole lifetime; copying is deleted so curl_easy_cleanup runs
// exactly once per handle.
struct Easy {
    CURL* handle;
    // libcurl writes its detailed message here once CURLOPT_ERRORBUFFER points at it; it starts
    // zeroed so message can tell whether anything was written.
    char error[CURL_ERROR_SIZE] = {};

    Easy() : handle(curl_easy_init()) {
        if (!handle) throw FetchError("the HTTP client cannot start a transfer");
    }
    ~Easy() { curl_easy_cleanup(handle); }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    // Turns every setopt failure into a FetchError, so an option the linked library rejects stops
    // the request instead of being silently dropped.
    template <typename T>
    void set(CURLoption option, T value) {
        const CURLcode rc = curl_easy_setopt(handle, option, value);
        if (rc != CURLE_OK) throw FetchError(curl_easy_strerror(rc));
    }

    // Settings shared by HEAD and GET: no signals for timeouts; only http and https, both for the
    // first request and for redirects; peer certificate and host name verified; a transfer below 1
    // byte a second for kStallSeconds is aborted.
    void common(const std::string& url) {
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_ERRORBUFFER, error);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    }

    // libcurl's own detail when it gave one, its general text otherwise.
    std::string message(CURLcode rc) const {
        return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    }
};

// Owns the request-header list and frees it on scope exit. curl_slist_append returns null on
// failure and leaves the old list intact, so the old pointer is kept and still freed.
struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void append(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) throw FetchError("out of memory");
        list = grown;
    }
};

// The body is handed over piece by piece: libcurl's write callback parks one
// chunk (at most CURL_MAX_WRITE_SIZE bytes) and pauses the transfer until
// the reader has taken it, so memory stays flat whatever the body's size.
class CurlBody final : public BodyStream {
  public:
    // If adding to the multi handle fails, the multi handle is freed right here, because a
    // constructor that throws never runs its own destructor.
    explicit CurlBody(const std::string& url) : multi_(curl_multi_init()) {
        if (!multi_) throw FetchError("the HTTP client cannot start a transfer");
        easy_.common(url);
        easy_.set(CURLOPT_HTTPGET, 1L);
        easy_.set(CURLOPT_FOLLOWLOCATION, 1L);
        easy_.set(CURLOPT_MAXREDIRS, kMaxRedirects);
        easy_.set(CURLOPT_HEADERFUNCTION, &CurlBody::on_header);
        // Both callbacks get this pointer. It stays valid because CurlBody, like its Easy member,
        // can be neither copied nor moved.
        easy_.set(CURLOPT_HEADERDATA, this);
        easy_.set(CURLOPT_WRITEFUNCTION, &CurlBody::on_data);
        easy_.set(CURLOPT_WRITEDATA, this);
        if (curl_multi_add_handle(multi_, easy_.handle) != CURLM_OK) {
            curl_multi_cleanup(multi_);
            throw FetchError("the HTTP client cannot start a transfer");
        }
    }

    // Detaches the easy handle before freeing the multi handle; easy_ is cleaned up afterwards by
    // its own destructor. Dropping the stream mid-body abandons the transfer this way.
    ~CurlBody() override {
        curl_multi_remove_handle(multi_, easy_.handle);
        curl_multi_cleanup(multi_);
    }

    // Runs the transfer until the final answer's headers are in.
    void open() {
        // A connection or TLS failure before the final headers surfaces here, so get never hands
        // out a stream for a request that could not start.
        pump([this] { return final_headers_; });
        if (done_ && result_ != CURLE_OK) throw FetchError(easy_.message(result_));
    }

    // Serves the parked chunk in pieces of at most size bytes and pumps for a new chunk only when
    // the current one is used up. Example: a 16384-byte chunk read with size 4096 takes four
    // calls, and the fifth call pumps. Returns 0 only once the transfer is done with nothing left.
    // A libcurl error throws instead, so a cut-off body is not taken for a complete one.
    std::size_t read(char* buffer, std::size_t size) override {
        if (offset_ == pending_.size()) {
            pending_.clear();
            offset_ = 0;
            pump([this] { return !pending_.empty(); });
        }
        if (offset_ < pending_.size()) {
            const std::size_t n = std::min(size, pending_.size() - offset_);
            std::memcpy(buffer, pending_.data() + offset_, n);
            offset_ += n;
            return n;
        }
        if (result_ != CURLE_OK) throw FetchError(easy_.message(result_));
        return 0;
    }

  private:
    // Each status line starts a new header block and forgets the previous block's Location.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* body = static_cast<CurlBody*>(self);
        const HeaderLine line = parse_header_line({data, size * count});
        if (body->final_headers_) return size * count;  // trailers
        // Example: a 100 block ends below 200 and is skipped, and a 302 with Location is skipped
        // because libcurl follows it. A 302 without Location, or a 404, becomes the final answer.
        switch (line.kind) {
            case HeaderLine::status:
                body->status_ = line.code;
                body->has_location_ = false;
                break;
            case HeaderLine::field:
                if (iequals(line.name, "Location")) body->has_location_ = true;
                break;
            case HeaderLine::end:
                // Interim answers and redirects that libcurl follows are not
                // the answer whose body we want.
                if (body->status_ >= 200 &&
                    !(body->status_ >= 300 && body->status_ < 400 && body->has_location_))
                    body->final_headers_ = true;
                break;
        }
        return size * count;
    }

    // The only way to refuse a chunk is to pause. While the reader still has unread bytes,
    // CURL_WRITEFUNC_PAUSE makes libcurl keep this chunk and offer it again after unpausing, and
    // paused_ tells pump to unpause. Otherwise the chunk replaces pending_ wholesale.
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
        auto* body = static_cast<CurlBody*>(self);
        if (body->offset_ < body->pending_.size()) {
            body->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        body->pending_.assign(data, size * count);
        body->offset_ = 0;
        return size * count;
    }

    // Each round first unpauses a parked transfer, which may deliver the chunk at once. It then
    // performs, collects the done message, and waits up to one second for socket activity only
    // when nothing changed. The wait is skipped when paused_ was just set, since only an unpause
    // can release the chunk libcurl holds.
    void pump(const std::function<bool()>& ready) {
        while (!ready() && !done_) {
            if (paused_) {
                paused_ = false;
                // May hand the parked chunk to on_data at once.
                const CURLcode rc = curl_easy_pause(easy_.handle, CURLPAUSE_CONT);
                if (rc != CURLE_OK) throw FetchError(easy_.message(rc));
                if (ready()) break;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi_, &running);
            if (mc != CURLM_OK) throw FetchError(curl_multi_strerror(mc));
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
                if (msg->msg == CURLMSG_DONE) {
                    // done_ is never cleared; result_ keeps the transfer's CURLcode for open and
                    // read to report.
                    done_ = true;
                    result_ = msg->data.result;
                }
            if (ready() || done_ || paused_) continue;
            mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
            if (mc != CURLM_OK) throw FetchError(curl_multi_strerror(mc));
        }
    }

    // Declared before multi_, so it is constructed first and destroyed after the destructor body
    // has removed it from the multi handle.
    Easy easy_;
    CURLM* multi_;
    // The chunk most recently accepted from libcurl; offset_ counts how much of it the reader has
    // taken.
    std::string pending_;
    std::size_t offset_ = 0;
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    // Per-header-block state that on_header uses to decide which answer is final.
    long status_ = 0;
    bool has_location_ = false;
    bool final_headers_ = false;
};

class CurlFetcher final : public HttpFetcher {
  public:
    // A fresh handle per request: the header list goes out in the caller's order, and redirects
    // come back as answers. Only failures below HTTP throw; any status, 4xx and 5xx included, is
    // returned in status.
    HeadAnswer head(const std::string& url, const HeaderList& headers) override {
        Easy easy;
        easy.common(url);
        easy.set(CURLOPT_NOBODY, 1L);
        easy.set(CURLOPT_FOLLOWLOCATION, 0L);
        easy.set(CURLOPT_TIMEOUT, kHeadTimeoutSeconds);
        SList list;
        for (const auto& [name, value] : headers) list.append(name + ": " + value);
        easy.set(CURLOPT_HTTPHEADER, list.list);
        HeadAnswer answer;
        easy.set(CURLOPT_HEADERFUNCTION, &CurlFetcher::on_header);
        easy.set(CURLOPT_HEADERDATA, &answer);
        const CURLcode rc = curl_easy_perform(easy.handle);
        if (rc != CURLE_OK) throw FetchError(easy.message(rc));
        // The status comes from libcurl after the transfer rather than from the header lines.
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &answer.status);
        return answer;
    }

    // Returns only after open, so the final answer's headers are in and early failures have
    // already thrown.
    std::unique_ptr<BodyStream> get(const std::string& url) override {
        auto body = std::make_unique<CurlBody>(url);
        body->open();
        return body;
    }

  private:
    // Because a status line resets the value, the Content-Length that remains is the one from the
    // last header block, and a later duplicate within a block overwrites an earlier one.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
        auto* answer = static_cast<HeadAnswer*>(out);
        const HeaderLine line = parse_header_line({data, size * count});
        if (line.kind == HeaderLine::status)
            answer->content_length.reset();  // an interim answer's headers do not count
        else if (line.kind == HeaderLine::field && iequals(line.name, "Content-Length"))
            answer->content_length = std::string(line.value);
        return size * count;
    }
};

}  // namespace

// Initialises libcurl before the first handle can be created; the fetcher itself holds no state,
// and each head or get makes its own handles.
std::unique_ptr<HttpFetcher> make_curl_fetcher() {
    global_init();
    return std::make_unique<CurlFetcher>();
}

}  // namespace backend::cluster
