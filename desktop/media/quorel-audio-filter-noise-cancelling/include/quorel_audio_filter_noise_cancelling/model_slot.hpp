#pragma once

// The slots through which every noise-cancelling filter of one renderer
// shares a model: the first filter that needs it loads it, later ones copy it.

#include <memory>
#include <mutex>
#include <string_view>

namespace quorel_audio_filter_noise_cancelling {

// A model loaded on first use by the first filter that needs it, which later
// filters copy instead of reading the file again.
template <typename Model>
struct ModelSlot {
    // Held while a stage loads the model or copies it: the filters of one
    // renderer may run on its audio thread and its workers. Guards `model`
    // and `poisoned`.
    std::mutex mutex;
    std::shared_ptr<const Model> model;
    // Set when a holder failed half-way: the slot is not trusted again.
    bool poisoned = false;

    // Runs `body(model)` under the lock; false, without running it, once the
    // slot is poisoned. A body that throws poisons the slot.
    template <typename Body>
    bool hold(Body&& body) {
        const std::lock_guard lock(mutex);
        if (poisoned) {
            return false;
        }
        try {
            body(model);
        } catch (...) {
            poisoned = true;
            throw;
        }
        return true;
    }
};

inline constexpr std::string_view kPoisonedLock = "Poisoned lock";

}  // namespace quorel_audio_filter_noise_cancelling
