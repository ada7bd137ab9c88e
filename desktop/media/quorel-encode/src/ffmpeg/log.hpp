#pragma once

namespace quorel_encode::ffmpeg {

// Sends FFmpeg's own log lines to the log under the target "ffmpeg" from now
// on; the first call installs it, later calls do nothing.
void route_ffmpeg_log();

}  // namespace quorel_encode::ffmpeg
