#include "quorel_capture/capture.hpp"

#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_capture::linux::capture {

std::expected<Capture, CaptureError> start_in_pool(CaptureOptions options,
                                                   quorel_shared_pool::SharedPoolConfig pool_config) {
    // The first receiving sides go at once: subscribers come later.
    auto microphone = quorel_async::broadcast::channel<CapturePacket>(options.microphone_capacity).first;
    auto camera = quorel_async::broadcast::channel<CapturePacket>(options.camera_capacity).first;
    auto screen = quorel_async::broadcast::channel<CapturePacket>(options.screen_capacity).first;
    auto errors = quorel_async::broadcast::channel<CaptureErrorPacket>(8).first;
    // No session holds the pool when there are none: it ends with this call.
    const quorel_shared_pool::ProducerPool pool(std::move(pool_config));
    auto microphones = TRY(microphone::start(options, microphone, errors, pool));
    auto cameras = TRY(camera::session::start(options, camera, errors, pool));
    auto screens = TRY(screen::start(options, screen, errors, pool));
    // One session an entry, in entry order.
    std::vector<std::string> screen_ids;
    for (const ScreenCaptureConfig& entry : options.screens) {
        screen_ids.push_back(entry.source->id());
    }
    return Capture(std::move(microphones), std::move(cameras), std::move(screens), std::move(screen_ids),
                   std::move(microphone), std::move(camera), std::move(screen), std::move(errors));
}

std::expected<Capture, CaptureError> Capture::start(CaptureOptions options) {
    const auto scope = quorel_execution_scope::ExecutionScope::current();
    // The X server draws a screen's frames into the pool's buffers, which
    // the capture's process never reads while it only previews: pages made
    // at a buffer's creation would all count as its own memory (some 60 MB
    // of a 1080p display's buffers). A camera's or microphone's thread makes
    // its buffers' pages on their first fill, once.
    quorel_shared_pool::SharedPoolConfig config{.drop_delay_ms = options.pool_drop_delay_ms,
                                                .name = "capture-" + std::string(scope.as_str()),
                                                .delayed_drop = false,
                                                .populate = false};
    return start_in_pool(std::move(options), std::move(config));
}

std::expected<void, CaptureError> Capture::start_sessions() const {
    if (auto started = microphone::start_sessions(microphone_sessions_); !started) {
        return started;
    }
    if (auto started = camera::session::signal_start(camera_sessions_); !started) {
        return started;
    }
    return screen::session::post_start(screen_sessions_);
}

std::uint64_t Capture::visibility_changes(std::string_view source_id) const {
    for (std::size_t index = 0; index < screen_ids_.size() && index < screen_sessions_.size(); ++index) {
        if (screen_ids_[index] == source_id) {
            return screen_sessions_[index].visibility_changes();
        }
    }
    return 0;
}

screen::SharingStage Capture::sharing_stage(std::string_view source_id) const {
    for (std::size_t index = 0; index < screen_ids_.size() && index < screen_sessions_.size(); ++index) {
        if (screen_ids_[index] == source_id) {
            return screen_sessions_[index].sharing_stage();
        }
    }
    return screen::SharingStage::None;
}

void Capture::give_up_asking() const {
    for (const auto& session : screen_sessions_) {
        session.give_up_asking();
    }
}

std::expected<void, CaptureError> Capture::stop() const {
    for (const auto& session : microphone_sessions_) {
        microphone::session::stop(session);
    }
    camera::session::stop(camera_sessions_);
    // A session that ended on its own (its stream or window went) has
    // nothing to stop: its end was told with its error.
    for (const auto& session : screen_sessions_) {
        if (auto posted = screen::session::post_stop(session); !posted) {
            quorel_log::debug(screen::session::kTarget, "Screen session already ended: {}", posted.error().message);
        }
    }
    return {};
}

}  // namespace quorel_capture::linux::capture
