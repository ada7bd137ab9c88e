/*
 * Formats log lines, with color where the stream allows it, and writes them to the terminal from a
 * separate thread. TerminalLogger::log builds the whole line on the calling thread and puts it in
 * a bounded queue; write_lines takes lines out in order and writes them to out_ or, for errors,
 * err_. One mutex guards the queue, the counters and the stop mark. flush compares the pushed and
 * done counters to learn when the lines queued so far have been handled.
 */
#include "quorel_log/logger/terminal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "quorel_log/utc_time.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_log::logger::terminal {
namespace {

std::string_view ansi_foreground(Color color) {
    switch (color) {
        case Color::Red: return "\x1b[31m";
        case Color::Green: return "\x1b[32m";
        case Color::Yellow: return "\x1b[33m";
        case Color::Blue: return "\x1b[34m";
        case Color::Magenta: return "\x1b[35m";
        case Color::Cyan: return "\x1b[36m";
        case Color::White: return "\x1b[37m";
    }
    return "";
}

Color level_color(Level level) {
    switch (level) {
        case Level::Error: return Color::Red;
        case Level::Warn: return Color::Yellow;
        case Level::Info: return Color::Blue;
        case Level::Debug: return Color::Cyan;
        case Level::Trace: return Color::White;
    }
    return Color::White;
}

Color process_color(std::uint32_t pid) {
    // Red and Yellow are left out, so a process tag never has the color of an Error or Warn tag.
    // Pid 512 gives 512 % 5 = 2, which is Cyan.
    constexpr Color kColors[] = {Color::Blue, Color::Green, Color::Cyan, Color::Magenta, Color::White};
    return kColors[pid % 5];
}

}  // namespace

ColorStream ColorStream::automatic(int fd) {
    // Merely being set turns color off, even with an empty value.
    const char* no_color = std::getenv("NO_COLOR");
    return ColorStream(fd, isatty(fd) == 1 && no_color == nullptr);
}

void ColorStream::set_foreground(Color color) {
    if (colors_) {
        buffer_ += "\x1b[0m";
        buffer_ += ansi_foreground(color);
    }
}

void ColorStream::reset() {
    if (colors_) {
        buffer_ += "\x1b[0m";
    }
}

std::error_code ColorStream::flush() {
    const std::error_code error = quorel_sys::write_all(fd_, buffer_);
    // Cleared after a failed write too, or the lost text would come out ahead of the next line.
    buffer_.clear();
    return error;
}

ColorStream stdout_stream() { return ColorStream::automatic(STDOUT_FILENO); }

void format_line(ColorStream& stream, std::string_view name, std::uint32_t pid, Level level, std::string_view time,
                 std::string_view message) {
    stream.write(time);
    stream.set_foreground(level_color(level));
    // Padded to five columns, so that the process tags line up below each other.
    stream.write(fmt::format(" [{:<5}]", level_name(level)));
    stream.reset();
    stream.set_foreground(process_color(pid));
    stream.write(fmt::format(" [{}:{}]", name, pid));
    stream.reset();
    stream.write(" ");
    if (quorel_sys::is_valid_utf8(message)) {
        stream.write(message);
    } else {
        stream.write(quorel_sys::to_utf8_lossy(message));
    }
    stream.write("\n");
}

std::error_code write_line(ColorStream& stream, std::string_view name, std::uint32_t pid, Level level,
                           std::string_view time, std::string_view message) {
    format_line(stream, name, pid, level, time, message);
    return stream.flush();
}

std::string now_time_string() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return "unknown";
    }
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Gives the time in UTC, while now_time_string gives local time.
std::string format_record_time(std::int64_t unix_millis) {
    // Floor division, so -1 ms is 23:59:59 of the day before the epoch.
    std::int64_t seconds = unix_millis / 1000;
    // Division truncates toward zero, so only a negative remainder needs the extra step: -1500
    // gives -1 and then -2, while -1000 stays at -1.
    if (unix_millis % 1000 < 0) {
        --seconds;
    }
    const auto value = utc_from_unix_seconds(seconds);
    if (!value) {
        return "unknown";
    }
    return fmt::format("{:02}:{:02}:{:02}", value->hour, value->minute, value->second);
}

TerminalLogger::TerminalLogger(LevelFilter level, std::string name)
    : TerminalLogger(level, std::move(name), ColorStream::automatic(STDOUT_FILENO),
                     ColorStream::automatic(STDERR_FILENO)) {}

TerminalLogger::TerminalLogger(LevelFilter level, std::string name, ColorStream out, ColorStream err)
    : level_(level),
      name_(std::move(name)),
      pid_(static_cast<std::uint32_t>(getpid())),
      out_(std::move(out)),
      err_(std::move(err)) {
    // Started in the body, when the members the thread uses have all been constructed.
    writer_ = quorel_sys::spawn_thread("log-terminal", [this] { write_lines(); });
}

TerminalLogger::~TerminalLogger() {
    flush();
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that the writer cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    queued_.notify_all();
}

void TerminalLogger::log(const Record& record) {
    if (!enabled(record.metadata)) {
        return;
    }
    const bool error = record.metadata.level == Level::Error;
    // Formatting happens here, on the logging thread: the writer only writes.
    ColorStream line(-1, (error ? err_ : out_).colors());
    format_line(line, name_, pid_, record.metadata.level, now_time_string(), message_text(record));
    {
        std::lock_guard lock(mutex_);
        // A full queue drops the new line instead of blocking the logging thread. The line is not
        // counted in pushed_, so flush does not wait for it.
        if (queue_.size() >= kQueueCapacity) {
            ++dropped_;
            return;
        }
        queue_.push_back(Line{error, line.take()});
        ++pushed_;
    }
    queued_.notify_one();
}

void TerminalLogger::flush() {
    std::unique_lock lock(mutex_);
    // Fixed at entry, so lines queued later do not prolong the wait: with 7 pushed and 5 done it
    // waits for two more, even if an eighth arrives.
    const std::uint64_t target = pushed_;
    written_.wait_for(lock, kFlushTimeout, [&] { return done_ >= target; });
}

std::uint64_t TerminalLogger::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void TerminalLogger::write_lines() {
    std::uint64_t reported = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Stopping with lines still queued goes on writing them; the thread ends only once the
        // queue is empty.
        if (queue_.empty()) {
            return;
        }
        Line line = std::move(queue_.front());
        queue_.pop_front();
        const std::uint64_t dropped = dropped_;
        // Writing happens without the lock, so a slow terminal does not hold up threads in log.
        lock.unlock();
        ColorStream& stream = line.error ? err_ : out_;
        // A failed write loses the rest of its line and nothing else.
        stream.write(line.text);
        static_cast<void>(stream.flush());
        if (dropped > reported) {
            // The total only grows, so the difference is what is new: totals of 3 and then 8
            // report 3 and then 5.
            err_.write(fmt::format("{} log lines were dropped: the terminal did not keep up\n", dropped - reported));
            static_cast<void>(err_.flush());
            reported = dropped;
        }
        lock.lock();
        // Failed writes count as well, otherwise flush would sit out its timeout.
        ++done_;
        written_.notify_all();
    }
}

}  // namespace quorel_log::logger::terminal
