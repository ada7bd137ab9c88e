#pragma once

// The recording actor's handle: recording, countdown and source preparation.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::recording {

inline constexpr std::size_t kRequestCapacity = 32;

struct RecordingStartRequest {
    std::vector<quorel_store::SourceSpec> sources;
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    // Bound source id to media id.
    std::map<std::string, std::string> media_ids;
    // Media id to the file the media is recorded into.
    std::map<std::string, std::filesystem::path> media_paths;
    quorel_store::VideoEncoderKind video_encoder{};
};

namespace request {
struct StartRecording {
    RecordingStartRequest start;
};
struct StopRecording {};
struct PauseRecording {};
struct ResumeRecording {};
struct StartCountdown {};
struct SkipCountdown {};
struct CancelCountdown {};
struct PrepareSources {
    std::vector<quorel_store::SourceSpec> sources;
};
}  // namespace request

using RecordingActorRequest =
    std::variant<request::StartRecording, request::StopRecording, request::PauseRecording, request::ResumeRecording,
                 request::StartCountdown, request::SkipCountdown, request::CancelCountdown, request::PrepareSources>;

class RecordingActorHandle {
public:
    explicit RecordingActorHandle(quorel_async::mpsc::Sender<RecordingActorRequest> requests)
        : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> start_recording(RecordingStartRequest request) const;
    boost::asio::awaitable<SendResult> stop_recording() const;
    boost::asio::awaitable<SendResult> pause_recording() const;
    boost::asio::awaitable<SendResult> resume_recording() const;
    boost::asio::awaitable<SendResult> start_countdown() const;
    boost::asio::awaitable<SendResult> skip_countdown() const;
    boost::asio::awaitable<SendResult> cancel_countdown() const;
    boost::asio::awaitable<SendResult> prepare_sources(std::vector<quorel_store::SourceSpec> sources) const;

private:
    quorel_async::mpsc::Sender<RecordingActorRequest> requests_;
};

}  // namespace quorel::process::main::runtime::actors::recording

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::recording::RecordingActorRequest);
