// The HTTP client of the downloader, kept behind a small interface so that the
// download logic can be exercised without a network.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace backend::cluster {

// A transfer that failed below HTTP: no route, refused connection, failed
// certificate verification, broken connection. The message is the client's.
struct FetchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HeadAnswer {
    long status = 0;
    // The Content-Length header as sent, if there was one.
    std::optional<std::string> content_length;
};

// The body of a GET whose status line and headers have arrived.
class BodyStream {
  public:
    virtual ~BodyStream() = default;
    // Copies the next bytes of the body, at most `size`, into `buffer` as they
    // arrive; returns 0 at the end of the body. Throws FetchError.
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

class HttpFetcher {
  public:
    virtual ~HttpFetcher() = default;
    // HEAD with exactly `headers`, in that order; redirects are answers, not
    // followed. Throws FetchError.
    virtual HeadAnswer head(const std::string& url, const HeaderList& headers) = 0;
    // GET with the client's default headers, following redirects. Returns once
    // the final answer's headers are in; the body is left to the stream, and
    // dropping the stream abandons the transfer. Throws FetchError.
    virtual std::unique_ptr<BodyStream> get(const std::string& url) = 0;
};

// The libcurl client: TLS peers and host names are verified, only http and
// https are spoken, a stalled transfer is given up after a while.
std::unique_ptr<HttpFetcher> make_curl_fetcher();

}  // namespace backend::cluster
