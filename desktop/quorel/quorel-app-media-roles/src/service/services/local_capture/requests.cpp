#include "quorel/service/services/local_capture/requests.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/service/services/local_capture/routing.hpp"

namespace quorel::service::services::local_capture {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadinessRetryDelay = 10ms;

}  // namespace

boost::asio::awaitable<Status> finalize_session(LocalCaptureState& state, const CaptureContext& context,
                                                std::optional<Instant> deadline) {
    record::RecordingSession session = std::move(*state.session);
    state.session.reset();
    auto finalized =
        co_await record::RecordingSession::finalize(std::move(session), state.last_video_samples, deadline);
    record::RecordingSession::Finalized finished =
        finalized ? std::move(*finalized) : std::move(finalized.error().finished);
    if (Status reported = report_source_failures(context, std::move(finished.failures)); !reported) {
        co_return reported;
    }
    if (!finished.updates.empty() || finalized) {
        // Built before the wait, as GCC 12 needs (see the handler).
        quorel_store::LocalCaptureServiceMessage updates{quorel_store::LocalCaptureServiceMessage::MediaUpdates{
            .context = std::move(finished.context), .updates = std::move(finished.updates)}};
        CO_TRY(co_await context.outgoing.send(std::move(updates)));
    }
    if (!finalized) {
        quorel_log::error(kTarget, "Failed to finalize recording session: {}", finalized.error().message);
    }
    co_return Status();
}

boost::asio::awaitable<Status> run_start_request(const std::vector<LocalCaptureSource>& sources,
                                                 LocalCaptureState& state, const CaptureContext& context,
                                                 StartRecordingRequest request, const RequestSender& requests,
                                                 const MediaUpdateSender& media_updates) {
    // Requests leave the channel in order, so a start numbered before a stop
    // that was carried out already is one that went back to wait.
    if (request.number < state.starts_cancelled_below) {
        quorel_log::info(kTarget, "Start recording request cancelled by a stop request");
        co_return Status();
    }
    if (state.ready) {
        quorel_log::info(kTarget, "Starting recording session");
        // A source whose capture ended delivers nothing more: recorded, it
        // would hold back the take's offsets and fail its finish. It is left
        // out, and its failure goes out as the take's, for its media.
        std::vector<record::RecordingSession::SourceFailure> left_out;
        std::erase_if(request.source_ids, [&](const std::string& id) {
            const auto failed = state.failed_sources.find(id);
            if (failed == state.failed_sources.end()) {
                return false;
            }
            quorel_log::warn(kTarget, "Source {} is left out of the take: {}", id, failed->second);
            const auto media = request.options.destination_ids.find(id);
            left_out.push_back({.source_id = id,
                                .media_id = media == request.options.destination_ids.end() ? "" : media->second,
                                .error = failed->second,
                                .write_error = std::nullopt});
            return true;
        });
        auto found = record::find_recording_sources(request.source_ids, sources);
        if (!found) {
            quorel_log::error(kTarget, "Failed to start recording session, unable to find recording sources: {}",
                              found.error());
            co_return Status();
        }
        // Finishing the held session first keeps its files and durations.
        if (state.session) {
            CO_TRY(co_await finalize_session(state, context));
        }
        // The previewed frames tell each video encoder the shape to open for.
        auto session = co_await record::RecordingSession::start(
            std::move(*found), std::move(request.options), media_updates,
            record::RecordingSession::Hooks{.create_encoder = context.create_encoder, .now = context.now},
            state.last_video_samples);
        if (!session) {
            quorel_log::error(kTarget, "Failed to start recording session: {}", session.error());
            co_return Status();
        }
        state.session.emplace(std::move(*session));
        if (Status reported = report_source_failures(context, std::move(left_out)); !reported) {
            co_return reported;
        }
        co_return send_status(state, context);
    }
    // No limit of its own: each source delivers, fails, or is failed by the
    // watchdog a few seconds after its start (a prompt the user has open
    // waits for the user, or for a stop), so readiness comes.
    if (!request.waiting) {
        quorel_log::warn(kTarget, "Cannot start recording session, status is not ready. Trying to delay it...");
    }
    request.waiting = true;
    co_await quorel_async::sleep(kReadinessRetryDelay);
    // The loop took this request out and puts nothing in while it waits
    // here: there is room.
    LocalCaptureRecordingRequest waiting(std::move(request));
    auto requeued = co_await requests.send(std::move(waiting));
    if (!requeued) {
        co_return std::unexpected(std::string("Local capture request channel closed"));
    }
    co_return Status();
}

boost::asio::awaitable<Status> run_stop_request(LocalCaptureState& state, const CaptureContext& context,
                                                StopRecordingRequest request) {
    state.starts_cancelled_below = std::max(state.starts_cancelled_below, request.number);
    if (!state.session) {
        quorel_log::warn(kTarget, "Requested to stop recording, but no recording session is active");
    } else if (auto finalized = co_await finalize_session(state, context); !finalized) {
        co_return finalized;
    }
    co_return send_status(state, context);
}

}  // namespace quorel::service::services::local_capture
