#pragma once

// The terminal output of the logger, and the one-line layout that the log
// viewer reuses for stored records:
//   12:00:01 [INFO ] [main:512] message
// with the level and the process part coloured.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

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
    // Hands over the buffered text without writing it.
    std::string take() { return std::exchange(buffer_, {}); }

    bool colors() const { return colors_; }

private:
    int fd_;
    bool colors_;
    std::string buffer_;
};

// A buffered standard-output stream with the automatic colour choice.
ColorStream stdout_stream();

// Puts one line (time text, level, process name and id, message) into the
// stream's buffer.
void format_line(ColorStream& stream, std::string_view name, std::uint32_t pid, Level level, std::string_view time,
                 std::string_view message);

// Writes one line and flushes the stream; returns the first error.
std::error_code write_line(ColorStream& stream, std::string_view name, std::uint32_t pid, Level level,
                           std::string_view time, std::string_view message);

// The local time of day, "%H:%M:%S".
std::string now_time_string();

// The UTC time of day of an instant in milliseconds since the Unix epoch,
// "%H:%M:%S", or "unknown" outside the representable calendar range.
std::string format_record_time(std::int64_t unix_millis);

inline std::string_view message_text(const Record& record) { return record.message; }

// Lines are written by a thread of their own ("log-terminal") from a bounded
// queue: a terminal or pipe that stalls must never block the thread that
// logs (a runtime worker, a device thread). When the queue is full the line
// is dropped and counted, and once the writer catches up it says on standard
// error how many lines it lost.
class TerminalLogger final : public quorel_log::Logger {
public:
    static constexpr std::size_t kQueueCapacity = 1024;
    // How long `flush` waits for the queued lines to go out.
    static constexpr std::chrono::milliseconds kFlushTimeout{2000};

    // Writes to the process's standard output and standard error.
    TerminalLogger(LevelFilter level, std::string name);
    TerminalLogger(LevelFilter level, std::string name, ColorStream out, ColorStream err);
    TerminalLogger(const TerminalLogger&) = delete;
    TerminalLogger& operator=(const TerminalLogger&) = delete;
    // Stops the writer once it has written what is queued, and waits for it.
    ~TerminalLogger() override;

    bool enabled(const Metadata& metadata) const override { return passes(metadata.level, level_); }
    void log(const Record& record) override;
    // Waits until every line queued before it was written, at most kFlushTimeout.
    void flush() override;

    // Lines dropped because the queue was full.
    std::uint64_t dropped() const;

private:
    struct Line {
        bool error;
        std::string text;
    };

    void write_lines();

    LevelFilter level_;
    std::string name_;
    std::uint32_t pid_;
    // The streams belong to the writer thread; `log` reads only their
    // colour choice, which never changes.
    ColorStream out_;
    ColorStream err_;
    // Any thread logs and flushes; the writer thread takes the lines. The
    // queue, the counts and the stop are under it.
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable written_;
    std::deque<Line> queue_;
    // Lines taken from the queue and written so far, to tell `flush` when the
    // lines queued before it are out.
    std::uint64_t pushed_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::jthread writer_;
};

}  // namespace quorel_log::logger::terminal
