#pragma once

// The logging facade every library logs through: records with a level, a
// target (the module path of the code that logs, e.g. "quorel_log::logger::gc")
// and a message. One process-wide logger receives them once installed; before
// that, records are dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorel_log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

constexpr bool passes(Level level, LevelFilter filter) {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

struct Metadata {
    Level level;
    std::string_view target;
};

struct Record {
    Metadata metadata;
    std::string_view message;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(const Metadata& metadata) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

struct SetLoggerError {
    std::string message;
};

// Installs the process-wide logger; it lives until the process ends.
std::expected<void, SetLoggerError> set_logger(std::unique_ptr<Logger> logger);

// Records above the maximum level are never formatted.
void set_max_level(LevelFilter filter);
LevelFilter max_level();

inline bool level_enabled(Level level) { return passes(level, max_level()); }

void log(Level level, std::string_view target, std::string_view message);
void flush();

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!level_enabled(level)) {
        return;
    }
    const fmt::string_view literal = format;
    const std::string_view text(literal.data(), literal.size());
    // A message without arguments goes out as its literal text, uncopied,
    // unless it holds escaped braces that formatting would turn into one.
    if constexpr (sizeof...(Args) == 0) {
        if (text.find_first_of("{}") == std::string_view::npos) {
            log(level, target, text);
            return;
        }
    }
    log(level, target, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace quorel_log
