#pragma once

// The frames of a frame's video layers. The source manager keeps one source
// per segment kind (a recording, a picture, or a blank picture), so every
// segment cut from one recording shares one decoder, one worker thread and
// one frame buffer while segments near the frame drawn show it. A layer
// without a clip shows a transparent placeholder; a clip whose media cannot
// deliver fails the frame.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/mutex.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline/source/video.hpp"

namespace quorel_render::video::pipeline::source {

// RGBA, 8 bits a channel, premultiplied by alpha, rows packed.
struct StillImage {
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Transparent black: the placeholder and segments without a path.
struct BlankSource {
    StillImage picture;
};
struct ImageSource {
    StillImage picture;
};
// Serves one request at a time: the lock is held across the request's waits.
using LockedVideoSource = quorel_async::Mutex<VideoSource>;

class Source {
public:
    using Kind = std::variant<BlankSource, ImageSource, std::unique_ptr<LockedVideoSource>>;

    // With `fail_past_end`, a video source fails a request far past its
    // media's last frame but within the length its file declares (a file
    // cut short) instead of holding that frame.
    explicit Source(Kind kind, bool fail_past_end = false) : kind_(std::move(kind)), fail_past_end_(fail_past_end) {}

    // A still source's picture at time 0, its pixels shared; a video
    // source's frame at media time `t`, the part `target` names at its size
    // when there is one, changed to as `change` says
    // (`VideoSource::set_target`), the reader's coming times `shown`
    // (`VideoSource::show_only`).
    boost::asio::awaitable<std::expected<Frame, SourceError>> frame_at(
        timeline::Ticks t, std::optional<quorel_decode::VideoTarget> target = {},
        TargetChange change = TargetChange::AtOnce, std::optional<quorel_decode::ShownTimes> shown = {});

    const Kind& kind() const { return kind_; }

private:
    Kind kind_;
    bool fail_past_end_;
};

// The path of a segment kind, when it has one.
const std::optional<std::string>& kind_path(const timeline::VideoSegmentKind& kind);

// The picture file at `path`, decoded by the FFmpeg image decoder its
// extension names (png, jpg/jpeg, webp, tif/tiff, gif, bmp, exr).
std::expected<StillImage, SourceError> load_image(const std::string& path);

// The video sources of the renderers of one process that show the same
// files at the same size (the preview and its full-size frame when paused,
// at the `Best` quality): one source, so one decoder, one worker thread and
// one frame buffer, per file and size. Renderers on other threads take a
// source in turn through its lock; a renderer that decodes at another size
// (a preview of lower quality beside its full-size frame) has a source of
// its own, reading the same opening of the file. The cache holds no source
// itself: a source lives while a renderer keeps it, and is closed when none
// does.
class SharedSources {
public:
    struct Settings {
        // As the source manager's of the same names.
        bool placeholder_for_unreadable = false;
        std::uint32_t decode_threads = 0;
    };

    explicit SharedSources(Settings settings) : settings_(settings) {}

    // The live source of the video at `path` decoded at its size divided
    // by `decode_scale`, or a new one.
    std::expected<std::shared_ptr<Source>, SourceError> video(const std::string& path, float decode_scale);

private:
    Settings settings_;
    // Renderers on their own threads call `video`: the map is under it.
    std::mutex mutex_;
    std::map<std::pair<std::string, float>, std::weak_ptr<Source>> sources_;
};

class SourceManager {
public:
    // The placeholder has the output size before any scaling; every video
    // source decodes at its size divided by `decode_scale`, a shared one as
    // well (`shared`, whose sources of that size it takes). With
    // `placeholder_for_unreadable`, a clip whose media cannot deliver shows
    // the placeholder instead of failing its layer. `decode_threads` is the
    // decoders' thread count (`VideoDecoderOptions::threads`). With
    // `nv12_size`, video of that size is decoded as NV12.
    SourceManager(std::uint32_t width, std::uint32_t height, float decode_scale,
                  bool placeholder_for_unreadable = false, std::uint32_t decode_threads = 0,
                  std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size = {},
                  std::shared_ptr<SharedSources> shared = nullptr);

    // The source for `kind`, created on first use. A picture that cannot be
    // loaded or a worker that cannot start is an error and is not kept.
    std::expected<std::shared_ptr<Source>, SourceError> get_or_create(const timeline::VideoSegmentKind& kind);
    // The source kept for `kind`, or none.
    std::shared_ptr<Source> find(const timeline::VideoSegmentKind& kind) const;
    // A layer's frame the frame at `t` loads, at its own time (a layer
    // frozen by a transition is loaded at an earlier one).
    struct Load {
        std::string_view layer;
        timeline::Ticks t;
    };
    // Drops every source whose kind neither `loads` use (at their time or
    // the fallback time before it) nor a segment of `timeline` shows within
    // a second from `t`, so that memory follows the layers on screen, not
    // every file the timeline has shown. Called before the loads, it frees
    // the media a cut leaves before the next one is opened. A source still
    // serving a request lives on until that request ends.
    void release_unused(const timeline::Timeline& timeline, timeline::Ticks t, const std::vector<Load>& loads);

    const std::shared_ptr<Source>& placeholder() const { return placeholder_; }
    bool placeholder_for_unreadable() const { return placeholder_for_unreadable_; }
    std::size_t size() const { return sources_.size(); }

private:
    struct KindHash {
        std::size_t operator()(const timeline::VideoSegmentKind& kind) const;
    };

    std::shared_ptr<Source> placeholder_;
    std::unordered_map<timeline::VideoSegmentKind, std::shared_ptr<Source>, KindHash> sources_;
    float decode_scale_;
    bool placeholder_for_unreadable_;
    std::uint32_t decode_threads_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size_;
    // When set, videos come from it (at its settings) instead of being
    // opened here.
    std::shared_ptr<SharedSources> shared_;
};

}  // namespace quorel_render::video::pipeline::source

namespace quorel_render::video::pipeline {

// The frame of `layer` at timeline time `t`: its segment's media at the
// matching media time, or the placeholder (with a warning past the first
// 0.1 s) when the layer has no clip there. A source that cannot be created
// fails; so does a media that cannot deliver (missing, damaged, ending
// early), naming the media and the timeline's time range, unless the
// manager shows the placeholder for it. The map of `sources` is
// touched between waits only, so the loads of one frame may run
// concurrently. A video's frame is the part `target` names at its size
// when there is one (`Source::frame_at`, as `change` says). With
// `shown_rate`, the frames are drawn at that rate from `t` on (a playing
// preview): the source converts only those it shows while the clip runs on.
boost::asio::awaitable<std::expected<source::Frame, source::SourceError>> load_layer_frame(
    source::SourceManager& sources, const timeline::Timeline& timeline, std::string_view layer, timeline::Ticks t,
    std::optional<quorel_decode::VideoTarget> target = {},
    source::TargetChange change = source::TargetChange::AtOnce, std::optional<quorel_time::Rate> shown_rate = {});

}  // namespace quorel_render::video::pipeline
