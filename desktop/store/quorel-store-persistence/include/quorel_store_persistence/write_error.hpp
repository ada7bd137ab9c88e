#pragma once

// Refusals of a value that would be stored unreadable, and the checks behind
// them.

#include <optional>
#include <string>

#include "quorel_store/model_persisted.hpp"

namespace quorel_store_persistence {

// A float that is not finite is written as null, which the next read of a
// required float refuses: one such value would make a whole project, the
// settings or the activity unloadable. Saving refuses the record instead, so
// the stored text keeps its previous, readable value.
struct WriteError {
    // "Cannot store PersistedMediaStatus::Recovering: `progress` is NaN, not a finite number"
    std::string message;

    friend bool operator==(const WriteError&, const WriteError&) = default;
};

// The first required float of the record that is not finite, as a refusal
// naming the record and the field; none when every one is finite. Optional
// floats are not checked: null reads back as none.
std::optional<WriteError> find_non_finite(const quorel_store::PersistedSceneTimelineSegmentKind& value);
std::optional<WriteError> find_non_finite(const quorel_store::PersistedLayoutKind& value);
std::optional<WriteError> find_non_finite(const quorel_store::PersistedTranscriptionStatus& value);
std::optional<WriteError> find_non_finite(const quorel_store::PersistedSourceConfiguration& value);
std::optional<WriteError> find_non_finite(const quorel_store::PersistedMediaStatus& value);

}  // namespace quorel_store_persistence
