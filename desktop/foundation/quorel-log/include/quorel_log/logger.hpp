#pragma once

// The process-wide logger: a global level, a list of muted targets, and the
// outputs every remaining record goes to in order (terminal, the session's log
// file, the crash-report trail).
//
// The main process's logger is the master: it creates the log session (a
// folder named by the Unix seconds of its start), exports the id in
// QUOREL_LOG_SESSION_ID for every process it starts, and starts the collector
// of old sessions. Every other process joins the session named by that
// variable with a log file of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_log/error.hpp"
#include "quorel_log/log.hpp"

namespace quorel_log::logger {

inline constexpr std::string_view kSessionIdVariable = "QUOREL_LOG_SESSION_ID";

// A record whose target begins with `prefix` and whose level is at most
// `level` is dropped: the level is a mute threshold, not a verbosity.
struct TargetFilter {
    LevelFilter level;
    std::string prefix;
};

struct LoggerConfig {
    LevelFilter level = LevelFilter::Info;
    std::string name;
    std::vector<TargetFilter> target_filters;
    std::optional<std::filesystem::path> log_folder;
    unsigned kept_sessions = 5;
    bool breadcrumbs = false;
    // Every terminal line goes to standard error: for a process whose
    // standard output is an answer that another process reads.
    bool terminal_on_stderr = false;
};

class Logger final : public quorel_log::Logger {
public:
    Logger(LoggerConfig config, std::vector<std::unique_ptr<quorel_log::Logger>> outputs);

    // Looks at the global level only; target filters apply in `log`.
    bool enabled(const Metadata& metadata) const override { return passes(metadata.level, config_.level); }
    void log(const Record& record) override;
    void flush() override;

    const std::vector<std::unique_ptr<quorel_log::Logger>>& outputs() const { return outputs_; }

private:
    LoggerConfig config_;
    std::vector<std::unique_ptr<quorel_log::Logger>> outputs_;
};

// Where breadcrumbs go: the application wires its crash-report trail here. The
// sink must do nothing when crash reporting is off.
using BreadcrumbSink = void (*)(std::string_view type, std::string_view message, Level level);
void set_breadcrumb_sink(BreadcrumbSink sink);

// Passes records of info and above to the breadcrumb sink with the type "log".
class BreadcrumbLogger final : public quorel_log::Logger {
public:
    bool enabled(const Metadata& metadata) const override { return passes(metadata.level, LevelFilter::Info); }
    void log(const Record& record) override;
    void flush() override {}
};

// A session id is the decimal text of a signed 64-bit number; it names a
// folder, so nothing else is accepted from the environment.
bool is_valid_session_id(std::string_view text);

// The outputs for `config` (terminal; the file when the environment names a
// valid session and a log folder is given; breadcrumbs when asked), wrapped in
// a `Logger`. Problems with the file output are written to standard error.
std::unique_ptr<Logger> build(const LoggerConfig& config);

// Sets the facade's maximum level and installs `build(config)`.
std::expected<void, Error> init(const LoggerConfig& config);

// Creates the session, exports its id, installs the logger and starts the
// collector.
std::expected<void, Error> init_master(const LoggerConfig& config);

}  // namespace quorel_log::logger
