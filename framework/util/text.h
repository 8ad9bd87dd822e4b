#pragma once

#include <string>
#include <string_view>

namespace framework::util {

// Valid UTF-8 stays as it is; every invalid sequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// ASCII letters to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Equal but for the case of ASCII letters (header names, media types).
bool iequals_ascii(std::string_view a, std::string_view b);

// The process's file mode creation mask, read without changing it (setting
// it to look at it would race with every thread creating a file).
unsigned process_umask();

}  // namespace framework::util
