/*
 * Chooses which recent project must go before another is added: the one opened longest ago,
 * compared in whole seconds.
 */
#include "quorel_store/recent_projects.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorel_store {
namespace {

// Whole seconds toward zero, saturating at the integer's limits.
std::int64_t whole_seconds(double seconds) {
    // NaN would pass both limit tests and reach the cast, which is undefined for it.
    if (std::isnan(seconds)) {
        return 0;
    }
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (seconds >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Strict, unlike the upper test: -2^63 itself fits, 2^63 does not.
    if (seconds < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(seconds);
}

}  // namespace

std::optional<std::string> recent_project_to_evict(const IdMap<RecentProject>& recent,
                                                   std::string_view inserted_id) {
    // An id already listed does not lengthen the list.
    if (recent.size() < kMaxRecentProjects || recent.contains(inserted_id)) {
        return std::nullopt;
    }
    const Id* oldest = nullptr;
    std::int64_t oldest_seconds = 0;
    for (const auto& [id, project] : recent) {
        const std::int64_t seconds = whole_seconds(project.last_opened_at);
        // On a tie the first one met stays: 10.2 and 10.9 both count as 10.
        if (oldest == nullptr || seconds < oldest_seconds) {
            oldest = &id;
            oldest_seconds = seconds;
        }
    }
    return std::string(*oldest);
}

}  // namespace quorel_store
