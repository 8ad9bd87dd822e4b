/*
 * Checks the members of a JSON request object against per-field rules and collects failures in a
 * JSON object that maps each key to a list of messages. Most accessors of Fields start with
 * present_value, which records a "required" or "null" message as the rule says and returns the
 * member only when it is present and not null. The accessor then converts the value and applies
 * its own limits, recording at most one message per call. Callers take the cleaned values as they
 * go, check ok() at the end, and pass errors() to validation_error.
 */
#include "framework/rest/validation.h"

#include <cctype>
#include <cmath>

namespace framework::rest {
namespace {

// Trims bytes for which isspace holds from both ends. An all-space string becomes empty.
std::string strip(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace

// Counts code points by counting each byte that is not a continuation byte (10xxxxxx). For
// example, "héllo" is 6 bytes but gives 5. Malformed input is counted the same way.
std::size_t utf8_length(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::optional<std::int64_t> as_integer(const Json& value) {
    if (value.is_number_integer()) {
        // An unsigned value above INT64_MAX, such as 9223372036854775808, cannot be represented
        // and fails.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range first: converting an out-of-range double is undefined.
        if (!(d > -9.2e18 && d < 9.2e18) || d != std::trunc(d)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) {
        const std::string s = strip(value.get<std::string>());
        // More than 20 characters cannot be an int64, even with a sign. After stripping, " +007 "
        // gives 7.
        if (s.empty() || s.size() > 20) return std::nullopt;
        std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        if (i == s.size()) return std::nullopt;
        for (std::size_t j = i; j < s.size(); ++j)
            if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
        // Digits within 20 characters can still exceed int64, as "99999999999999999999" does.
        // stoll throws in that case, and the value fails.
        try {
            return std::stoll(s);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

const Json* Fields::member(const std::string& key) const {
    // When the body is not an object, every field reads as missing.
    if (!data_.is_object()) return nullptr;
    auto it = data_.find(key);
    return it == data_.end() ? nullptr : &*it;
}

bool Fields::present(const std::string& key) const { return member(key) != nullptr; }

bool Fields::is_null(const std::string& key) const {
    const Json* m = member(key);
    return m && m->is_null();
}

const Json* Fields::present_value(const std::string& key, bool required, bool allow_null) {
    const Json* m = member(key);
    if (!m) {
        if (required) fail(key, messages::required);
        return nullptr;
    }
    if (m->is_null()) {
        if (!allow_null) fail(key, messages::null);
        return nullptr;
    }
    return m;
}

void Fields::fail(const std::string& key, std::string message) {
    // Messages for one key accumulate in order, so a key can carry several.
    if (!errors_.contains(key)) errors_[key] = Json::array();
    errors_[key].push_back(std::move(message));
}

// Replaces anything already recorded for the key with the nested structure, such as per-item
// errors.
void Fields::fail_nested(const std::string& key, Json nested) { errors_[key] = std::move(nested); }

void Fields::fail_general(std::string message) { fail(kGeneralKey, std::move(message)); }

std::optional<std::string> Fields::text(const std::string& key, const TextRule& rule) {
    const Json* m = present_value(key, rule.required, rule.allow_null);
    if (!m) return std::nullopt;
    std::string value;
    // A number is accepted and turned into its JSON text, so 42 becomes "42". Booleans, arrays and
    // objects fail.
    if (m->is_string())
        value = m->get<std::string>();
    else if (m->is_number())
        value = m->dump();
    else {
        fail(key, messages::string);
        return std::nullopt;
    }
    // Trimming comes before the blank and length checks, so "   " counts as blank.
    if (rule.trim) value = strip(value);
    if (value.empty() && !rule.allow_blank) {
        fail(key, messages::blank);
        return std::nullopt;
    }
    // A max_length of 0 means no limit. The length is counted in code points, not bytes.
    if (rule.max_length && utf8_length(value) > rule.max_length) {
        fail(key, "Ensure this field has no more than " + std::to_string(rule.max_length) +
                      " characters.");
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> Fields::integer(const std::string& key, const IntegerRule& rule) {
    const Json* m = present_value(key, rule.required, rule.allow_null);
    if (!m) return std::nullopt;
    const auto value = as_integer(*m);
    if (!value) {
        fail(key, messages::integer);
        return std::nullopt;
    }
    // min and max are inclusive bounds.
    if (rule.min && *value < *rule.min) {
        fail(key, "Ensure this value is greater than or equal to " + std::to_string(*rule.min) + ".");
        return std::nullopt;
    }
    if (rule.max && *value > *rule.max) {
        fail(key, "Ensure this value is less than or equal to " + std::to_string(*rule.max) + ".");
        return std::nullopt;
    }
    return value;
}

// Bypasses present_value, so a null member always gets the null message, even when the field is
// optional.
std::optional<bool> Fields::boolean(const std::string& key, bool required) {
    const Json* m = member(key);
    if (!m) {
        if (required) fail(key, messages::required);
        return std::nullopt;
    }
    if (m->is_boolean()) return m->get<bool>();
    // Only the integers 0 and 1 are accepted. Values such as 2 or 1.0 fall through to the failure.
    if (m->is_number_integer()) {
        const auto v = m->get<std::int64_t>();
        if (v == 0 || v == 1) return v == 1;
    }
    if (m->is_string()) {
        const std::string s = m->get<std::string>();
        // Strings must match one of these spellings exactly, so "Yes" or " true" fails.
        for (const char* t : {"true", "True", "TRUE", "1", "yes", "on"})
            if (s == t) return true;
        for (const char* f : {"false", "False", "FALSE", "0", "no", "off"})
            if (s == f) return false;
    }
    fail(key, m->is_null() ? messages::null : messages::boolean);
    return std::nullopt;
}

std::optional<std::string> Fields::choice(const std::string& key,
                                          const std::vector<std::string>& choices,
                                          bool required) {
    const Json* m = present_value(key, required, false);
    if (!m) return std::nullopt;
    // A non-string value can never match, and the message shows its JSON text. For example, 3
    // gives "3" is not a valid choice.
    const std::string shown = m->is_string() ? m->get<std::string>() : dump(*m);
    if (m->is_string())
        for (const auto& c : choices)
            if (c == shown) return c;
    fail(key, "\"" + shown + "\" is not a valid choice.");
    return std::nullopt;
}

const Json* Fields::list(const std::string& key, bool required) {
    // Null is treated as a failure here, not as an absent member.
    const Json* m = present_value(key, required, false);
    if (!m) return nullptr;
    if (!m->is_array()) {
        fail(key, "Expected a list of items but got type \"" + type_name(*m) + "\".");
        return nullptr;
    }
    return m;
}

std::optional<std::string> not_an_object(const Json& data) {
    if (data.is_object()) return std::nullopt;
    return "Invalid data. Expected a dictionary, but got " + type_name(data) + ".";
}

http::Response validation_error(const Json& errors) { return json_response(400, errors); }

http::Response general_error(const std::string& message) {
    // Uses the same shape as a field failure, under kGeneralKey: {"non_field_errors": [message]}.
    return json_response(400, Json{{kGeneralKey, Json::array({message})}});
}

}  // namespace framework::rest
