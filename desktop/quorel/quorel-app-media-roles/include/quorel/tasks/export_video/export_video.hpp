#pragma once

// The body of the "export_video" task kind: the project's whole timeline
// rendered on the renderer thread at the render target's size, 60 frames per
// second with mono 48 kHz audio, and encoded as it arrives into one file at
// the arguments' path (H.264 at 30 Mb/s, AAC at 180 kb/s, not fragmented;
// the container from the extension). The file is written as "<name>.part"
// beside the chosen name and takes that name once finished; a failure or a
// cancel removes it. Progress goes out about once a second; a cancel stops
// the renderer. A recording the timeline uses whose file is missing fails
// the export before anything is written. Runs only in a task-worker
// process.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_render/renderer.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_task/context.hpp"
#include "quorel/tasks/body.hpp"
#include "quorel/tasks/export_video/renderer.hpp"
#include "quorel/tasks/export_video/run.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::tasks::export_video {

// The renderer a run draws with, from the options it filled: the engine's
// (`engine_renderer`), or a stand-in in tests.
using MakeRenderer = RendererFactory (*)(quorel_render::renderer::RendererOptions options);

boost::asio::awaitable<BodyResult<ExportVideoTask>> export_project(const quorel_store::ExportVideoTaskArgs& args,
                                                                   std::shared_ptr<quorel_task::TaskContext> context,
                                                                   MakeRenderer make_renderer);

// Cancels the renderer's token, drops the timeline sender, then takes and
// drops frames until the renderer has left its loop and closed the channel.
boost::asio::awaitable<void> stop_renderer(const quorel_async::CancellationToken& token, FrameReceiver& frames,
                                           std::optional<TimelineSender>& timeline);

}  // namespace quorel::tasks::export_video
