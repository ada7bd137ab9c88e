#pragma once

// The values the local-capture service passes between its handler, its packet
// routing and its recording session: the resolved sources, the recording
// requests that wait for the handler's loop, and the clock they are timed on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quorel_async/mpsc.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_capture/source.hpp"
#include "quorel_capture/source_manager.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_store/model_service_records.hpp"

namespace quorel::service::services::local_capture {

inline constexpr std::string_view kTarget = "quorel::service::services::local_capture";

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
// The handler reads the monotonic clock through this, so that tests can set
// the time that pacing and time-outs are measured on.
using NowFunction = std::function<Instant()>;
// How many times a source's window was unmapped or mapped again so far (odd
// while it is away); 0 for a source that has no window.
using VisibilityFunction = std::function<std::uint64_t(const std::string&)>;

using Status = std::expected<void, std::string>;

// One requested source that the source registry knows, authorised or not.
struct LocalCaptureSource {
    quorel_capture::linux::SharedSource source;
    quorel_capture::linux::source::SourceStatus status = quorel_capture::linux::source::SourceStatus::Connected;
    bool authorized = true;
    std::optional<quorel_store::LocalCaptureSourceConfiguration> configuration;
};

// Requests are numbered in the order the main process sent them: a stop
// cancels the start requests numbered before it that still wait for the
// sources to be ready.
struct StartRecordingRequest {
    std::vector<std::string> source_ids;
    quorel_store::LocalCaptureRecordingOptions options;
    std::uint64_t number = 0;
    // Put back to wait already: the wait is logged once, not every round.
    bool waiting = false;
};

struct StopRecordingRequest {
    std::uint64_t number = 0;
};

using LocalCaptureRecordingRequest = std::variant<StartRecordingRequest, StopRecordingRequest>;
using RequestSender = quorel_async::mpsc::Sender<LocalCaptureRecordingRequest>;
using MediaUpdateSender = quorel_async::mpsc::Sender<quorel_store::MediaUpdate>;

inline constexpr std::size_t kRequestCapacity = 1024;
inline constexpr std::size_t kMediaUpdateCapacity = 1024;

// The latest video frame of each source, by source id.
using LastVideoSamples = std::unordered_map<std::string, std::shared_ptr<const quorel_sample::VideoSample>>;

}  // namespace quorel::service::services::local_capture

// The handler's two channels: their code compiles once, in the handler's own
// unit, which makes them, instead of in each unit that sends or receives.
QUOREL_MPSC_EXTERN(quorel::service::services::local_capture::LocalCaptureRecordingRequest);
QUOREL_MPSC_EXTERN(quorel_store::MediaUpdate);
