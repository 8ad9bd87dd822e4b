// The service log: one named channel with a single handler on standard error.
#pragma once

#include <fmt/core.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace framework::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// Reads a threshold name as operators write it in the environment. Only the
// upper-case names are accepted; NOTSET defers to the process-wide default,
// which is WARNING.
std::optional<Level> parse_level(std::string_view name);

// (Re)creates the channel with one handler on standard error.
void configure(const std::string& channel, Level threshold);

Level threshold();
bool enabled(Level level);
void write(Level level, const char* file, int line, std::string_view message);

// Sends the channel's lines to `stream` instead of standard error (nullptr
// restores standard error). Used by tests that read what was logged.
void redirect_to(std::ostream* stream);

}  // namespace framework::log

#define RUXA_LOG(level, ...)                                                              \
    do {                                                                                  \
        if (::framework::log::enabled(level))                                             \
            ::framework::log::write(level, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    } while (0)

#define LOG_DEBUG(...) RUXA_LOG(::framework::log::Level::debug, __VA_ARGS__)
#define LOG_INFO(...) RUXA_LOG(::framework::log::Level::info, __VA_ARGS__)
#define LOG_WARNING(...) RUXA_LOG(::framework::log::Level::warning, __VA_ARGS__)
#define LOG_ERROR(...) RUXA_LOG(::framework::log::Level::error, __VA_ARGS__)
#define LOG_CRITICAL(...) RUXA_LOG(::framework::log::Level::critical, __VA_ARGS__)
