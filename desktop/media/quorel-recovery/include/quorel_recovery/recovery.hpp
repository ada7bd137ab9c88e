#pragma once

// Rewriting a recording left unfinished by a crash into a well-formed file of
// its container, copying its packets one by one without decoding.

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

// The duration in seconds of what was saved. Runs on the calling thread.
// On failure the output file may stay, partly written, for the caller.
std::expected<double, RecoverError> recover(RecoverOptions options);

}  // namespace quorel_recovery::recovery
