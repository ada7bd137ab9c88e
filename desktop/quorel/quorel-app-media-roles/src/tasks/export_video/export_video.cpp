#include "quorel/tasks/export_video/export_video.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_encode/encoder.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/reduce.hpp"
#include "quorel/tasks/worker_context.hpp"
#include "quorel/shared/timeline/render.hpp"
#include "quorel/shared/timeline/render/provider.hpp"
#include "quorel/tasks/export_output.hpp"

namespace quorel::tasks::export_video {

namespace {

namespace fs = std::filesystem;
namespace timeline_render = quorel::shared::timeline::render;
using quorel_render::renderer::RendererOptions;
using quorel_render::renderer::RenderMode;
using quorel_task::TaskError;
using export_output::PendingOutput;

constexpr std::uint32_t kFramerate = 60;
constexpr std::uint32_t kSampleRate = 48000;
constexpr std::chrono::seconds kProgressPeriod{1};
// The encoder's highest level: 30 Mb/s video, 180 kb/s audio.
constexpr std::uint8_t kQuality = 2;

// A cancel that finds the renderer failed reports this in place of the
// renderer's own words (the export was given up anyway).
constexpr std::string_view kJoinFailure = "Failed to join renderer thread: the renderer thread failed";

double seconds_of(const RenderedSample& sample) {
    const quorel_time::Time time = std::visit([](const auto& item) { return item->time(); }, sample);
    return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

// The join blocks until the thread has released its renderer: on the
// blocking pool, so the worker's runtime goes on meanwhile.
boost::asio::awaitable<std::expected<void, std::string>> join(RendererThread& thread) {
    auto joining =
        quorel_async::spawn_blocking(co_await boost::asio::this_coro::executor, [&thread] { return thread.join(); });
    auto joined = co_await joining.join();
    if (!joined) {
        co_return std::unexpected(joined.error().message());
    }
    co_return std::move(*joined);
}

// What a run holds once its start-up is done.
struct Export {
    explicit Export(FrameReceiver receiver) : frames(std::move(receiver)) {}

    std::optional<RendererThread> thread;
    quorel_async::CancellationToken renderer_token;
    FrameReceiver frames;
    std::optional<TimelineSender> timeline_sender;
    // Before the encoder, which is therefore released (its file closed)
    // before an unfinished file is removed.
    std::optional<PendingOutput> output;
    std::unique_ptr<quorel_encode::Encoder> encoder;
};

// The encoder's words, or for a failure of the file itself the system's
// text with the name the user chose ("No space left on device (/media/usb/
// out.mp4)"), not the temporary one.
std::string encoder_failure(const quorel_encode::EncodeError& error, const fs::path& final_path) {
    return error.file ? export_output::file_failure(error.message, final_path) : error.message;
}

// The frames have all come: the renderer is joined first, so that its
// failure, the cause of a short or empty file (a missing noise-cancelling
// model, an unreadable media), is the one reported rather than the
// encoder's complaint about what it did not get: its innermost cause on the
// first line, the whole chain after it. Only a finished file takes the
// chosen name; anything else is removed.
boost::asio::awaitable<BodyResult<ExportVideoTask>> finish(std::shared_ptr<Export> run) {
    co_await stop_renderer(run->renderer_token, run->frames, run->timeline_sender);
    auto joined = co_await join(*run->thread);
    if (!joined) {
        co_return std::unexpected(other_error(run->thread->reason() + "\n" + joined.error()));
    }
    if (auto finished = run->encoder->finish(); !finished) {
        co_return std::unexpected(other_error(encoder_failure(finished.error(), run->output->final_path())));
    }
    run->encoder.reset();
    auto committed = run->output->commit();
    if (!committed) {
        co_return std::unexpected(other_error(std::move(committed.error())));
    }
    co_return quorel_store::ExportVideoTaskResult{quorel_store::FilePath{committed->string()}};
}

boost::asio::awaitable<BodyResult<ExportVideoTask>> cancel(std::shared_ptr<Export> run) {
    // The renderer hears of it before the line goes out: once the line is
    // there, the renderer starts no frame.
    run->renderer_token.cancel();
    quorel_log::info(kTarget, "Received cancel signal, terminating export video task...");
    co_await stop_renderer(run->renderer_token, run->frames, run->timeline_sender);
    if (!co_await join(*run->thread)) {
        co_return std::unexpected(other_error(std::string(kJoinFailure)));
    }
    // Released unfinished, before its file goes: nothing is written after.
    run->encoder.reset();
    std::error_code error;
    if (fs::exists(fs::symlink_status(run->output->temporary(), error))) {
        quorel_log::info(kTarget, "Removing temporary video export path...");
        if (!fs::remove(run->output->temporary(), error) && error) {
            co_return std::unexpected(other_error("Failed to remove output file: " + os_error_text(error)));
        }
    }
    co_return std::unexpected(TaskError{TaskError::Kind::Cancelled, {}});
}

// The renderer of the export: the project's render target at the export's
// rate, once its recordings and the noise-cancelling models are there.
std::expected<RendererOptions, TaskError> renderer_options(const quorel_store::ExportVideoTaskArgs& args) {
    auto models = timeline_render::noise_cancelling_model_paths();
    if (!models) {
        return std::unexpected(other_error(std::move(models.error().message)));
    }
    // A recording that is not there would render as a blank picture or
    // silence: the export names it instead, before any file is opened.
    if (auto missing = export_output::missing_timeline_recording(args.project)) {
        return std::unexpected(other_error(std::move(*missing)));
    }
    const auto& target = args.project.render_target;
    // What the store refuses may still come from an older project: a renderer
    // of that size would run out of memory.
    const auto within = [](std::int32_t side) {
        return side >= quorel_store_core::kMinRenderSide && side <= quorel_store_core::kMaxRenderSide;
    };
    if (!within(target.width) || !within(target.height)) {
        return std::unexpected(other_error("Invalid render target size: " + std::to_string(target.width) + "x" +
                                           std::to_string(target.height)));
    }
    RendererOptions options{
        .deep_filter_model_path = std::move(models->deep_filter),
        .recurrent_model_path = std::move(models->recurrent),
        .pool = std::nullopt,
        .framerate = kFramerate,
        .width = quorel_store_core::bounded_render_side(target.width),
        .height = quorel_store_core::bounded_render_side(target.height),
        .sample_rate = kSampleRate,
        .scale = 1.0F,
        .decode_scale = 1.0F,
        .stereo = false,
        .auto_noise_cancelling_speed = false,
        .nv12_frames = true,
        .mode = RenderMode::VideoAndAudio,
    };
    return options;
}

}  // namespace

boost::asio::awaitable<void> stop_renderer(const quorel_async::CancellationToken& token, FrameReceiver& frames,
                                           std::optional<TimelineSender>& timeline) {
    token.cancel();
    timeline.reset();
    // Not awaited in the loop's condition, which g++ 12 compiles wrongly.
    for (;;) {
        auto item = co_await frames.recv();
        if (!item) {
            break;
        }
    }
}

boost::asio::awaitable<BodyResult<ExportVideoTask>> export_project(const quorel_store::ExportVideoTaskArgs& args,
                                                                   std::shared_ptr<quorel_task::TaskContext> context,
                                                                   MakeRenderer make_renderer) {
    if (context->type() != typeid(quorel::tasks::worker_context::TaskWorkerContext)) {
        co_return std::unexpected(other_error("Invalid context type"));
    }
    auto frame_channel = quorel_async::mpsc::channel<RenderedSample>(kFrameCapacity);
    auto timeline_channel = quorel_async::mpsc::channel<quorel_render::timeline::Timeline>(kTimelineCapacity);
    auto made_options = renderer_options(args);
    if (!made_options) {
        co_return std::unexpected(std::move(made_options.error()));
    }
    RendererOptions& options = *made_options;
    auto run = std::make_shared<Export>(std::move(frame_channel.second));
    auto factory = make_renderer(options);
    auto thread = RendererThread::spawn(RendererInputs{std::move(options), std::move(frame_channel.first),
                                                       std::move(timeline_channel.second), run->renderer_token},
                                        std::move(factory));
    if (!thread) {
        co_return std::unexpected(other_error(std::move(thread.error())));
    }
    run->thread.emplace(std::move(*thread));
    run->timeline_sender.emplace(std::move(timeline_channel.first));

    auto provider = std::make_shared<timeline_render::provider::ProjectProvider>(
        std::make_shared<const quorel_store::Project>(args.project));
    auto building = timeline_render::call_provider(std::move(provider), false);
    auto built = co_await std::move(building);
    if (!built) {
        co_return std::unexpected(other_error(std::move(built.error())));
    }
    // The run keeps its own copy (copies share the layers) until it ends.
    const quorel_render::timeline::Timeline timeline = built->timeline;
    auto sending = run->timeline_sender->send(timeline);
    if (!co_await std::move(sending)) {
        co_return std::unexpected(other_error("Failed to send timeline to renderer: channel closed"));
    }

    auto made = PendingOutput::file(fs::path(args.output_path.text));
    if (!made) {
        co_return std::unexpected(
            other_error(export_output::file_failure(made.error().error.message(), made.error().path)));
    }
    run->output.emplace(std::move(*made));
    auto encoder = quorel_encode::create_encoder(quorel_encode::EncoderOptions{
        .path = run->output->temporary().string(),
        .container_of = args.output_path.text,
        .video = true,
        .fragmented = false,
        .quality = kQuality,
        .frame_rate = kFramerate,
        .audio = quorel_encode::AudioCodec::Aac,
        .preferred_encoder = args.preferred_video_encoder,
    });
    if (!encoder) {
        co_return std::unexpected(other_error(encoder_failure(encoder.error(), run->output->final_path())));
    }
    run->encoder = std::move(*encoder);

    const auto task_token = context->cancellation_token();
    const double total_time = quorel_time::seconds(built->duration);
    double time = 0.0;
    quorel_async::Interval progress(kProgressPeriod);
    bool cancelled = false;
    for (;;) {
        auto event =
            co_await quorel_async::select(task_token.cancelled_op(), progress.tick_op(), run->frames.recv_op());
        if (event.index() == 0) {
            cancelled = true;
            break;
        }
        if (event.index() == 1) {
            auto update = quorel_store::make_update(
                quorel_store::ExportVideoTaskUpdate{quorel_store::ExportVideoTaskUpdate::Progress{time, total_time}});
            auto sending_update = context->send_update(std::move(update));
            auto sent = co_await std::move(sending_update);
            if (!sent) {
                co_return std::unexpected(other_error(std::move(sent.error())));
            }
            quorel_log::info(kTarget, "Exporting video: {:.2f} / {:.2f} seconds", time, total_time);
            continue;
        }
        auto sample = std::get<2>(std::move(event));
        if (!sample) {
            break;
        }
        time = seconds_of(*sample);
        auto encoded = std::holds_alternative<quorel_render::renderer::VideoFrame>(*sample)
                           ? run->encoder->encode_video(std::get<quorel_render::renderer::VideoFrame>(*sample))
                           : run->encoder->encode_audio(std::get<quorel_render::renderer::AudioBlock>(*sample));
        if (!encoded) {
            co_return std::unexpected(other_error(encoder_failure(encoded.error(), run->output->final_path())));
        }
        // While the renderer keeps ahead, a frame is always ready and this
        // loop would never suspend: the worker's messages, these updates
        // and a cancel, wait on the same thread, so each sample gives them
        // a turn.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    auto ending = cancelled ? cancel(std::move(run)) : finish(std::move(run));
    co_return co_await std::move(ending);
}

namespace {

boost::asio::awaitable<BodyResult<ExportVideoTask>> export_with_engine(
    const quorel_store::ExportVideoTaskArgs& args, std::shared_ptr<quorel_task::TaskContext> context) {
    return export_project(args, std::move(context), &quorel::shared::timeline::render::renderer::engine_renderer);
}

}  // namespace

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    return run_body<ExportVideoTask, &export_with_engine>(std::move(context), std::move(request));
}

}  // namespace quorel::tasks::export_video
