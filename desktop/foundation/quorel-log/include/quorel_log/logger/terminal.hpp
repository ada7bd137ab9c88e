#pragma once

// The terminal output of the logger, and the one-line layout that the log
// viewer reuses for stored records:
//   12:00:01 [INFO ] [main:512] message
// with the level and the process part coloured.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "quorel_log/log.hpp"

namespace quorel_log::logger::terminal {

enum class Color { Red, Green, Yellow, Blue, Magenta, Cyan, White };

// A buffered stream on a file descriptor (not owned). Colour changes reach it
// only when colours are on; the text is the same either way.
class ColorStream {
public:
    ColorStream(int fd, bool colors) : fd_(fd), colors_(colors) {}
    // Colours only when `fd` is a terminal and NO_COLOR is unset.
    static ColorStream automatic(int fd);

    void write(std::string_view text) { buffer_ += text; }
    // Resets all attributes, then sets the foreground.
    void set_foreground(Color color);
    void reset();
    // Writes out the buffer; on failure the rest of the buffer is dropped.
    std::error_code flush();

    bool colors() const { return colors_; }

private:
    int fd_;
    bool colors_;
    std::string buffer_;
};

// A buffered standard-output stream with the automatic colour choice.
ColorStream stdout_stream();

// Writes one line (time text, level, process name and id, message) and flushes
// the stream; returns the first error.
std::error_code write_line(ColorStream& stream, std::string_view name, std::uint32_t pid, Level level,
                           std::string_view time, std::string_view message);

// The local time of day, "%H:%M:%S".
std::string now_time_string();

// The UTC time of day of an instant in milliseconds since the Unix epoch,
// "%H:%M:%S", or "unknown" outside the representable calendar range.
std::string format_record_time(std::int64_t unix_millis);

inline std::string_view message_text(const Record& record) { return record.message; }

class TerminalLogger final : public quorel_log::Logger {
public:
    // Writes to the process's standard output and standard error.
    TerminalLogger(LevelFilter level, std::string name);
    TerminalLogger(LevelFilter level, std::string name, ColorStream out, ColorStream err);

    bool enabled(const Metadata& metadata) const override { return passes(metadata.level, level_); }
    void log(const Record& record) override;
    void flush() override;

private:
    LevelFilter level_;
    std::string name_;
    std::uint32_t pid_;
    // One lock for both streams, so lines of different threads never mix.
    std::mutex mutex_;
    ColorStream out_;
    ColorStream err_;
};

}  // namespace quorel_log::logger::terminal
