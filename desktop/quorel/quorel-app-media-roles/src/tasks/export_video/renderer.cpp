#include "quorel/tasks/export_video/renderer.hpp"

#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::tasks::export_video {

namespace {

using quorel_render::RenderError;
using quorel_render::renderer::Rendered;
using quorel_render::renderer::RenderMode;

// The renderer's two positions, advanced by what it yields: both start at 0
// and the engine moves its own by the same amounts.
struct Clocks {
    std::uint32_t framerate = 0;
    std::uint32_t frame_index = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t sample_position = 0;

    double video() const { return static_cast<double>(frame_index) / static_cast<double>(framerate); }
    double audio() const { return static_cast<double>(sample_position) / static_cast<double>(sample_rate); }
};

// A render error is its contexts, each "Failed to …", joined to the cause
// by ": " (some parts of the engine join them into one text themselves): the
// cause is what follows the last of them.
std::string innermost_cause(std::string text) {
    constexpr std::string_view kContext = "Failed to ";
    while (text.starts_with(kContext)) {
        const auto colon = text.find(": ");
        if (colon == std::string::npos) {
            break;
        }
        text.erase(0, colon + 2);
    }
    return text;
}

Rendered<RenderedSample> next_video(ThreadRenderer& renderer, Clocks& clocks) {
    auto rendered = TRY(renderer.render_video_frame());
    if (!rendered) {
        return std::nullopt;
    }
    ++clocks.frame_index;
    // The layer boxes are for the preview only.
    return RenderedSample(std::move(rendered->frame));
}

Rendered<RenderedSample> next_audio(ThreadRenderer& renderer, Clocks& clocks) {
    auto rendered = TRY(renderer.render_audio_frame());
    if (!rendered) {
        return std::nullopt;
    }
    clocks.sample_position += (*rendered)->samples();
    return RenderedSample(std::move(*rendered));
}

Rendered<RenderedSample> next_sample(ThreadRenderer& renderer, RenderMode mode, Clocks& clocks) {
    if (mode == RenderMode::Video) {
        return next_video(renderer, clocks);
    }
    if (mode == RenderMode::Audio) {
        return next_audio(renderer, clocks);
    }
    const bool audio_first = clocks.video() > clocks.audio();
    auto first = audio_first ? next_audio(renderer, clocks) : next_video(renderer, clocks);
    if (!first || *first) {
        return first;
    }
    return audio_first ? next_video(renderer, clocks) : next_audio(renderer, clocks);
}

}  // namespace

std::expected<void, RenderError> run_renderer(RendererInputs inputs, const RendererFactory& factory) {
    auto renderer = TRY(factory());
    auto timeline = inputs.timeline.blocking_recv();
    if (!timeline) {
        quorel_log::error(kTarget, "Failed to receive timeline, terminating renderer");
        return {};
    }
    renderer->set_timeline(std::move(*timeline));
    Clocks clocks{.framerate = inputs.options.framerate, .sample_rate = inputs.options.sample_rate};
    for (;;) {
        if (inputs.token.is_cancelled()) {
            quorel_log::debug(kTarget, "Renderer termination signal received, terminating renderer");
            return {};
        }
        auto sample = TRY(next_sample(*renderer, inputs.options.mode, clocks));
        if (!sample) {
            return {};
        }
        if (!inputs.frames.blocking_send(std::move(*sample))) {
            return std::unexpected(RenderError::of("channel closed"));
        }
    }
}

struct RendererThread::Outcome {
    // Set by the thread before it ends; read after the join.
    std::optional<std::expected<void, std::string>> result;
    // The innermost cause of a failure, the words a user can act on.
    std::string reason;
};

RendererThread::RendererThread(std::jthread thread, std::shared_ptr<Outcome> outcome)
    : thread_(std::move(thread)), outcome_(std::move(outcome)) {}

RendererThread::~RendererThread() {
    // Only a task that gave up on the export drops the thread unjoined, on
    // its runtime thread, which must not wait out a render step (seconds
    // with a noise model); the thread ends by itself once the frame channel's
    // receiver is gone or its token is cancelled.
    if (thread_.joinable()) {
        thread_.detach();
    }
}

std::expected<RendererThread, std::string> RendererThread::spawn(RendererInputs inputs, RendererFactory factory) {
    auto outcome = std::make_shared<Outcome>();
    // A thread's body is copied around: the inputs travel behind a shared
    // pointer and are moved out once, on the thread.
    auto shared = std::make_shared<RendererInputs>(std::move(inputs));
    try {
        std::jthread thread = quorel_sys::spawn_thread("renderer", [shared, factory = std::move(factory), outcome] {
            auto result = run_renderer(std::move(*shared), factory);
            if (result) {
                outcome->result.emplace();
            } else {
                const std::string text = result.error().text();
                quorel_log::error(kTarget, "Failed to run renderer: {}", text);
                outcome->reason = innermost_cause(text);
                outcome->result.emplace(std::unexpected("Failed to run renderer: " + text));
            }
        });
        return RendererThread(std::move(thread), std::move(outcome));
    } catch (const std::system_error& error) {
        return std::unexpected("Failed to spawn renderer thread: " + error.code().message());
    }
}

std::expected<void, std::string> RendererThread::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
    if (!outcome_->result) {
        return std::unexpected(std::string("Renderer thread ended without an outcome"));
    }
    return *outcome_->result;
}

std::string RendererThread::reason() const {
    if (outcome_->reason.empty()) {
        return "The renderer stopped unexpectedly";
    }
    return outcome_->reason;
}

}  // namespace quorel::tasks::export_video
