#pragma once

#include <string>

namespace quorel_sample {

// Why a packet gave no sample. A caller skips a stale frame
// (`SharedBufferNotFound`) quietly; the rest are faults worth logging.
struct SampleError {
    enum class Kind {
        // The buffer was reused by its producer (its version moved on), or
        // its mapping cannot be opened any more.
        SharedBufferNotFound,
        // A plane reaches past the end of its buffer.
        PlaneOutOfBounds,
        // The shared pool's own error, its text unchanged.
        Pool,
    };
    Kind kind;
    std::string message;
};

}  // namespace quorel_sample
