#pragma once

// FFmpeg's words for one of its error codes ("Invalid data found when
// processing input"), the one way every library that calls FFmpeg words them.

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace quorel_sample_vidframe {

inline std::string ffmpeg_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace quorel_sample_vidframe
