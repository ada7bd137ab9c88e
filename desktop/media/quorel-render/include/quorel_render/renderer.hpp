#pragma once

// The renderer: turns a render timeline into video frames at a fixed frame
// rate and blocks of mono audio, from any position, until the end of the
// timeline. A renderer belongs to one thread; every call runs to its end on
// the renderer's own single-threaded runtime (the layer loads of a frame run
// concurrently there while the decode workers decode), so it must not be
// called from a task of another runtime.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quorel_async/owner.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_render/audio/frame.hpp"
#include "quorel_render/audio/renderer.hpp"
#include "quorel_render/error.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/renderer.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_render::renderer {

enum class RenderMode : std::uint8_t { Audio = 0, Video = 1, VideoAndAudio = 2 };

struct RendererOptions {
    std::optional<std::filesystem::path> deep_filter_model_path;
    std::optional<std::filesystem::path> recurrent_model_path;
    // Where frames and audio blocks are written; without it, private memory.
    std::optional<quorel_shared_pool::ProducerPool> pool;
    std::uint32_t framerate = 60;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    // The audio graph mixes at 48000 only.
    std::uint32_t sample_rate = 44100;
    // The surface is the size divided by it; layer boxes are reported
    // multiplied back.
    float scale = 1.0F;
    float decode_scale = 1.0F;
    // Refused by the audio part.
    bool stereo = false;
    bool auto_noise_cancelling_speed = false;
    // `Quality` where the DeepFilterNet model is not installed plays without
    // noise cancelling (the preview) instead of failing (the export).
    bool skip_missing_noise_model = false;
    // A media that cannot be read where the timeline shows it (missing,
    // damaged, ending early) shows the placeholder (the preview) instead of
    // failing the frame with the media's name and the time range (the export).
    bool placeholder_for_unreadable_media = false;
    // The video decoders' threads (`VideoDecoderOptions::threads`): 0, one a
    // processor, for an export that reads every frame in order; 1 for the
    // preview, which seeks at every scrub and plays at a reduced size.
    std::uint32_t decode_threads = 0;
    // Frames come out as NV12, the encoder's own format, converted on the
    // render workers (the export), instead of BGRA (the preview, whose
    // consumers read BGRA).
    bool nv12_frames = false;
    // Frames are shown as they play (the playback service's), not kept in a
    // file: the zoom blur of a transition is worked out at half resolution,
    // a quarter of the exact kernel's work, which at the preview's frame rate
    // looks the same (the export draws it exactly).
    bool preview = false;
    // A preview's decode workers convert every frame they decode, also
    // those it skips at its rate (a benchmark's baseline); by default they
    // convert only the frames it shows, as an export shows every one.
    bool convert_every_frame = false;
    // Videos come from these sources, which other renderers of the process
    // share (the preview's and its full-size frame's), at their settings.
    std::shared_ptr<video::pipeline::source::SharedSources> shared_sources;
    RenderMode mode = RenderMode::VideoAndAudio;
};

using VideoFrame = std::shared_ptr<const quorel_sample::VideoSample>;
using AudioBlock = std::shared_ptr<const audio::frame::AudioFrameSample>;
// A video frame or an audio block, in the time order of an export.
using RenderedItem = std::variant<VideoFrame, AudioBlock>;

template <typename T>
using Rendered = std::expected<std::optional<T>, RenderError>;

// Used from one thread: the first that calls it, or the one that moved it in
// (a moved renderer starts anew). Its runtime runs on the calling thread.
class Renderer {
public:
    // The parts the mode asks for; the first that cannot be built fails it.
    static std::expected<Renderer, std::string> create(RendererOptions options);

    // Takes the timeline; the positions stay where they are.
    void set_timeline(timeline::Timeline timeline);
    // Moves both parts; a negative time is logged and taken as 0.
    void seek(timeline::Ticks t);

    Rendered<video::RenderedFrame> render_video_frame();
    Rendered<VideoFrame> next_video_frame();
    Rendered<AudioBlock> render_audio_frame();
    // With both parts, whichever lags: audio blocks catch up with each frame.
    Rendered<RenderedItem> render_next();

    // The end of the timeline: the latest end of any layer's last segment or
    // of the background.
    timeline::Ticks duration() const {
        owner_.check();
        return duration_;
    }
    video::VideoRenderer* video() {
        owner_.check();
        return video_ ? &*video_ : nullptr;
    }
    audio::renderer::AudioRenderer* audio() {
        owner_.check();
        return audio_ ? &*audio_ : nullptr;
    }

private:
    explicit Renderer(quorel_async::Runtime runtime) : runtime_(std::move(runtime)) {}

    // Ends last: the decode workers wake the renderer's waits through it.
    quorel_async::Runtime runtime_;
    quorel_async::OwnerCheck owner_{"quorel_render::Renderer"};
    std::optional<timeline::Timeline> timeline_;
    timeline::Ticks duration_;
    std::optional<audio::renderer::AudioRenderer> audio_;
    std::optional<video::VideoRenderer> video_;
};

}  // namespace quorel_render::renderer
