// A streaming parser for multipart/form-data bodies: part headers are
// reported as they complete and part content is handed on as it arrives,
// so a file of any size passes through a buffer of a few kilobytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/http/message.h"

namespace framework::http {

// The boundary parameter of a multipart content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
public:
    explicit MultipartParser(const std::string& boundary);

    // False when the body is malformed or a callback refused.
    bool feed(const char* data, std::size_t len, const BodySource::PartHeader& header,
              const BodySource::Chunk& chunk);
    // The closing boundary has been seen.
    bool done() const { return state_ == State::done; }

private:
    enum class State { preamble, after_boundary, headers, body, done, failed };
    bool start_part(std::string_view headers, const BodySource::PartHeader& header);

    std::string first_delimiter_;  // "--boundary"
    std::string delimiter_;        // "\r\n--boundary"
    std::string buffer_;
    State state_ = State::preamble;
};

}  // namespace framework::http
