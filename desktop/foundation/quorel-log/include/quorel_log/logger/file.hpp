#pragma once

// The file output of the logger: one JSON-lines file per logger start of a
// process, "<pid>-<n>.log" in the session folder, a header line and then one
// line per record.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "quorel_log/error.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/reader/session_lock.hpp"

namespace quorel_log::logger::file {

class FileLogger final : public quorel_log::Logger {
public:
    FileLogger(LevelFilter level, std::string name, std::filesystem::path session_folder,
               reader::input::SessionLockGuard session_lock, quorel_sys::Fd fd, std::filesystem::path path);
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;
    ~FileLogger() override;

    bool enabled(const Metadata& metadata) const override { return passes(metadata.level, level_); }
    // Appends one record line; a failed write loses the record and nothing else.
    void log(const Record& record) override;
    // Records are never buffered in the process, so there is nothing to push.
    void flush() override;

    const std::filesystem::path& path() const { return path_; }

private:
    LevelFilter level_;
    std::string name_;
    std::filesystem::path session_folder_;
    // Held shared for the life of the file, so the collector leaves the session alone.
    reader::input::SessionLockGuard session_lock_;
    std::filesystem::path path_;
    // Any thread logs; one record line is written under it, so lines never
    // interleave in the file. Guards the writes to `fd_`.
    std::mutex mutex_;
    quorel_sys::Fd fd_;
};

// Creates the process's log file in an existing session folder and writes its
// header. Fails with "Log directory does not exist" when the folder is missing
// and with "Failed to find a unique log file name" when all 100 names of this
// process id are taken.
std::expected<std::unique_ptr<FileLogger>, Error> create_log_file(LevelFilter level, std::string name,
                                                                  const std::filesystem::path& session_folder);

}  // namespace quorel_log::logger::file
