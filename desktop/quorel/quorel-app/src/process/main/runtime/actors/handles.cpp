// The operations of the actor handles that the effect handlers hold. Each
// puts one request into its actor's bounded channel, waiting for room; the
// window requests that answer await their reply.

#include "quorel/process/main/runtime/actors/account/handle.hpp"
#include "quorel/process/main/runtime/actors/deep_link/handle.hpp"
#include "quorel/process/main/runtime/actors/media/handle.hpp"
#include "quorel/process/main/runtime/actors/menu/handle.hpp"
#include "quorel/process/main/runtime/actors/permission/handle.hpp"
#include "quorel/process/main/runtime/actors/player/handle.hpp"
#include "quorel/process/main/runtime/actors/recording/handle.hpp"
#include "quorel/process/main/runtime/actors/transcription/handle.hpp"
#include "quorel/process/main/runtime/actors/update/handle.hpp"

namespace quorel::process::main::runtime::actors {

namespace playback {
// A plain function, not a coroutine: it builds the request during the call and returns the
// awaitable of send_request, which the caller must await. The result tells whether the request was
// handed over, not whether playback began. The other methods here follow the same pattern.
boost::asio::awaitable<SendResult> PlaybackActorHandle::play() const { return send_request(requests_, {request::Play{}}); }
boost::asio::awaitable<SendResult> PlaybackActorHandle::pause() const { return send_request(requests_, {request::Pause{}}); }
boost::asio::awaitable<SendResult> PlaybackActorHandle::restart() const {
    return send_request(requests_, {request::Restart{}});
}
// The time is forwarded as given, with no clamping at this point, so seek(-1.0) puts -1.0 in the
// request.
boost::asio::awaitable<SendResult> PlaybackActorHandle::seek(double time) const {
    return send_request(requests_, {request::Seek{time}});
}
// Both strings are taken by value and moved on, so a caller that passes temporaries pays for no
// copy. Neither the key nor the value is interpreted here.
boost::asio::awaitable<SendResult> PlaybackActorHandle::set_parameter(std::string key, std::string value) const {
    return send_request(requests_, {request::SetParameter{std::move(key), std::move(value)}});
}
}  // namespace playback

namespace player {
// Unlike the playback requests above, these name their session, so one channel can carry requests
// for several sessions.
boost::asio::awaitable<SendResult> PlayerActorHandle::play(std::string session_id) const {
    return send_request(requests_, {request::Play{std::move(session_id)}});
}
boost::asio::awaitable<SendResult> PlayerActorHandle::pause(std::string session_id) const {
    return send_request(requests_, {request::Pause{std::move(session_id)}});
}
// The order of the braces must match the fields of request::Seek: session first, then time.
boost::asio::awaitable<SendResult> PlayerActorHandle::seek(std::string session_id, double time) const {
    return send_request(requests_, {request::Seek{std::move(session_id), time}});
}
}  // namespace player

namespace menu {
boost::asio::awaitable<SendResult> MenuActorHandle::show_menu(std::uint32_t window_id) const {
    return send_request(requests_, {request::ShowMenu{window_id}});
}
// The menu's content travels inside the request, whereas show_menu sends just the window id and
// leaves the choice of menu to the receiver.
boost::asio::awaitable<SendResult> MenuActorHandle::show_context_menu(std::uint32_t window_id,
                                                                      quorel_store::Menu menu) const {
    return send_request(requests_, {request::ShowContextMenu{window_id, std::move(menu)}});
}
}  // namespace menu

namespace recording {
// The start request is the one that carries settings. A successful result means it was queued, so
// a recording that fails to start later is not reported through this value.
boost::asio::awaitable<SendResult> RecordingActorHandle::start_recording(RecordingStartRequest start) const {
    return send_request(requests_, {request::StartRecording{std::move(start)}});
}
// Stop, pause and resume hold no id, so the receiver has to know from its own state which
// recording is meant.
boost::asio::awaitable<SendResult> RecordingActorHandle::stop_recording() const {
    return send_request(requests_, {request::StopRecording{}});
}
boost::asio::awaitable<SendResult> RecordingActorHandle::pause_recording() const {
    return send_request(requests_, {request::PauseRecording{}});
}
boost::asio::awaitable<SendResult> RecordingActorHandle::resume_recording() const {
    return send_request(requests_, {request::ResumeRecording{}});
}
// No duration is passed with the countdown, and skipping and cancelling are separate requests, so
// the receiver can tell the two endings apart.
boost::asio::awaitable<SendResult> RecordingActorHandle::start_countdown() const {
    return send_request(requests_, {request::StartCountdown{}});
}
boost::asio::awaitable<SendResult> RecordingActorHandle::skip_countdown() const {
    return send_request(requests_, {request::SkipCountdown{}});
}
boost::asio::awaitable<SendResult> RecordingActorHandle::cancel_countdown() const {
    return send_request(requests_, {request::CancelCountdown{}});
}
// The whole list goes out as one request. An empty list is sent too, not dropped here.
boost::asio::awaitable<SendResult> RecordingActorHandle::prepare_sources(
    std::vector<quorel_store::SourceSpec> sources) const {
    return send_request(requests_, {request::PrepareSources{std::move(sources)}});
}
}  // namespace recording

namespace permission {
// Carries no data and returns no permission state: the awaited value is just the result of the
// send.
boost::asio::awaitable<SendResult> PermissionActorHandle::refresh() const {
    return send_request(requests_, {request::Refresh{}});
}
}  // namespace permission

namespace transcription {
// Only the project is named, so picking the pending medias is left to the receiving side.
boost::asio::awaitable<SendResult> TranscriptionActorHandle::transcribe_pending_medias(std::string project_id) const {
    return send_request(requests_, {request::TranscribePendingMedias{std::move(project_id)}});
}
// Names the medias explicitly: "p1" with {"m1", "m2"} becomes one request holding both, not two
// requests.
boost::asio::awaitable<SendResult> TranscriptionActorHandle::transcribe_medias(std::string project_id,
                                                                               std::vector<std::string> medias) const {
    return send_request(requests_, {request::TranscribeMedias{std::move(project_id), std::move(medias)}});
}
// Takes the same pair as transcribe_medias, so a caller can cancel part of what it asked for by
// passing fewer medias.
boost::asio::awaitable<SendResult> TranscriptionActorHandle::cancel_transcriptions(
    std::string project_id, std::vector<std::string> medias) const {
    return send_request(requests_, {request::CancelTranscriptions{std::move(project_id), std::move(medias)}});
}
// Has no project id, so the request is not limited to one project.
boost::asio::awaitable<SendResult> TranscriptionActorHandle::cancel_all_transcriptions() const {
    return send_request(requests_, {request::CancelAllTranscriptions{}});
}
}  // namespace transcription

namespace deep_link {
// The URL is passed on unparsed, so a successful result says nothing about whether it is well
// formed.
boost::asio::awaitable<SendResult> DeepLinkActorHandle::open(std::string url) const {
    return send_request(requests_, {request::Open{std::move(url)}});
}
// A separate request without a URL, sent through the same channel as open.
boost::asio::awaitable<SendResult> DeepLinkActorHandle::expect_sign_in() const {
    return send_request(requests_, {request::ExpectSignIn{}});
}
}  // namespace deep_link

namespace account {
// Success means the token was handed over, not that it was accepted.
boost::asio::awaitable<SendResult> AccountActorHandle::authorize(std::string token) const {
    return send_request(requests_, {request::Authorize{std::move(token)}});
}
boost::asio::awaitable<SendResult> AccountActorHandle::refresh_data() const {
    return send_request(requests_, {request::RefreshData{}});
}
boost::asio::awaitable<SendResult> AccountActorHandle::logout() const {
    return send_request(requests_, {request::Logout{}});
}
// The initialiser is positional, so its order must match the fields of request::SendFeedback. An
// absent email stays std::nullopt, and attachments go as paths: no file is read here.
boost::asio::awaitable<SendResult> AccountActorHandle::send_feedback(
    quorel_store::FeedbackReportKind kind, std::string description, std::optional<std::string> email,
    std::vector<std::filesystem::path> attachments) const {
    return send_request(requests_, {request::SendFeedback{kind, std::move(description), std::move(email),
                                                          std::move(attachments)}});
}
}  // namespace account

namespace update {
// The update requests are plain enumerators rather than structs, as neither carries data. One that
// needed a parameter would call for a change of the request type.
boost::asio::awaitable<SendResult> UpdateActorHandle::check_for_updates() const {
    return send_request(requests_, UpdateActorRequest::CheckForUpdates);
}
boost::asio::awaitable<SendResult> UpdateActorHandle::update() const {
    return send_request(requests_, UpdateActorRequest::Update);
}
}  // namespace update

namespace media {
// The metadata is taken by value and moved into the request, so the caller needs to keep no object
// alive for it.
boost::asio::awaitable<SendResult> MediaActorHandle::resolve_medias(project::ProjectMetadata project) const {
    return send_request(requests_, {request::ResolveMedias{std::move(project)}});
}
}  // namespace media

}  // namespace quorel::process::main::runtime::actors
