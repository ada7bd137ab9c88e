#pragma once

// A store view (`StoreView`: the whole state and the number of the last patch
// record applied to it) takes numbered patch records: a record it already
// holds is skipped, one that would leave a hole is refused.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quorel_store/model_patches.hpp"

namespace quorel_store_core {

using PatchList = std::vector<quorel_store::Shared<quorel_store::GenericPatch>>;

struct StoreViewError {
    enum class Kind : std::uint8_t {
        // "Patch sequence is not contiguous".
        Gap,
        // The state refused a patch of the list (a list position out of
        // range); the view is as it was before the call.
        Refused,
    };
    Kind kind;
    std::string message;
};

// Applies the records in order and returns the inverse patches, the inverse
// of the last applied first, so that the list undoes the whole batch when
// applied in order. Records at or below the view's `patch_sequence` are
// skipped with a warning (when `warn_stale`); a record after a gap stops the
// batch, keeping what was applied before it.
std::expected<PatchList, StoreViewError> apply_patches(quorel_store::StoreView& view,
                                                       std::span<const quorel_store::GenericPatchRecord> records,
                                                       bool warn_stale = true);

// The patches as records numbered from the view's `patch_sequence` plus one.
// The sequence never wraps: running past its largest number is an error.
std::expected<std::vector<quorel_store::GenericPatchRecord>, std::string> number_patches(
    const quorel_store::StoreView& view, const PatchList& patches);

inline constexpr std::string_view kSequenceExhausted = "Patch sequence number exhausted";

}  // namespace quorel_store_core
