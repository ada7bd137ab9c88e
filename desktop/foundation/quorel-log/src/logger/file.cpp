#include "quorel_log/logger/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "quorel_log/log_line.hpp"
#include "quorel_log/utc_time.hpp"

namespace quorel_log::logger::file {
namespace {

constexpr int kMaxLogFilesPerPid = 100;

// One write call per line: a reader following the file never sees half a
// record of a live writer, and the line lands whole even if the process dies
// right after.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool exists_no_follow(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

FileLogger::FileLogger(LevelFilter level, std::string name, std::filesystem::path session_folder,
                       reader::input::SessionLockGuard session_lock, int fd, std::filesystem::path path)
    : level_(level),
      name_(std::move(name)),
      session_folder_(std::move(session_folder)),
      session_lock_(std::move(session_lock)),
      path_(std::move(path)),
      fd_(fd) {}

FileLogger::~FileLogger() { close(fd_); }

void FileLogger::log(const Record& record) {
    if (!enabled(record.metadata)) {
        return;
    }
    // Time and text are taken before the lock, so the lock covers only the write.
    std::string line;
    line.reserve(record.message.size() + 64);
    append_record_json(line, unix_millis_now(), static_cast<std::uint64_t>(record.metadata.level), record.message);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    static_cast<void>(write_all(fd_, line));
}

void FileLogger::flush() { std::lock_guard lock(mutex_); }

std::expected<std::unique_ptr<FileLogger>, Error> create_log_file(LevelFilter level, std::string name,
                                                                  const std::filesystem::path& session_folder) {
    std::error_code status_error;
    if (std::filesystem::status(session_folder, status_error).type() == std::filesystem::file_type::not_found ||
        status_error) {
        return std::unexpected(Error::other("Log directory does not exist"));
    }
    auto session_lock = reader::input::lock_session_shared(session_folder);
    if (!session_lock) {
        return std::unexpected(std::move(session_lock.error()));
    }
    const auto pid = static_cast<std::uint32_t>(getpid());
    std::filesystem::path path;
    for (int n = 0; n < kMaxLogFilesPerPid; ++n) {
        std::filesystem::path candidate = session_folder / fmt::format("{}-{}.log", pid, n);
        if (!exists_no_follow(candidate)) {
            path = std::move(candidate);
            break;
        }
    }
    if (path.empty()) {
        return std::unexpected(Error::other("Failed to find a unique log file name"));
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd == -1) {
        return std::unexpected(Error::from_errno(errno));
    }
    std::string header;
    append_header_json(header, LogHeader{name, pid});
    header.push_back('\n');
    if (!write_all(fd, header)) {
        const int error = errno;
        close(fd);
        return std::unexpected(Error::from_errno(error));
    }
    return std::make_unique<FileLogger>(level, std::move(name), session_folder, std::move(*session_lock), fd,
                                        std::move(path));
}

}  // namespace quorel_log::logger::file
