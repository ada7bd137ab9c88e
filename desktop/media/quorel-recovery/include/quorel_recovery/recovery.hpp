#pragma once

// Rewriting a recording left unfinished by a crash into a well-formed file of
// its container, copying its packets one by one without decoding.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quorel_async/broadcast.hpp"

namespace quorel_recovery::recovery {

struct RecoverOptions {
    // Its extension chooses the rules: "mp4" and "mov" (lower case) as video,
    // "wav" as audio.
    std::string input;
    // Its container is the one FFmpeg takes from the name.
    std::string output;
    // Receives the fraction of the input's duration copied so far, at most
    // about twice a second.
    std::optional<quorel_async::broadcast::Sender<float>> progress;
};

struct RecoverError {
    std::string message;
};

struct Recovered {
    // Seconds: the start of the last packet plus the packets' average spacing.
    double duration = 0;
    // Bytes of the input's data the copy could not read: passed over to
    // reach the next readable fragment, or left at the end where damage
    // stopped it. Zero: the copy went on to the end of the input's data, or
    // to where the file was cut off (as a kill leaves it).
    std::int64_t skipped_bytes = 0;
    std::int64_t input_bytes = 0;
};

// A fragmented recording whose reading stops at a damaged fragment goes on at
// the next fragment found after it. A WAV is read to the end of its file,
// whatever sizes its header gives. A copy is a recovery only when its first
// picture or sound decodes; otherwise the error says why. Runs on the
// calling thread. On failure the output file may stay, partly written, for
// the caller.
std::expected<Recovered, RecoverError> recover(RecoverOptions options);

struct Ended {
    // Seconds the file plays once ended: the end of its last packet.
    double duration = 0;
    std::int64_t bytes = 0;
};

// Ends, in place, a recording whose writing stopped where it got (the disk
// filled): a fragmented file is cut after its last whole fragment, a WAV
// after its last whole sample frame with its header's sizes set to what it
// holds, however long (as RF64 where the file kept room for its sizes). It
// takes no more room than the file had, so it works on the full disk; the
// file then plays as far as it reached. Fails for a file that is
// not a regular one, or that holds no packet once ended.
std::expected<Ended, RecoverError> end_in_place(const std::string& path);

}  // namespace quorel_recovery::recovery
