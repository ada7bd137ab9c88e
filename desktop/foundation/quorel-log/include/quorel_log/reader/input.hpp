#pragma once

// One log file of a session and the thread that reads it: the header names the
// writing process, and the records go one by one into a bounded channel that
// the session drains. While the session is live, the thread follows the file
// as it grows for as long as its writing process runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorel_log/error.hpp"
#include "quorel_log/log_line.hpp"
#include "quorel_log/reader/session_lock.hpp"

namespace quorel_log::reader::input {

inline constexpr std::string_view kTarget = "quorel_log::reader::input";

struct LogFile {
    std::filesystem::path path;
    // The file name as text (e.g. "512-0.log"); the key of the file's input.
    std::string name;
};

struct LogEntry {
    std::string args;
    // The process name of the file's header, shared by all entries of a file.
    std::shared_ptr<const std::string> name;
    std::int64_t time = 0;
    std::uint64_t level = 0;
    std::uint32_t pid = 0;

    // {"name":...,"pid":...,"time":...,"level":...,"args":...}
    void serialize(std::string& out) const;
    std::string serialize() const;
};

// Every entry of the session folder whose name has the extension "log"
// exactly, in listing order. Fails with "Log path does not exist" when the
// folder is missing.
std::expected<std::vector<LogFile>, Error> list_log_files(const std::filesystem::path& session_folder);

// Whether a process with this id runs now (it need not be the one that wrote a file).
bool is_process_alive(std::uint32_t pid);

// Reads lines of a file through an 8 KiB buffer. A line ends at a line feed
// (a carriage return right before it is dropped); at the end of the file the
// remaining bytes form a line unless the caller asks to hold them back.
class LineReader {
public:
    // Longer lines are skipped, never held in memory whole.
    static constexpr std::size_t kMaxLineLength = 1 << 20;

    explicit LineReader(int fd) : fd_(fd) {}

    // TooLong: a line past the bound went by (its bytes are dropped).
    enum class Result { Line, TooLong, End };
    // `hold_partial`: keep bytes without a line feed at the end of the file for
    // a later call, as a followed file may still be in the middle of a line.
    std::expected<Result, Error> next_line(std::string& line, bool hold_partial);

private:
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    // Where the search for the next line feed goes on.
    std::size_t searched_ = 0;
    // Inside a line past the bound, until its line feed.
    bool skipping_ = false;
};

class EntryChannel;

class LogInput {
public:
    // Opens the file and starts its reading thread, which reads the header
    // (waiting for it while a live session's writer runs) and then the
    // records. A file without a readable header adds no entry; a line that
    // cannot be read is reported and skipped.
    static std::expected<std::unique_ptr<LogInput>, Error> open(const LogFile& file, bool live);
    LogInput(const LogInput&) = delete;
    LogInput& operator=(const LogInput&) = delete;
    // Closes the receiving end, which ends the reading thread, and waits for it.
    ~LogInput();

    enum class Receive { Entry, Empty, Finished };
    // Never waits; Finished once the reading thread has ended and every entry
    // it sent has been taken.
    Receive try_receive(LogEntry& entry);

    const std::string& key() const { return key_; }
    bool live() const { return live_; }

private:
    LogInput(std::string key, bool live, std::shared_ptr<EntryChannel> channel);

    std::string key_;
    bool live_;
    std::shared_ptr<EntryChannel> channel_;
    std::jthread thread_;
};

}  // namespace quorel_log::reader::input
