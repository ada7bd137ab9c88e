#include "quorel_log/reader/input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "quorel_json/write.hpp"
#include "quorel_log/lossy_text.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_panic/thread.hpp"
#include "quorel_panic/utf8.hpp"

namespace quorel_log::reader::input {
namespace {

constexpr std::size_t kChannelCapacity = 20;
constexpr std::size_t kReadBlock = 8192;
constexpr auto kFollowInterval = std::chrono::milliseconds(100);

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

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
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<LogEntry> entries_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

namespace {

struct ReaderState {
    LineReader lines;
    Fd file;
};

[[noreturn]] void fail_record(std::string_view cause) {
    quorel_panic::panic("Failed to read record from log file: {}", cause);
}

// The body of a file's reading thread. In a live session a file is followed
// while its writer runs; a last line without its line feed is held back until
// the line feed arrives or the writer has gone.
void read_records(LineReader& lines, const std::shared_ptr<const std::string>& name, std::uint32_t pid, bool live,
                  EntryChannel& channel) {
    bool following = live;
    std::string line;
    while (true) {
        auto read = lines.next_line(line, following);
        if (!read) {
            fail_record(read.error().message);
        }
        if (*read == LineReader::Result::Line) {
            auto record = decode_log_record(line);
            if (!record) {
                fail_record(record.error().message);
            }
            if (!channel.send(LogEntry{std::move(record->args), name, record->time, record->level, pid})) {
                return;
            }
            continue;
        }
        if (!following) {
            return;
        }
        if (!is_process_alive(pid)) {
            // One more pass reads what the writer left, a last partial line included.
            following = false;
            continue;
        }
        if (!channel.pause(kFollowInterval)) {
            return;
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
            files.push_back({path, file_name_text(path)});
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
        const std::size_t feed = buffer_.find('\n', start_);
        if (feed != std::string::npos) {
            std::size_t end = feed;
            if (end > start_ && buffer_[end - 1] == '\r') {
                --end;
            }
            line.assign(buffer_, start_, end - start_);
            start_ = feed + 1;
            break;
        }
        buffer_.erase(0, start_);
        start_ = 0;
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
            if (buffer_.empty() || hold_partial) {
                return Result::End;
            }
            line = std::move(buffer_);
            buffer_.clear();
            break;
        }
    }
    if (!quorel_panic::is_valid_utf8(line)) {
        return std::unexpected(Error::other("stream did not contain valid UTF-8"));
    }
    return Result::Line;
}

std::expected<LogHeader, Error> read_header(LineReader& reader) {
    std::string line;
    auto read = reader.next_line(line, false);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (*read == LineReader::Result::End) {
        return std::unexpected(Error::other("Failed to read header"));
    }
    return decode_log_header(line);
}

LogInput::LogInput(LogHeader header, std::string key, bool live, std::shared_ptr<EntryChannel> channel)
    : header_(std::move(header)), key_(std::move(key)), live_(live), channel_(std::move(channel)) {}

LogInput::~LogInput() {
    channel_->close_receiver();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::expected<std::unique_ptr<LogInput>, Error> LogInput::open(const LogFile& file, bool live) {
    auto channel = std::make_shared<EntryChannel>();
    Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() == -1) {
        return std::unexpected(Error::from_errno(errno));
    }
    auto state = std::make_shared<ReaderState>(ReaderState{LineReader(fd.get()), std::move(fd)});
    auto header = read_header(state->lines);
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    auto name = std::make_shared<const std::string>(header->name);
    std::unique_ptr<LogInput> input(new LogInput(*header, file.name, live, channel));
    input->thread_ = quorel_panic::spawn_thread("log-input", [state, channel, name, pid = header->pid, live] {
        struct CloseSender {
            EntryChannel& channel;
            ~CloseSender() { channel.close_sender(); }
        } close_sender{*channel};
        read_records(state->lines, name, pid, live, *channel);
    });
    return input;
}

LogInput::Receive LogInput::try_receive(LogEntry& entry) { return channel_->try_receive(entry); }

}  // namespace quorel_log::reader::input
