#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_render/video/pipeline/source.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_render::video::pipeline {

namespace source {

namespace {

// How far past a media's last frame a request still gets it: the streams of
// a recording end a little apart, and a clip may end a frame late.
constexpr timeline::Ticks kEndTolerance{10'000};
// A source is kept while a segment of its kind starts within this of the
// frame drawn: a media that comes back after a short cut keeps its decoder.
constexpr timeline::Ticks kLookAhead{10'000};
// How far back a layer without a clip looks for one before it shows the
// placeholder: a clip that ends a moment early keeps its last frame.
constexpr timeline::Ticks kFallbackDistance{1'000};

// A still picture as a frame: its pixels are shared, never copied.
class StillFrame final : public quorel_sample::VideoSample {
public:
    explicit StillFrame(StillImage picture) : picture_(std::move(picture)) {}

    std::uint32_t width() const override { return picture_.width; }
    std::uint32_t height() const override { return picture_.height; }
    quorel_time::Time time() const override { return quorel_time::Time{0, quorel_time::kNanosecondTimescale}; }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override {
        return std::make_unique<Data>(picture_);
    }

private:
    class View final : public quorel_sample::VideoSampleView {
    public:
        explicit View(const StillImage& picture) : picture_(picture) {}
        quorel_sample::VideoSampleFormat format() const override { return quorel_sample::VideoSampleFormat::RGBA; }
        std::vector<quorel_sample::VideoSamplePlane> planes() const override {
            return {{*picture_.pixels, picture_.width * 4}};
        }

    private:
        const StillImage& picture_;
    };

    class Data final : public quorel_sample::VideoSampleData {
    public:
        explicit Data(const StillImage& picture) : picture_(picture) {}
        std::unique_ptr<quorel_sample::VideoSampleView> view() const override {
            return std::make_unique<View>(picture_);
        }

    private:
        const StillImage& picture_;
    };

    StillImage picture_;
};

std::shared_ptr<Source> blank_source(std::uint32_t width, std::uint32_t height) {
    auto pixels = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{width} * height * 4, 0);
    return std::make_shared<Source>(BlankSource{StillImage{std::move(pixels), width, height}});
}

}  // namespace

const std::optional<std::string>& kind_path(const timeline::VideoSegmentKind& kind) {
    return std::visit([](const auto& value) -> const std::optional<std::string>& { return value.path; }, kind);
}

boost::asio::awaitable<std::expected<Frame, SourceError>> Source::frame_at(
    timeline::Ticks t, std::optional<quorel_decode::VideoTarget> target, TargetChange change,
    std::optional<quorel_decode::ShownTimes> shown) {
    if (auto* video = std::get_if<std::unique_ptr<LockedVideoSource>>(&kind_)) {
        auto source = co_await (*video)->lock();
        // The lock hands a shared source from renderer to renderer.
        source->take_over();
        CO_TRY(source->set_target(target, change));
        source->show_only(shown);
        auto frame = co_await source->frame_at(t);
        // Past its last frame a media holds it, however far the clip runs
        // past the media's end; but far past it and still within the length
        // the file declares, the file ended before the media it was
        // recorded as (a truncated file).
        if (frame && fail_past_end_ && source->at_end()) {
            const timeline::Ticks last = quorel_time::first_tick_of((*frame)->time());
            const auto declared = source->declared_end();
            if (t - last > kEndTolerance && declared && t < *declared) {
                co_return std::unexpected(SourceError::of(
                    fmt::format("The media ends at {} s, before {} s", time_text(last), time_text(t))));
            }
        }
        co_return frame;
    }
    const StillImage& picture = std::holds_alternative<BlankSource>(kind_) ? std::get<BlankSource>(kind_).picture
                                                                            : std::get<ImageSource>(kind_).picture;
    co_return std::make_shared<const StillFrame>(picture);
}

std::size_t SourceManager::KindHash::operator()(const timeline::VideoSegmentKind& kind) const {
    const auto& path = kind_path(kind);
    const std::size_t path_hash = path ? std::hash<std::string>()(*path) : 0x9e3779b97f4a7c15U;
    return path_hash * 31 + kind.index();
}

SourceManager::SourceManager(std::uint32_t width, std::uint32_t height, float decode_scale,
                             bool placeholder_for_unreadable, std::uint32_t decode_threads,
                             std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size,
                             std::shared_ptr<SharedSources> shared)
    : placeholder_(blank_source(width, height)),
      decode_scale_(decode_scale),
      placeholder_for_unreadable_(placeholder_for_unreadable),
      decode_threads_(decode_threads),
      nv12_size_(nv12_size),
      shared_(std::move(shared)) {}

std::expected<std::shared_ptr<Source>, SourceError> SharedSources::video(const std::string& path,
                                                                        float decode_scale) {
    const std::lock_guard lock(mutex_);
    std::erase_if(sources_, [](const auto& entry) { return entry.second.expired(); });
    const auto key = std::pair(path, decode_scale);
    if (const auto found = sources_.find(key); found != sources_.end()) {
        if (auto live = found->second.lock()) {
            return live;
        }
    }
    auto video =
        TRY(VideoSource::create(path, decode_scale, quorel_decode::open_shared_decoder, settings_.decode_threads));
    auto created = std::make_shared<Source>(std::make_unique<LockedVideoSource>(std::move(video)),
                                            !settings_.placeholder_for_unreadable);
    sources_.insert_or_assign(key, created);
    return created;
}

std::expected<std::shared_ptr<Source>, SourceError> SourceManager::get_or_create(
    const timeline::VideoSegmentKind& kind) {
    if (auto found = find(kind)) {
        return found;
    }
    std::shared_ptr<Source> created;
    const auto& path = kind_path(kind);
    if (!path) {
        created = blank_source(1, 1);
    } else if (std::holds_alternative<timeline::ImageKind>(kind)) {
        auto picture = TRY(load_image(*path));
        created = std::make_shared<Source>(ImageSource{std::move(picture)});
    } else if (shared_) {
        auto video = TRY(shared_->video(*path, decode_scale_));
        created = std::move(video);
    } else {
        auto video = TRY(
            VideoSource::create(*path, decode_scale_, quorel_decode::open_shared_decoder, decode_threads_, nv12_size_));
        created = std::make_shared<Source>(std::make_unique<LockedVideoSource>(std::move(video)),
                                           !placeholder_for_unreadable_);
    }
    sources_.emplace(kind, created);
    return created;
}

void SourceManager::release_unused(const timeline::Timeline& timeline, timeline::Ticks t, const std::vector<Load>& loads) {
    if (sources_.empty()) {
        return;
    }
    // The kinds of the segments the next second shows, and of those this
    // frame's loads take: a layer's segment at its time, or else the one at
    // the fallback time before it.
    std::vector<const timeline::VideoSegmentKind*> needed;
    const auto covering = [](const timeline::VideoLayer& layer, timeline::Ticks at) -> const timeline::VideoSegment* {
        for (const auto& segment : layer.segments) {
            if (segment->segment_start_time <= at && at < segment->segment_end_time) {
                return segment.get();
            }
        }
        return nullptr;
    };
    for (const auto& layer : timeline.video_layers) {
        for (const auto& segment : layer->segments) {
            if (segment->segment_start_time < t + kLookAhead && segment->segment_end_time > t) {
                needed.push_back(&segment->kind);
            }
        }
        for (const Load& load : loads) {
            if (load.layer != layer->name) {
                continue;
            }
            const timeline::VideoSegment* segment = covering(*layer, load.t);
            if (segment == nullptr && load.t - kFallbackDistance > timeline::Ticks{}) {
                segment = covering(*layer, load.t - kFallbackDistance);
            }
            if (segment != nullptr) {
                needed.push_back(&segment->kind);
            }
        }
    }
    std::erase_if(sources_, [&needed](const auto& entry) {
        return std::none_of(needed.begin(), needed.end(),
                            [&entry](const timeline::VideoSegmentKind* kind) { return *kind == entry.first; });
    });
}

std::shared_ptr<Source> SourceManager::find(const timeline::VideoSegmentKind& kind) const {
    const auto found = sources_.find(kind);
    return found == sources_.end() ? nullptr : found->second;
}

}  // namespace source

namespace {

constexpr std::string_view kPipelineTarget = "quorel_render::video::pipeline";
using source::kFallbackDistance;
// How long before its clip ends a layer's source converts every frame
// again: longer than the frames a worker decodes ahead of its reader last
// where it leaves any out (eight of a 30-fps media), so that the
// frames the next clip of the same media shows were not chosen for this
// one's times.
constexpr timeline::Ticks kShownAhead{5'000};

}  // namespace

boost::asio::awaitable<std::expected<source::Frame, source::SourceError>> load_layer_frame(
    source::SourceManager& sources, const timeline::Timeline& timeline, std::string_view layer, timeline::Ticks t,
    std::optional<quorel_decode::VideoTarget> target, source::TargetChange change,
    std::optional<quorel_time::Rate> shown_rate) {
    auto segment = timeline.video_segment_at(t, layer);
    if (!segment) {
        const timeline::Ticks fallback = t - kFallbackDistance;
        if (!(fallback > timeline::Ticks{})) {
            co_return co_await sources.placeholder()->frame_at(t);
        }
        segment = timeline.video_segment_at(fallback, layer);
        if (!segment) {
            quorel_log::warn(kPipelineTarget, "Unable to find clip at time {} for layer {}, using placeholder",
                             time_text(t), layer);
            co_return co_await sources.placeholder()->frame_at(t);
        }
        quorel_log::warn(kPipelineTarget, "Unable to find clip at time {} for layer {}, using fallback time {} instead",
                         time_text(t), layer, time_text(fallback));
    }
    auto source = sources.get_or_create(segment->kind);
    if (!source) {
        co_return std::unexpected(std::move(source.error()));
    }
    const timeline::Ticks media_time = (t - segment->segment_start_time) + segment->media_start_time;
    // Only a time the rate draws at says where the next ones fall (a layer
    // frozen by a transition is loaded at its segment's start).
    std::optional<quorel_decode::ShownTimes> shown;
    if (shown_rate && quorel_time::start_of(quorel_time::index_at(t, *shown_rate), *shown_rate) == t &&
        segment->segment_end_time - t > kShownAhead) {
        shown = quorel_decode::ShownTimes{.rate = *shown_rate,
                                          .offset = segment->media_start_time - segment->segment_start_time};
    }
    auto frame = co_await (*source)->frame_at(media_time, target, change, shown);
    if (frame) {
        co_return std::move(*frame);
    }
    quorel_log::warn(kPipelineTarget,
                     "Failed to get frame at time {} for clip {} in layer {}. Requested time: {}, "
                     "segment_start_time: {}, media_start_time: {}. Error: {}",
                     time_text(media_time), timeline::debug_text(*segment), layer, time_text(t),
                     time_text(segment->segment_start_time), time_text(segment->media_start_time),
                     frame.error().text());
    if (sources.placeholder_for_unreadable()) {
        co_return co_await sources.placeholder()->frame_at(media_time);
    }
    // A picture in place of the media would make an export that reports
    // success while it lost a part of the recording: the frame fails, naming
    // the file and the part of the timeline it cannot fill.
    const std::string name = source::kind_path(segment->kind).value_or(std::string());
    co_return std::unexpected(std::move(frame.error())
                                  .context(fmt::format("The media {} cannot be read from {} s to {} s of the timeline",
                                                       name, time_text(t), time_text(std::max(t, segment->segment_end_time)))));
}

}  // namespace quorel_render::video::pipeline
