#pragma once

// The video export's renderer thread: one engine renderer turning the
// project's render timeline into video frames and audio blocks, sent to the
// export task in presentation order, as fast as the task takes them. The
// task hands it the timeline once, and stops it through a token of its own.
//
// The engine's renderer runs every call on a runtime of its own, so the
// thread is a plain thread around it: it waits for the timeline and for room
// in the frame channel by parking, never inside a runtime.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_render/renderer.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel/shared/timeline/render/renderer.hpp"

namespace quorel::tasks::export_video {

inline constexpr std::string_view kTarget = "quorel::tasks::export_video";
// Audio blocks share the channel: eight samples are four or five frames,
// enough that the encoder, whose calls take uneven times, always finds the
// next frame, with the renderer waiting on it rather than the other way.
inline constexpr std::size_t kFrameCapacity = 8;
inline constexpr std::size_t kTimelineCapacity = 1;

// A video frame or an audio block, shared: nothing is copied on the way.
using RenderedSample = quorel_render::renderer::RenderedItem;
using FrameSender = quorel_async::mpsc::Sender<RenderedSample>;
using FrameReceiver = quorel_async::mpsc::Receiver<RenderedSample>;
using TimelineSender = quorel_async::mpsc::Sender<quorel_render::timeline::Timeline>;
using TimelineReceiver = quorel_async::mpsc::Receiver<quorel_render::timeline::Timeline>;

// The engine's renderer behind the playback threads' interface, or a
// stand-in in tests; made on the renderer thread.
using RendererFactory = quorel::shared::timeline::render::renderer::RendererFactory;
using quorel::shared::timeline::render::renderer::ThreadRenderer;

struct RendererInputs {
    quorel_render::renderer::RendererOptions options;
    FrameSender frames;
    TimelineReceiver timeline;
    // Cancelled by the task alone; looked at before every render step.
    quorel_async::CancellationToken token;
};

// Renders the timeline that arrives into the frame channel, by the
// interleaving rule: the next audio block when the video clock is ahead of
// the audio clock, else the next frame (ties to video); the other stream
// once one is exhausted. Succeeds when both streams are exhausted, when the
// token is cancelled and when no timeline comes; a failed creation or render
// step, or a frame channel whose receiver is gone, is the error.
std::expected<void, quorel_render::RenderError> run_renderer(RendererInputs inputs, const RendererFactory& factory);

// The thread "renderer" running `run_renderer`. Its end drops the frame
// sender, which the task reads as the end of the stream.
class RendererThread {
public:
    // "Failed to spawn renderer thread: " and the system's error when no
    // thread can be started.
    static std::expected<RendererThread, std::string> spawn(RendererInputs inputs, RendererFactory factory);

    RendererThread(RendererThread&&) noexcept = default;
    RendererThread& operator=(RendererThread&&) noexcept = default;
    // A thread that is never joined runs on, detached.
    ~RendererThread();

    // Blocks until the thread has ended; the error is its failure ("Failed
    // to run renderer: " and the render error), or that it ended without an
    // outcome (a panic).
    std::expected<void, std::string> join();
    // After a failed join: the innermost cause of the render error ("Noise
    // cancelling \"Quality\" needs the model …"), the reason the export
    // gives its user.
    std::string reason() const;

private:
    struct Outcome;
    RendererThread(std::jthread thread, std::shared_ptr<Outcome> outcome);

    std::jthread thread_;
    std::shared_ptr<Outcome> outcome_;
};

}  // namespace quorel::tasks::export_video
