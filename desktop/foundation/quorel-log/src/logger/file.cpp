#include "quorel_log/logger/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "quorel_log/log_line.hpp"
#include "quorel_log/utc_time.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_log::logger::file {
namespace {

constexpr int kMaxLogFilesPerPid = 100;

}  // namespace

FileLogger::FileLogger(LevelFilter level, std::string name, std::filesystem::path session_folder,
                       reader::input::SessionLockGuard session_lock, quorel_sys::Fd fd, std::filesystem::path path)
    : level_(level),
      name_(std::move(name)),
      session_folder_(std::move(session_folder)),
      session_lock_(std::move(session_lock)),
      path_(std::move(path)),
      fd_(std::move(fd)) {}

FileLogger::~FileLogger() = default;

void FileLogger::log(const Record& record) {
    if (!enabled(record.metadata)) {
        return;
    }
    // Time and text are taken before the lock, so the lock covers only the write.
    std::string line;
    line.reserve(record.message.size() + 64);
    append_record_json(line, unix_millis_now(), static_cast<std::uint64_t>(record.metadata.level), record.message);
    line.push_back('\n');
    // One write call per line (a line fits the pipe and page limits that
    // keep a write whole), so a reader following the file never sees half a
    // record of a live writer.
    std::lock_guard lock(mutex_);
    static_cast<void>(quorel_sys::write_all(fd_.get(), line));
}

void FileLogger::flush() { std::lock_guard lock(mutex_); }

std::expected<std::unique_ptr<FileLogger>, Error> create_log_file(LevelFilter level, std::string name,
                                                                  const std::filesystem::path& session_folder) {
    std::error_code status_error;
    if (std::filesystem::status(session_folder, status_error).type() == std::filesystem::file_type::not_found ||
        status_error) {
        return std::unexpected(Error::other("Log directory does not exist"));
    }
    auto session_lock = TRY(reader::input::lock_session_shared(session_folder));
    const auto pid = static_cast<std::uint32_t>(getpid());
    // The name is taken by creating the file exclusively: anything already
    // under it (a file, a folder, a link, even one that points nowhere) makes
    // it taken, and no link is ever followed, so a link planted in the session
    // folder cannot get its target truncated or written.
    std::filesystem::path path;
    quorel_sys::Fd fd;
    for (int n = 0; n < kMaxLogFilesPerPid && !fd.valid(); ++n) {
        std::filesystem::path candidate = session_folder / fmt::format("{}-{}.log", pid, n);
        int opened;
        do {
            opened = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0644);
        } while (opened == -1 && errno == EINTR);
        if (opened == -1) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(Error::from_errno(errno));
        }
        fd.reset(opened);
        path = std::move(candidate);
    }
    if (!fd.valid()) {
        return std::unexpected(Error::other("Failed to find a unique log file name"));
    }
    std::string header;
    append_header_json(header, LogHeader{name, pid});
    header.push_back('\n');
    if (std::error_code error = quorel_sys::write_all(fd.get(), header)) {
        return std::unexpected(Error::io(error));
    }
    return std::make_unique<FileLogger>(level, std::move(name), session_folder, std::move(session_lock), std::move(fd),
                                        std::move(path));
}

}  // namespace quorel_log::logger::file
