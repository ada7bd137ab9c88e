#pragma once

// Opening a media file with FFmpeg the way the decoder does, for the other
// libraries that read media files packet by packet (recovery, the muxer).
// Includes FFmpeg's headers: keep it out of units that do not need them.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "quorel_decode/decoder.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"

namespace quorel_decode::ffmpeg {

using quorel_sample_vidframe::InputPtr;

// FFmpeg's text for an error code.
std::string error_text(int code);
DecodeError ffmpeg_error(int code);
// "context: FFmpeg's text".
DecodeError ffmpeg_error(std::string_view context, int code);

// Fails with "Input file does not exist" when the path names nothing.
std::expected<void, DecodeError> check_exists(const std::string& path);

// Caps every single allocation FFmpeg makes in this process, once; opening an
// input does it too.
void limit_allocations();

// Opens and probes the input. Only the file protocol is allowed, so a crafted
// file cannot make FFmpeg open other protocols or network addresses; with
// `formats` (FFmpeg's comma-separated names) only those demuxers are.
// Probing is bounded in bytes and in media time.
std::expected<InputPtr, DecodeError> open_input(const std::string& path, const char* formats = nullptr);
// The same over the caller's I/O, which must outlive the input.
std::expected<InputPtr, DecodeError> open_input(AVIOContext* io, const char* formats = nullptr);

// The best stream of the type for which FFmpeg has a decoder, or -1.
int best_stream(AVFormatContext* input, AVMediaType type);

}  // namespace quorel_decode::ffmpeg
