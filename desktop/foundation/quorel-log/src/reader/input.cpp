#include "quorel_log/reader/input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_log::reader::input {
namespace {

constexpr std::size_t kChannelCapacity = 20;
constexpr std::size_t kReadBlock = 8192;
constexpr auto kFollowInterval = std::chrono::milliseconds(100);

}  // namespace

// The bounded channel between a file's reading thread and its input. Either
// end can close: the reader when it ends, the input when it is dropped.
class EntryChannel {
public:
    // Waits while the channel is full; false once the receiving end is gone.
    bool send(LogEntry entry) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return receiver_closed_ || entries_.size() < kChannelCapacity; });
        if (receiver_closed_) {
            return false;
        }
        entries_.push_back(std::move(entry));
        return true;
    }

    LogInput::Receive try_receive(LogEntry& entry) {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) {
            return sender_closed_ ? LogInput::Receive::Finished : LogInput::Receive::Empty;
        }
        entry = std::move(entries_.front());
        entries_.pop_front();
        changed_.notify_all();
        return LogInput::Receive::Entry;
    }

    // Sleeps up to `duration`; false when the receiving end went meanwhile.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, duration, [&] { return receiver_closed_; });
    }

    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
    }

    void close_receiver() {
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
        }
        changed_.notify_all();
    }

private:
    // Between the file's reading thread (the sender) and the session's
    // reader (the receiver): the entries and both ends' marks are under it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<LogEntry> entries_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

namespace {

struct ReaderState {
    LineReader lines;
    quorel_sys::Fd file;
};

// The process id in a log file's name ("512-0.log"), which names the writer
// before its header is there to read.
std::optional<std::uint32_t> pid_from_file_name(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) {
        return std::nullopt;
    }
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc() || end != name.data() + dash) {
        return std::nullopt;
    }
    return pid;
}

// Where a file's reading thread stands: whether it still follows the file,
// and which line it reads (for reports).
class FileReading {
public:
    FileReading(LineReader& lines, const std::string& file_name, bool live, EntryChannel& channel)
        : lines_(lines), file_name_(file_name), following_(live), channel_(channel) {}

    enum class Step { Line, Skipped, Again, End };

    // The next whole line, a line that cannot be read (Skipped, with its
    // cause in `skipped_cause`), or the end. At
    // the end of a followed file it waits while `writer` runs (Again), then
    // makes one more pass for what the writer left, a last partial line too.
    Step next(std::string& line, std::optional<std::uint32_t> writer) {
        auto read = lines_.next_line(line, following_);
        if (!read) {
            quorel_log::warn(kTarget, "Stopped reading log file {} at line {}: {}", file_name_, line_number_ + 1,
                             read.error().message);
            failed_ = true;
            return Step::End;
        }
        switch (*read) {
            case LineReader::Result::Line:
                ++line_number_;
                if (!quorel_sys::is_valid_utf8(line)) {
                    skipped_cause_ = "the line is not valid UTF-8";
                    return Step::Skipped;
                }
                return Step::Line;
            case LineReader::Result::TooLong:
                ++line_number_;
                skipped_cause_ = fmt::format("the line is longer than {} bytes", LineReader::kMaxLineLength);
                return Step::Skipped;
            case LineReader::Result::End: break;
        }
        if (!following_) {
            return Step::End;
        }
        if (!writer || !is_process_alive(*writer)) {
            following_ = false;
            return Step::Again;
        }
        return channel_.pause(kFollowInterval) ? Step::Again : Step::End;
    }

    void skip(std::string_view cause) const {
        quorel_log::warn(kTarget, "Skipped line {} of log file {}: {}", line_number_, file_name_, cause);
    }

    std::uint64_t line_number() const { return line_number_; }
    const std::string& skipped_cause() const { return skipped_cause_; }
    // A read failed (and was reported).
    bool failed() const { return failed_; }

private:
    LineReader& lines_;
    const std::string& file_name_;
    bool following_;
    EntryChannel& channel_;
    std::uint64_t line_number_ = 0;
    std::string skipped_cause_;
    bool failed_ = false;
};

// The body of a file's reading thread: the header, then the records. A line
// that cannot be read as what it should be is reported once and skipped, so
// one bad line (or a file whose writer has not written its header yet) never
// hides the rest of the session. In a live session the file is followed while
// its writer runs; a last line without its line feed is held back until the
// line feed arrives or the writer has gone.
void read_file(LineReader& lines, const std::string& file_name, bool live, EntryChannel& channel) {
    FileReading reading(lines, file_name, live, channel);
    std::string line;
    std::optional<LogHeader> header;
    while (!header) {
        switch (reading.next(line, pid_from_file_name(file_name))) {
            case FileReading::Step::Line:
                if (auto decoded = decode_log_header(line)) {
                    header = std::move(*decoded);
                } else {
                    quorel_log::warn(kTarget, "Skipped log file {}: its first line is not a header: {}", file_name,
                                     decoded.error().message);
                    return;
                }
                break;
            case FileReading::Step::Skipped:
                quorel_log::warn(kTarget, "Skipped log file {}: its first line is not a header: {}", file_name,
                                 reading.skipped_cause());
                return;
            case FileReading::Step::Again: break;
            case FileReading::Step::End:
                if (reading.line_number() == 0 && !reading.failed()) {
                    quorel_log::warn(kTarget, "Skipped log file {}: Failed to read header", file_name);
                }
                return;
        }
    }
    const auto name = std::make_shared<const std::string>(std::move(header->name));
    while (true) {
        switch (reading.next(line, header->pid)) {
            case FileReading::Step::Line: {
                auto record = decode_log_record(line);
                if (!record) {
                    reading.skip(record.error().message);
                    break;
                }
                if (!channel.send(LogEntry{std::move(record->args), name, record->time, record->level, header->pid})) {
                    return;
                }
                break;
            }
            case FileReading::Step::Skipped: reading.skip(reading.skipped_cause()); break;
            case FileReading::Step::Again: break;
            case FileReading::Step::End: return;
        }
    }
}

}  // namespace

