/*
 * Every log line goes through one spdlog logger shared by the process. It is built on first write
 * with a standard-error sink, or rebuilt by configure or redirect_to. A mutex guards the logger
 * and the channel name. The threshold is an atomic, so enabled can check it without locking, and
 * it is copied into the logger's level each time the logger is built. Lines carry a UTC time,
 * thread id, source file and line, and an upper-case level name, and each one is flushed at once.
 */
#include "framework/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace framework::log {
namespace {

// spdlog writes level names in lower case; the service log uses the upper-case
// names that operators grep for.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            // trace has no Level of its own, so it is shown as DEBUG too.
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            // Covers critical and spdlog's off level.
            default: name = "CRITICAL"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warning: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::critical: return spdlog::level::critical;
    }
    // Reached only for a value outside the five enumerators, such as an integer cast to Level.
    return spdlog::level::critical;
}

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;
std::string g_channel = "backend";
// Holds the enum's numeric value, so enabled compares numbers, e.g. info (20) against warning
// (30).
std::atomic<int> g_threshold{static_cast<int>(Level::warning)};

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S %t %g:%# %* %v");
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>(g_channel, std::move(sink));
    logger->set_level(to_spdlog(static_cast<Level>(g_threshold.load())));
    // Every level is at or above trace, so each line is flushed as it is written.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

std::shared_ptr<spdlog::logger> current() {
    std::lock_guard lock(g_mutex);
    if (!g_logger) g_logger = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // Hands out a shared copy, so a logger replaced during a write stays alive until that write
    // ends.
    return g_logger;
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
    if (name == "CRITICAL" || name == "FATAL") return Level::critical;
    if (name == "ERROR") return Level::error;
    if (name == "WARNING" || name == "WARN") return Level::warning;
    if (name == "INFO") return Level::info;
    if (name == "DEBUG") return Level::debug;
    if (name == "NOTSET") return Level::warning;
    return std::nullopt;
}

void configure(const std::string& channel, Level level) {
    std::lock_guard lock(g_mutex);
    g_channel = channel;
    g_threshold = static_cast<int>(level);
    g_logger = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

Level threshold() { return static_cast<Level>(g_threshold.load()); }

// With threshold warning (30), error (40) passes and info (20) is dropped before any formatting.
bool enabled(Level level) { return static_cast<int>(level) >= g_threshold.load(); }

void write(Level level, const char* file, int line, std::string_view message) {
    current()->log(spdlog::source_loc{file, line, ""}, to_spdlog(level), message);
}

void redirect_to(std::ostream* stream) {
    std::lock_guard lock(g_mutex);
    // The second argument asks the sink to flush the stream after each line.
    if (stream)
        g_logger = make_logger(std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream, true));
    else
        g_logger = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

}  // namespace framework::log
