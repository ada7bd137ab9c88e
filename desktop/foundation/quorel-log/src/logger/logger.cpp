/*
 * Fans each log record out to the terminal and, when configured, to the session's log file and the
 * breadcrumb sink. init_master picks a session id, exports it in the environment and creates the
 * session folder before it calls init, because build reads the id back from the environment. A
 * process that calls init alone thus joins the session whose id it inherited. Without an id or a
 * log folder there is no file output, and a file that cannot be set up leaves the other outputs
 * working.
 */
#include "quorel_log/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "quorel_log/logger/file.hpp"
#include "quorel_log/logger/gc.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_log/utc_time.hpp"
#include "quorel_sys/file.hpp"

namespace quorel_log::logger {
namespace {

std::atomic<BreadcrumbSink> breadcrumb_sink{nullptr};

void print_to_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

Logger::Logger(LoggerConfig config, std::vector<std::unique_ptr<quorel_log::Logger>> outputs)
    : config_(std::move(config)), outputs_(std::move(outputs)) {}

void Logger::log(const Record& record) {
    if (!enabled(record.metadata)) {
        return;
    }
    // A filter suppresses: a record whose target has the prefix and whose level passes the
    // filter's is dropped for every output.
    for (const TargetFilter& filter : config_.target_filters) {
        if (record.metadata.target.starts_with(filter.prefix) && passes(record.metadata.level, filter.level)) {
            return;
        }
    }
    for (const auto& output : outputs_) {
        output->log(record);
    }
}

void Logger::flush() {
    for (const auto& output : outputs_) {
        output->flush();
    }
}

// Null turns breadcrumbs off. The release store pairs with the acquire load in
// BreadcrumbLogger::log, so a thread that sees the sink also sees what was written before it was
// set.
void set_breadcrumb_sink(BreadcrumbSink sink) { breadcrumb_sink.store(sink, std::memory_order_release); }

void BreadcrumbLogger::log(const Record& record) {
    if (!enabled(record.metadata)) {
        return;
    }
    if (BreadcrumbSink sink = breadcrumb_sink.load(std::memory_order_acquire)) {
        sink("log", record.message, record.metadata.level);
    }
}

bool is_valid_session_id(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('-')) {
        digits.remove_prefix(1);
    }
    // A lone minus sign is empty by now and is refused.
    if (digits.empty() || digits.size() > 19) {
        return false;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // 19 digits may still overflow a signed 64-bit number.
    const std::string_view limit = text.starts_with('-') ? "9223372036854775808" : "9223372036854775807";
    // Digit strings of equal length compare like numbers, so the limit matters only at 19 digits:
    // 9223372036854775808 is refused, but accepted with a minus in front.
    return digits.size() < 19 || digits <= limit;
}

std::unique_ptr<Logger> build(const LoggerConfig& config) {
    std::vector<std::unique_ptr<quorel_log::Logger>> outputs;
    if (config.terminal_on_stderr) {
        outputs.push_back(std::make_unique<terminal::TerminalLogger>(config.level, config.name,
                                                                     terminal::ColorStream::automatic(STDERR_FILENO),
                                                                     terminal::ColorStream::automatic(STDERR_FILENO)));
    } else {
        outputs.push_back(std::make_unique<terminal::TerminalLogger>(config.level, config.name));
    }
    const char* session_id = std::getenv(std::string(kSessionIdVariable).c_str());
    if (session_id != nullptr && config.log_folder) {
        // The id becomes a folder name below, so only digits and a leading minus may pass: a slash
        // or dots would point the path elsewhere.
        if (!is_valid_session_id(session_id)) {
            // Written straight to stderr, because build runs before set_logger installs its
            // result.
            print_to_stderr(fmt::format("Ignoring {}: {:?} is not a session id; logging to the terminal only\n",
                                        kSessionIdVariable, session_id));
        } else if (auto file = file::create_log_file(config.level, config.name, *config.log_folder / session_id)) {
            outputs.push_back(std::move(*file));
        } else {
            print_to_stderr(fmt::format("Failed to initialize logger file output: {}\n", file.error().message));
        }
    }
    if (config.breadcrumbs) {
        outputs.push_back(std::make_unique<BreadcrumbLogger>());
    }
    return std::make_unique<Logger>(config, std::move(outputs));
}

std::expected<void, Error> init(const LoggerConfig& config) {
    set_max_level(config.level);
    if (auto installed = set_logger(build(config)); !installed) {
        return std::unexpected(Error::other(installed.error().message));
    }
    return {};
}

std::expected<void, Error> init_master(const LoggerConfig& config) {
    // Whole seconds: 1700000000123 ms becomes 1700000000, and two starts within one second get the
    // same id.
    const std::string session_id = std::to_string(unix_millis_now() / 1000);
    // The 1 overwrites an inherited id, so a master does not carry on its parent's session.
    setenv(std::string(kSessionIdVariable).c_str(), session_id.c_str(), 1);
    if (config.log_folder) {
        // The session holds every process's log: for this user's eyes only.
        if (const std::error_code error = quorel_sys::create_private_directories(*config.log_folder / session_id)) {
            return std::unexpected(Error::io(error));
        }
    }
    if (auto installed = init(config); !installed) {
        return installed;
    }
    if (config.log_folder) {
        gc::spawn(*config.log_folder, config.kept_sessions);
    }
    return {};
}

}  // namespace quorel_log::logger