void LogEntry::serialize(std::string& out) const {
    quorel_json::TextWriter writer(out);
    writer.begin_object(5);
    writer.key("name");
    writer.string(name ? *name : std::string());
    writer.key("pid");
    writer.u64(pid);
    writer.key("time");
    writer.integer(time);
    writer.key("level");
    writer.u64(level);
    writer.key("args");
    writer.string(args);
    writer.end_object();
}

std::string LogEntry::serialize() const {
    std::string out;
    serialize(out);
    return out;
}

std::expected<std::vector<LogFile>, Error> list_log_files(const std::filesystem::path& session_folder) {
    std::error_code error;
    static_cast<void>(std::filesystem::status(session_folder, error));
    if (error) {
        return std::unexpected(Error::other("Log path does not exist"));
    }
    std::filesystem::directory_iterator it(session_folder, error);
    std::vector<LogFile> files;
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() == ".log") {
            files.push_back({path, quorel_sys::file_name_text(path)});
        }
    }
    if (error) {
        return std::unexpected(Error::io(error));
    }
    return files;
}

bool is_process_alive(std::uint32_t pid) {
    // 0 and values beyond a pid_t would address process groups, not a process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        return false;
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        return false;
    }
    // A process that has ended but was not yet reaped by its parent still
    // answers; it writes nothing any more.
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() || text[name_end + 2] != 'Z';
}

std::expected<LineReader::Result, Error> LineReader::next_line(std::string& line, bool hold_partial) {
    while (true) {
        const std::size_t feed = buffer_.find('\n', searched_);
        if (feed != std::string::npos) {
            const bool too_long = skipping_ || feed - start_ > kMaxLineLength;
            std::size_t end = feed;
            if (!too_long && end > start_ && buffer_[end - 1] == '\r') {
                --end;
            }
            if (!too_long) {
                line.assign(buffer_, start_, end - start_);
            }
            start_ = feed + 1;
            searched_ = start_;
            skipping_ = false;
            return too_long ? Result::TooLong : Result::Line;
        }
        // No line feed yet: a line past the bound is dropped as it comes in,
        // so memory stays bounded whatever the file holds.
        if (skipping_ || buffer_.size() - start_ > kMaxLineLength) {
            skipping_ = true;
            buffer_.clear();
        } else {
            buffer_.erase(0, start_);
        }
        start_ = 0;
        searched_ = buffer_.size();
        const std::size_t old_size = buffer_.size();
        buffer_.resize(old_size + kReadBlock);
        ssize_t count;
        do {
            count = read(fd_, buffer_.data() + old_size, kReadBlock);
        } while (count < 0 && errno == EINTR);
        buffer_.resize(old_size + static_cast<std::size_t>(count < 0 ? 0 : count));
        if (count < 0) {
            return std::unexpected(Error::from_errno(errno));
        }
        if (count == 0) {
            if (hold_partial || (buffer_.empty() && !skipping_)) {
                return Result::End;
            }
            const bool too_long = std::exchange(skipping_, false);
            line = std::move(buffer_);
            buffer_.clear();
            searched_ = 0;
            if (too_long) {
                line.clear();
                return Result::TooLong;
            }
            return Result::Line;
        }
    }
}

LogInput::LogInput(std::string key, bool live, std::shared_ptr<EntryChannel> channel)
    : key_(std::move(key)), live_(live), channel_(std::move(channel)) {}

LogInput::~LogInput() {
    channel_->close_receiver();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::expected<std::unique_ptr<LogInput>, Error> LogInput::open(const LogFile& file, bool live) {
    auto channel = std::make_shared<EntryChannel>();
    quorel_sys::Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(Error::from_errno(errno));
    }
    auto state = std::make_shared<ReaderState>(ReaderState{LineReader(fd.get()), std::move(fd)});
    std::unique_ptr<LogInput> input(new LogInput(file.name, live, channel));
    input->thread_ = quorel_sys::spawn_thread("log-input", [state, channel, name = file.name, live] {
        struct CloseSender {
            EntryChannel& channel;
            ~CloseSender() { channel.close_sender(); }
        } close_sender{*channel};
        read_file(state->lines, name, live, *channel);
    });
    return input;
}

LogInput::Receive LogInput::try_receive(LogEntry& entry) { return channel_->try_receive(entry); }

}  // namespace quorel_log::reader::input
