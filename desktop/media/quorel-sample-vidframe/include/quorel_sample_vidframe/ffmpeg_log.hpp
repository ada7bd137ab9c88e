#pragma once

namespace quorel_sample_vidframe {

// Sends FFmpeg's own log lines to the log under the target "ffmpeg" from now
// on; the first call installs it, later calls do nothing. Every library that
// opens FFmpeg objects calls it first.
void route_ffmpeg_log();

}  // namespace quorel_sample_vidframe
