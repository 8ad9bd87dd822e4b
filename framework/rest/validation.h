// Field rules for JSON request bodies, with the per-field messages that the
// 400 answers carry: {"field": ["message", ...]}, nested per item, and one
// general key for messages about the document as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/rest/json.h"

namespace framework::rest {

inline constexpr const char* kGeneralKey = "non_field_errors";

struct TextRule {
    bool required = true;
    std::size_t max_length = 0;  // 0: no limit
    bool allow_blank = false;
    bool allow_null = false;
    bool trim = true;
};

struct IntegerRule {
    bool required = true;
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
    bool allow_null = false;
};

// Applies rules to the members of one JSON object and gathers every failure.
// Each accessor returns the cleaned value when the member is present and
// valid; a missing optional member or an accepted null gives nullopt.
class Fields {
public:
    explicit Fields(const Json& data) : data_(data) {}

    bool present(const std::string& key) const;
    bool is_null(const std::string& key) const;

    std::optional<std::string> text(const std::string& key, const TextRule& rule = {});
    std::optional<std::int64_t> integer(const std::string& key, const IntegerRule& rule = {});
    std::optional<bool> boolean(const std::string& key, bool required = true);
    std::optional<std::string> choice(const std::string& key,
                                      const std::vector<std::string>& choices,
                                      bool required = true);
    // A list member; nullopt (with an error) when it is not a list.
    const Json* list(const std::string& key, bool required = true);

    void fail(const std::string& key, std::string message);
    void fail_nested(const std::string& key, Json nested);
    void fail_general(std::string message);

    bool ok() const { return errors_.empty(); }
    const Json& errors() const { return errors_; }

private:
    const Json* member(const std::string& key) const;
    // The member when it is there and not null; records "required" or
    // "null" failures as the rule says.
    const Json* present_value(const std::string& key, bool required, bool allow_null);
    const Json& data_;
    Json errors_ = Json::object();
};

// Turns a member into an integer the way the field rules do ("12" is 12).
std::optional<std::int64_t> as_integer(const Json& value);

// The message for a body or an item that should be a JSON object; nullopt
// when it is one.
std::optional<std::string> not_an_object(const Json& data);

// The 400 answer for a set of failures.
http::Response validation_error(const Json& errors);
// The 400 answer for one message about the whole document.
http::Response general_error(const std::string& message);

std::size_t utf8_length(const std::string& text);

namespace messages {
inline constexpr const char* required = "This field is required.";
inline constexpr const char* null = "This field may not be null.";
inline constexpr const char* blank = "This field may not be blank.";
inline constexpr const char* integer = "A valid integer is required.";
inline constexpr const char* boolean = "Must be a valid boolean.";
inline constexpr const char* string = "Not a valid string.";
}  // namespace messages

}  // namespace framework::rest
