/*
 * Parses multipart/form-data incrementally. feed appends each piece of the body to buffer_ and
 * advances a state machine from the preamble through each boundary, part header block and part
 * body until the closing boundary. start_part decodes the part headers and hands them to the
 * header callback. Body bytes go to the chunk callback as soon as they can no longer be the start
 * of a delimiter. A refused callback or malformed input moves the parser to failed, after which
 * feed returns false; input after the closing boundary is ignored.
 */
#include "framework/http/multipart.h"

#include <cstring>

#include "framework/util/text.h"

namespace framework::http {
namespace {

constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of one parameter of a header such as
// `form-data; name="file"; filename="a.iso"`, quoted or not.
std::optional<std::string> parameter(std::string_view header, std::string_view wanted) {
    // Parameters start after the first semicolon, so a leading value such as form-data is never
    // taken as a key.
    std::size_t i = header.find(';');
    while (i != std::string_view::npos && i < header.size()) {
        ++i;
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
        const std::size_t eq = header.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = trim(header.substr(i, eq - i));
        std::size_t j = eq + 1;
        std::string value;
        // A quoted value ends at the next unescaped quote; a backslash makes the following
        // character literal, so an escaped quote stays in the value.
        if (j < header.size() && header[j] == '"') {
            ++j;
            while (j < header.size() && header[j] != '"') {
                if (header[j] == '\\' && j + 1 < header.size()) ++j;
                value += header[j++];
            }
            ++j;  // closing quote
        } else {
            const std::size_t end = header.find(';', j);
            value = std::string(trim(header.substr(j, end == std::string_view::npos ? end : end - j)));
            j = end == std::string_view::npos ? header.size() : end;
        }
        if (util::iequals_ascii(key, wanted)) return value;
        i = header.find(';', j);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto b = parameter(content_type, "boundary");
    // An empty boundary, or one longer than 200 characters, is refused.
    if (!b || b->empty() || b->size() > 200) return std::nullopt;
    return b;
}

MultipartParser::MultipartParser(const std::string& boundary)
    : first_delimiter_("--" + boundary), delimiter_("\r\n--" + boundary) {}

bool MultipartParser::start_part(std::string_view headers, const BodySource::PartHeader& header) {
    std::string name, filename, type;
    bool disposition = false;
    std::size_t start = 0;
    while (start < headers.size()) {
        // Header lines are split on CRLF. Only Content-Disposition (its name and filename) and
        // Content-Type are kept, and a repeated header overrides the earlier one.
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string_view::npos) end = headers.size();
        const std::string_view line = headers.substr(start, end - start);
        start = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (util::iequals_ascii(key, "Content-Disposition")) {
            disposition = true;
            name = parameter(value, "name").value_or("");
            filename = parameter(value, "filename").value_or("");
        } else if (util::iequals_ascii(key, "Content-Type")) {
            type = std::string(value);
        }
    }
    // A part without Content-Disposition is refused, which fails the whole body.
    return disposition && header(name, filename, type);
}

bool MultipartParser::feed(const char* data, std::size_t len, const BodySource::PartHeader& header,
                           const BodySource::Chunk& chunk) {
    if (state_ == State::done) return true;  // the epilogue is read and dropped
    if (state_ == State::failed) return false;
    buffer_.append(data, len);
    while (true) {
        switch (state_) {
            case State::preamble: {
                const auto pos = buffer_.find(first_delimiter_);
                if (pos == std::string::npos) {
                    // Keep what could be the start of the delimiter.
                    if (buffer_.size() > first_delimiter_.size())
                        buffer_.erase(0, buffer_.size() - first_delimiter_.size());
                    return true;
                }
                buffer_.erase(0, pos + first_delimiter_.size());
                state_ = State::after_boundary;
                break;
            }
            case State::after_boundary: {
                if (buffer_.size() < 2) return true;
                // Two dashes right after a boundary mark it as the closing one.
                if (buffer_.compare(0, 2, "--") == 0) {
                    state_ = State::done;
                    buffer_.clear();
                    return true;
                }
                const auto eol = buffer_.find("\r\n");
                if (eol == std::string::npos) {
                    // A boundary line may wait for more input, but only up to 256 bytes.
                    if (buffer_.size() > 256) state_ = State::failed;
                    return state_ != State::failed;
                }
                // Only transport padding may stand between a boundary and its line end.
                for (std::size_t k = 0; k < eol; ++k)
                    if (buffer_[k] != ' ' && buffer_[k] != '\t') {
                        state_ = State::failed;
                        return false;
                    }
                buffer_.erase(0, eol + 2);
                state_ = State::headers;
                break;
            }
            case State::headers: {
                const auto end = buffer_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    // A header block may grow to 16 KiB while waiting for its blank line; a longer
                    // block fails the body.
                    if (buffer_.size() > kMaxHeaderBlock) state_ = State::failed;
                    return state_ != State::failed;
                }
                if (!start_part(std::string_view(buffer_).substr(0, end), header)) {
                    state_ = State::failed;
                    return false;
                }
                buffer_.erase(0, end + 4);
                state_ = State::body;
                break;
            }
            case State::body: {
                const void* hit = ::memmem(buffer_.data(), buffer_.size(), delimiter_.data(), delimiter_.size());
                if (!hit) {
                    // Everything but a possible partial delimiter at the end.
                    if (buffer_.size() >= delimiter_.size()) {
                        // With no delimiter in sight, all but the last delimiter_.size()-1 bytes
                        // can be passed on. With boundary "abc" the delimiter CRLF--abc has 7
                        // bytes, so 100 buffered bytes yield 94 and keep 6.
                        const std::size_t safe = buffer_.size() - (delimiter_.size() - 1);
                        if (!chunk(buffer_.data(), safe)) {
                            state_ = State::failed;
                            return false;
                        }
                        buffer_.erase(0, safe);
                    }
                    return true;
                }
                const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.data());
                if (pos > 0 && !chunk(buffer_.data(), pos)) {
                    state_ = State::failed;
                    return false;
                }
                // The delimiter is dropped, and the next pass decides whether it was the closing
                // boundary or another part follows.
                buffer_.erase(0, pos + delimiter_.size());
                state_ = State::after_boundary;
                break;
            }
            case State::done:
                return true;  // the epilogue is ignored
            case State::failed:
                return false;
        }
    }
}

}  // namespace framework::http
