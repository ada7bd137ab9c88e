#pragma once

// One recording of a take inside the local-capture service, as the handler
// and the packet routing use it. This build records nothing: a session never
// starts, so the operations below it are never reached.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_sample/audio.hpp"
#include "service/services/local_capture/types.hpp"

namespace quorel::service::services::local_capture::record {

inline constexpr std::string_view kTarget = "quorel::service::services::local_capture::record";

// The sources of a start request, in the order of its ids, each the first
// entry of `sources` with that id; fails with "Source not found: " and the
// first id that has none.
std::expected<std::vector<quorel_capture::linux::SharedSource>, std::string> find_recording_sources(
    const std::vector<std::string>& ids, const std::vector<LocalCaptureSource>& sources);

class RecordingSession {
public:
    struct Finalized {
        quorel_store::LocalCaptureRecordingContext context;
        std::vector<quorel_store::MediaUpdate> updates;
    };

    // Fails with "Recording is not available in this build".
    static boost::asio::awaitable<std::expected<RecordingSession, std::string>> start(
        std::vector<quorel_capture::linux::SharedSource> sources, quorel_store::LocalCaptureRecordingOptions options,
        MediaUpdateSender media_updates, const LastVideoSamples& last_video_samples);

    Status push_video_sample(const std::string& source_id, std::shared_ptr<const quorel_sample::VideoSample> sample);
    Status push_audio_sample(const std::string& source_id, std::shared_ptr<const quorel_sample::AudioSample> sample);
    void pause();
    void resume();
    bool is_paused() const;
    // Recording time so far, pauses not counted.
    double recorded_seconds() const;
    const quorel_store::LocalCaptureRecordingContext& context() const { return context_; }

    // Ends the recording: the recording's context and each source's duration.
    static boost::asio::awaitable<std::expected<Finalized, std::string>> finalize(
        RecordingSession session, const LastVideoSamples& last_video_samples);

private:
    RecordingSession() = default;

    quorel_store::LocalCaptureRecordingContext context_;
};

}  // namespace quorel::service::services::local_capture::record
