#include "service/services/local_capture/record.hpp"

#include <algorithm>
#include <utility>

namespace quorel::service::services::local_capture::record {

std::expected<std::vector<quorel_capture::linux::SharedSource>, std::string> find_recording_sources(
    const std::vector<std::string>& ids, const std::vector<LocalCaptureSource>& sources) {
    std::vector<quorel_capture::linux::SharedSource> found;
    found.reserve(ids.size());
    for (const std::string& id : ids) {
        const auto entry = std::ranges::find_if(
            sources, [&](const LocalCaptureSource& source) { return source.source->id() == id; });
        if (entry == sources.end()) {
            return std::unexpected("Source not found: " + id);
        }
        found.push_back(entry->source);
    }
    return found;
}

boost::asio::awaitable<std::expected<RecordingSession, std::string>> RecordingSession::start(
    std::vector<quorel_capture::linux::SharedSource>, quorel_store::LocalCaptureRecordingOptions, MediaUpdateSender,
    const LastVideoSamples&) {
    co_return std::unexpected(std::string("Recording is not available in this build"));
}

// Without a session none of these is called.
Status RecordingSession::push_video_sample(const std::string&, std::shared_ptr<const quorel_sample::VideoSample>) {
    return {};
}

Status RecordingSession::push_audio_sample(const std::string&, std::shared_ptr<const quorel_sample::AudioSample>) {
    return {};
}

void RecordingSession::pause() {}

void RecordingSession::resume() {}

bool RecordingSession::is_paused() const { return false; }

double RecordingSession::recorded_seconds() const { return 0; }

boost::asio::awaitable<std::expected<RecordingSession::Finalized, std::string>> RecordingSession::finalize(
    RecordingSession session, const LastVideoSamples&) {
    co_return Finalized{std::move(session.context_), {}};
}

}  // namespace quorel::service::services::local_capture::record
