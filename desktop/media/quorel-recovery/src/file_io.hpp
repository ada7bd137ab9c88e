#pragma once

// Reads and writes at a place in a file, whatever the file's offset, and the
// errors of the calls that fail, in FFmpeg's words.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quorel_recovery/recovery.hpp"

namespace quorel_recovery::recovery {

// Up to `size` bytes at `offset`; fewer only at the end of the file. -1 on
// an error, with errno set.
std::int64_t read_at(int fd, void* buffer, std::size_t size, std::int64_t offset);

// All of `bytes` at `offset`, or false.
bool write_at(int fd, std::span<const unsigned char> bytes, std::int64_t offset);

// The error of an FFmpeg call, or of a system call as AVERROR(errno).
RecoverError ffmpeg_error(int code);

}  // namespace quorel_recovery::recovery
