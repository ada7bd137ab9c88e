#pragma once

// Combining one audio file and one video file (or either alone) into a new
// media file, each trimmed at its own start offset: both are decoded and the
// samples encoded again in time order.

#include <expected>
#include <optional>
#include <string>

#include "quorel_async/broadcast.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_encode/encoder.hpp"

namespace quorel_muxer {

struct MuxInput {
    std::string path;
    // Seconds into the file: earlier samples are left out, later ones moved
    // earlier by it. Must not be negative.
    double offset = 0.0;
};

struct MuxOptions {
    // Its extension chooses the container.
    std::string output_path;
    std::optional<MuxInput> audio;
    std::optional<MuxInput> video;
    // Receives the fraction done, at most about twice a second (QUOREL_TIMINGS's
    // `mux_progress_interval`); a channel whose receivers are all gone fails
    // the muxing.
    std::optional<quorel_async::broadcast::Sender<float>> progress;
    std::optional<quorel_store::VideoEncoderKind> preferred_video_encoder;
    // Looked at before every sample: once cancelled, the muxing stops there
    // with `MuxError::cancelled`, the output left without its trailer.
    std::optional<quorel_async::CancellationToken> cancel;
};

struct MuxError {
    std::string message;
    // The output file itself failed (see `quorel_encode::EncodeError::file`).
    bool file = false;
    bool cancelled = false;
};

// Runs on the calling thread. On an error after the encoder was made, the
// output is left without its trailer.
std::expected<void, MuxError> mux(MuxOptions options);

}  // namespace quorel_muxer
