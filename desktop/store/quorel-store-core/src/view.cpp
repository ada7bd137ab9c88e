/*
 * Applies numbered patches to a view and hands out the numbers for new ones. Both work from the
 * view's `patch_sequence`, the number of the last patch applied, so records numbered here fit the
 * view only while that number has not moved.
 */
#include "quorel_store_core/view.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "quorel_log/log.hpp"

namespace quorel_store_core {
namespace {

constexpr std::string_view kViewTarget = "quorel_store::view";

}  // namespace

std::expected<PatchList, StoreViewError> apply_patches(quorel_store::StoreView& view,
                                                       std::span<const quorel_store::GenericPatchRecord> records,
                                                       bool warn_stale) {
    PatchList inverses;
    const std::uint32_t started_at = view.patch_sequence;
    for (const quorel_store::GenericPatchRecord& record : records) {
        const std::uint32_t current = view.patch_sequence;
        // At sequence 4, records up to 4 are skipped as already held, 5 is applied and 6 is a gap.
        // Passing this test also means `current` is below the maximum, so `current + 1` cannot
        // wrap.
        if (record.sequence <= current) {
            if (warn_stale) {
                quorel_log::warn(kViewTarget,
                                 "Received patch with sequence number less than or equal to the current patch "
                                 "sequence number, ignoring it. Current: {}, received: {}",
                                 current, record.sequence);
            }
            continue;
        }
        if (record.sequence != current + 1) {
            return std::unexpected(StoreViewError{StoreViewError::Kind::Gap, "Patch sequence is not contiguous"});
        }
        auto inverse = view.root.apply_patch(*record.patch);
        if (!inverse.has_value()) {
            // Patches refused as a whole change nothing; undo those of this
            // batch applied before so that the batch is all or nothing.
            for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) {
                (void)view.root.apply_patch(**it);
            }
            view.patch_sequence = started_at;
            return std::unexpected(StoreViewError{StoreViewError::Kind::Refused, inverse.error().message});
        }
        // A patch may have no inverse; it still uses up its sequence number.
        if (inverse->has_value()) {
            inverses.emplace_back(std::move(**inverse));
        }
        view.patch_sequence = current + 1;
    }
    // Newest first, so that applying the list from front to back undoes the batch.
    std::reverse(inverses.begin(), inverses.end());
    return inverses;
}

std::expected<std::vector<quorel_store::GenericPatchRecord>, std::string> number_patches(
    const quorel_store::StoreView& view, const PatchList& patches) {
    // Subtracting from the maximum avoids an overflow that adding could cause. At sequence 10,
    // three patches become 11, 12 and 13; the view itself is not advanced.
    if (patches.size() > std::numeric_limits<std::uint32_t>::max() - view.patch_sequence) {
        return std::unexpected(std::string(kSequenceExhausted));
    }
    std::vector<quorel_store::GenericPatchRecord> records;
    records.reserve(patches.size());
    std::uint32_t sequence = view.patch_sequence;
    for (const auto& patch : patches) {
        records.push_back({++sequence, patch});
    }
    return records;
}

}  // namespace quorel_store_core
