/*
 * Installs a process-wide FFmpeg log callback that filters each message, joins its pieces into
 * whole lines and passes these on at the matching level.
 */
#include "quorel_sample_vidframe/ffmpeg_log.hpp"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "quorel_log/log.hpp"

namespace quorel_sample_vidframe {

namespace {

// FFmpeg's levels fall as gravity rises, so each test takes a range: panic and fatal count as
// Error, verbose as Debug.
quorel_log::Level ffmpeg_log_level(int level) {
    if (level <= AV_LOG_ERROR) {
        return quorel_log::Level::Error;
    }
    if (level <= AV_LOG_WARNING) {
        return quorel_log::Level::Warn;
    }
    if (level <= AV_LOG_INFO) {
        return quorel_log::Level::Info;
    }
    if (level <= AV_LOG_DEBUG) {
        return quorel_log::Level::Debug;
    }
    return quorel_log::Level::Trace;
}

void forward_ffmpeg_line(void* object, int level, const char* format, va_list arguments) {
    // A custom callback replaces FFmpeg's default one, which applies the `av_log_get_level`
    // threshold itself, so that check is repeated here.
    if (level > av_log_get_level() || !quorel_log::level_enabled(ffmpeg_log_level(level))) {
        return;
    }
    // FFmpeg may hand a line over in pieces; each thread gathers its own.
    thread_local std::string pending;
    // Kept between calls: FFmpeg updates it so that the prefix appears at a line's start and not
    // inside it.
    thread_local int print_prefix = 1;
    char piece[1024];
    av_log_format_line2(object, level, format, arguments, piece, sizeof piece, &print_prefix);
    pending += piece;
    if (!pending.empty() && pending.back() == '\n') {
        pending.pop_back();
        quorel_log::log(ffmpeg_log_level(level), "ffmpeg", std::string_view(pending));
        pending.clear();
    }
}

}  // namespace

void route_ffmpeg_log() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(forward_ffmpeg_line); });
}

}  // namespace quorel_sample_vidframe
