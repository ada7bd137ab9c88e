#pragma once

// What the local-capture service asks of the capture: the authorised
// sources by kind, with their requested configurations, and packet queues
// as deep as the queue configuration and the number of sources of each kind
// ask for.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorel_capture/options.hpp"
#include "quorel/service/services/local_capture/types.hpp"

namespace quorel::service::services::local_capture {

struct QueueCapacities {
    std::size_t microphone = 0;
    std::size_t camera = 0;
    std::size_t screen = 0;
    friend bool operator==(const QueueCapacities&, const QueueCapacities&) = default;
};

// A kind without sources is counted as one source.
QueueCapacities queue_capacities(quorel_store::LocalCaptureQueueConfiguration configuration, std::size_t microphones,
                                 std::size_t cameras, std::size_t screens);

// Why a source's screen region cannot be captured: it does not lie within the
// display or window as listed now (its size, or its place, or both). Nothing
// for a region that fits, a source without one, and a source whose size is
// not known before its capture runs (a portal's stream).
std::optional<std::string> region_refusal(const LocalCaptureSource& source);

// Sources that are not authorised are logged and left out.
quorel_capture::linux::capture::CaptureOptions capture_options(
    const std::vector<LocalCaptureSource>& sources, quorel_store::LocalCaptureQueueConfiguration configuration);

}  // namespace quorel::service::services::local_capture
