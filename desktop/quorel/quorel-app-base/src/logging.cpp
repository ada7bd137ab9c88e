#include "quorel/logging.hpp"

#include <string>
#include <vector>

#include "quorel/crash_report.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/thread.hpp"

namespace quorel::logging {
namespace {

using quorel_execution_scope::ExecutionScope;
using quorel_log::LevelFilter;
using quorel_log::logger::TargetFilter;

constexpr unsigned kKeptSessions = 5;

// Targets whose records are dropped at every level (the mute threshold is
// debug, and trace is above the global level anyway). They are the chatty
// libraries the program uses; a bridge that forwards a library's own log
// output into the facade logs under the target named here.
//   quorel_whisper_sys  the binding of the speech-recognition C library
//   quorel_transcribe   the transcription library (quorel_transcribe::whisper, ...)
//   ffmpeg              FFmpeg's av_log output (per-frame decoder and muxer chatter)
//   sqlite              SQLite's error-log callback (notices on recovered journals, auto-indexes)
//   glib                GLib, GTK and WebKitGTK log handlers (theme and accessibility warnings)
// The speech-recognition library's own log callback logs under
// quorel_whisper::whisper_sys_log, which none of these match.
std::vector<TargetFilter> muted_targets() {
    std::vector<TargetFilter> filters;
    for (const char* prefix : {"quorel_whisper_sys", "quorel_transcribe", "ffmpeg", "sqlite", "glib"}) {
        filters.push_back({LevelFilter::Debug, prefix});
    }
    return filters;
}

void add_breadcrumb(std::string_view type, std::string_view message, quorel_log::Level level) {
    crash_report::add_breadcrumb(type, message, level);
}

void log_panic(std::string_view message) {
    std::string thread = quorel_panic::is_main_thread() ? "main" : quorel_sys::current_thread_name();
    if (thread.empty()) {
        thread = "<unnamed>";
    }
    quorel_log::error("panic", "thread '{}' panicked at '{}'", thread, message);
    // A panic on the main thread ends the process right after its hooks: the
    // terminal's writer thread must have the line out by then.
    quorel_log::flush();
}

}  // namespace

void init(const LoggingOptions& options) {
    const quorel_log::logger::LoggerConfig config{
        .level = ExecutionScope::current() == ExecutionScope::Dev ? LevelFilter::Debug : LevelFilter::Info,
        .name = options.name,
        .target_filters = muted_targets(),
        .log_folder = options.log_folder,
        .kept_sessions = kKeptSessions,
        .breadcrumbs = options.breadcrumbs,
        .terminal_on_stderr = options.terminal_on_stderr,
    };
    if (options.breadcrumbs) {
        quorel_log::logger::set_breadcrumb_sink(&add_breadcrumb);
    }
    if (options.master) {
        if (auto started = quorel_log::logger::init_master(config); !started) {
            quorel_panic::panic("Failed to initialize master logger: {}", started.error().message);
        }
    } else if (auto started = quorel_log::logger::init(config); !started) {
        quorel_panic::panic("Failed to initialize slave logger: {}", started.error().message);
    }
    // From here on a panic is an error record: on the terminal, in the
    // session's file and in the crash-report trail.
    quorel_panic::add_hook(&log_panic);
}

}  // namespace quorel::logging
