/*
 * Turns a stored project into the timeline that the render engine plays: video and audio layers,
 * layout regions and one background behind them. `call_provider` acquires the project, lets
 * `build_segments` convert it and returns the result together with the provider, so that
 * `TimelineRender::refresh` can rebuild it later under the same flag. A segment whose clip or
 * media cannot be found is logged and left out, and the rest of the timeline is still built.
 */
#include "quorel/shared/timeline/render.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_render/error.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/render_layout.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::shared::timeline::render {
namespace {

namespace tl = quorel_render::timeline;
namespace rl = quorel_store_core::render_layout;
using quorel_store::SceneTimelineSegment;
using quorel_store::SceneTimelineSegmentKind;
using quorel_store_core::ResolvedSegment;

constexpr std::string_view kTarget = "quorel::shared::timeline::render";

using quorel_time::Ticks;

// The prefix already ends in a colon: "Screen:" with index 0 gives "Screen:0".
std::string layer_name(std::string_view prefix, std::size_t index) { return fmt::format("{}{}", prefix, index); }

std::string_view video_prefix(const std::optional<quorel_store::VideoContentKind>& kind) {
    // An empty optional equals no value, so a track without a kind falls through to "Unknown:".
    if (kind == quorel_store::VideoContentKind::Screen) {
        return "Screen:";
    }
    return kind == quorel_store::VideoContentKind::Camera ? "Camera:" : "Unknown:";
}

std::string_view audio_prefix(const std::optional<quorel_store::AudioContentKind>& kind) {
    return kind == quorel_store::AudioContentKind::Microphone ? "Microphone:" : "Unknown:";
}

// What a clip segment plays: its media's file and where in it the segment
// starts. None (logged) when a scene, take, clip or media is missing.
struct ClipMedia {
    // Taken over from the media as it is: a media without a location still gives a segment, only
    // one with no path.
    std::optional<std::string> path;
    // The clip's offset in the media plus the segment's start in the clip: 2.5 s and 4 s give a
    // position 6.5 s into the file.
    Ticks media_start_time;
};

// Serves video and audio clips alike, as both name a scene, take and clip and have a `clip_start`.
// Takes are looked up inside their scene and clips inside their take, so an id counts only within
// its parent; medias belong to the project itself.
template <typename ClipKind>
std::optional<ClipMedia> clip_media(const quorel_store::Project& project, const ClipKind& clip_kind) {
    const auto scene = project.scenes.find(clip_kind.scene_id);
    if (scene == project.scenes.end()) {
        quorel_log::error(kTarget, "Scene '{}' not found. Skipping segment.", clip_kind.scene_id);
        return std::nullopt;
    }
    const auto take = scene->second.takes.find(clip_kind.take_id);
    if (take == scene->second.takes.end()) {
        quorel_log::error(kTarget, "Take '{}' not found in scene '{}'. Skipping segment.", clip_kind.take_id,
                          clip_kind.scene_id);
        return std::nullopt;
    }
    const auto clip = take->second.clips.find(clip_kind.clip_id);
    if (clip == take->second.clips.end()) {
        quorel_log::error(kTarget, "Clip '{}' not found in take '{}'. Skipping segment.", clip_kind.clip_id,
                          clip_kind.take_id);
        return std::nullopt;
    }
    const auto media = project.medias.find(clip->second.media);
    if (media == project.medias.end()) {
        quorel_log::error(kTarget, "Media '{}' not found", clip->second.media);
        return std::nullopt;
    }
    // The store keeps these in seconds on its grid of ticks.
    return ClipMedia{media->second.location,
                     quorel_time::ticks_from_seconds(clip->second.start_offset + clip_kind.clip_start)};
}

// Out of order entries are kept: the message is for whoever finds a layer
// that shows the wrong clip.
void check_order(const ResolvedSegment& entry, const std::optional<std::int64_t>& previous_end) {
    // Segments that touch are in order: after an end at tick 100, a start at 100 passes and one at
    // 99 is logged. The first segment has nothing to be compared with.
    if (previous_end && entry.start < *previous_end) {
        quorel_log::error(kTarget,
                          "Segment {} has a start time {}s that is less than the previous segment's end time {}s",
                          entry.segment->id, quorel_render::time_text(Ticks{entry.start}),
                          quorel_render::time_text(Ticks{*previous_end}));
    }
}

void unexpected_kind(std::string_view layers, const SceneTimelineSegment& segment) {
    std::string kind;
    write_debug(kind, segment.kind);
    quorel_log::error(kTarget, "Unexpected segment kind during {} layer generation {}", layers, kind);
}

// One layer of a resolved track: each entry that names a clip of `Clip`'s
// kind whose scene, take, clip and media exist becomes a segment.
template <class Layer, class Clip, class MakeSegment>
std::shared_ptr<const Layer> build_layer(const quorel_store::Project& project, std::string name,
                                         const std::vector<ResolvedSegment>& track, std::string_view layers,
                                         MakeSegment make_segment) {
    // Filled while it is still mutable and returned as a pointer to const. A track with no usable
    // entry still gives a layer, an empty one, so the layer list keeps one entry for each track.
    auto layer = std::make_shared<Layer>();
    layer->name = std::move(name);
    std::optional<std::int64_t> previous_end;
    for (const ResolvedSegment& entry : track) {
        check_order(entry, previous_end);
        const auto* clip = entry.segment->kind.template get_if<Clip>();
        if (clip == nullptr) {
            unexpected_kind(layers, *entry.segment);
            // A skipped entry leaves `previous_end` alone, so the next one is compared with the
            // last segment that was kept. If that one ended at 100 and the entry from 100 to 200
            // was skipped, a start at 150 is not logged.
            continue;
        }
        auto media = clip_media(project, *clip);
        if (!media) {
            continue;
        }
        // Segments keep the order of the track; nothing is sorted here.
        layer->segments.push_back(make_segment(*clip, std::move(*media), Ticks{entry.start}, Ticks{entry.end}));
        previous_end = entry.end;
    }
    return layer;
}

// A mode that is not set becomes `Auto`.
tl::NoiseCancellingMode noise_cancelling_mode(const std::optional<quorel_store::NoiseCancellingMode>& mode) {
    if (mode == quorel_store::NoiseCancellingMode::Speed) {
        return tl::NoiseCancellingMode::Speed;
    }
    return mode == quorel_store::NoiseCancellingMode::Quality ? tl::NoiseCancellingMode::Quality
                                                              : tl::NoiseCancellingMode::Auto;
}

std::shared_ptr<const tl::VideoLayer> video_layer(const quorel_store::Project& project, std::string name,
                                                  const std::vector<ResolvedSegment>& track) {
    // The clip itself goes unused in the lambda, since a video segment takes only its file and
    // times.
    return build_layer<tl::VideoLayer, SceneTimelineSegmentKind::VideoClip>(
        project, std::move(name), track, "video",
        [](const SceneTimelineSegmentKind::VideoClip&, ClipMedia media, Ticks start, Ticks end) {
            return std::make_shared<const tl::VideoSegment>(tl::VideoSegment{
                .kind = tl::VideoKind{std::move(media.path)},
                .media_start_time = media.media_start_time,
                .segment_start_time = start,
                .segment_end_time = end,
            });
        });
}

std::shared_ptr<const tl::AudioLayer> audio_layer(const quorel_store::Project& project, std::string name,
                                                  const std::vector<ResolvedSegment>& track) {
    // Audio segments also carry the clip's own settings; a volume or noise-cancelling filter that
    // is not set is passed on as 0.0.
    return build_layer<tl::AudioLayer, SceneTimelineSegmentKind::AudioClip>(
        project, std::move(name), track, "audio",
        [](const SceneTimelineSegmentKind::AudioClip& clip, ClipMedia media, Ticks start, Ticks end) {
            return std::make_shared<const tl::AudioSegment>(tl::AudioSegment{
                .path = std::move(media.path),
                .media_start_time = media.media_start_time,
                .segment_start_time = start,
                .segment_end_time = end,
                .volume = static_cast<float>(clip.volume_filter.value_or(0.0)),
                .noise_cancelling_strength = static_cast<float>(clip.noise_cancelling_filter.value_or(0.0)),
                .noise_cancelling_mode = noise_cancelling_mode(clip.noise_cancelling_mode),
            });
        });
}

tl::LayoutSidePosition side_position(rl::SidePosition position) {
    return position == rl::SidePosition::Before ? tl::LayoutSidePosition::Before : tl::LayoutSidePosition::After;
}

// The store layout is converted once, by the store's own table; this only
// restates its result in the engine's types.
std::optional<tl::RenderLayoutKind> render_kind(const std::optional<quorel_store::LayoutKind>& layout) {
    // No result here means a region without a kind; `build_segments` still adds it with its start
    // and end.
    auto converted = quorel_store_core::render_layout_of(layout);
    if (!converted) {
        return std::nullopt;
    }
    // Visits the local result by reference, so the ids and layer names can be moved out of it
    // instead of copied.
    return std::visit(
        [](auto& kind) -> tl::RenderLayoutKind {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, rl::Custom>) {
                tl::Custom custom;
                for (auto& source : kind.sources) {
                    // Already clamped at 0 by the conversion.
                    custom.sources.push_back(tl::CustomLayoutSource{std::move(source.id), source.x, source.y,
                                                                    static_cast<std::uint32_t>(source.width),
                                                                    static_cast<std::uint32_t>(source.height),
                                                                    static_cast<std::uint32_t>(source.border_radius)});
                }
                return {std::move(custom)};
            } else if constexpr (std::is_same_v<Kind, rl::CameraFullscreen>) {
                return {tl::CameraFullscreen{std::move(kind.layer)}};
            } else if constexpr (std::is_same_v<Kind, rl::ScreenFullscreen>) {
                return {tl::ScreenFullscreen{std::move(kind.layer)}};
            } else if constexpr (std::is_same_v<Kind, rl::CornerOverlay>) {
                // The corner is cast by its number, so both corner enums have to give the same
                // corners the same values. A change to one has to be made in the other, and the
                // compiler does not notice when it is not.
                return {tl::CornerOverlay{std::move(kind.main_layer), std::move(kind.overlay_layer),
                                          static_cast<tl::LayoutCorner>(kind.corner)}};
            } else if constexpr (std::is_same_v<Kind, rl::Side>) {
                return {tl::Side{std::move(kind.main_layer), std::move(kind.side_layer),
                                 side_position(kind.side_position)}};
            } else {
                // Takes whatever kind is left. A new kind in the store's variant would land here
                // too, and would compile as a floating side if it had the same members, so it
                // needs a branch of its own above.
                return {tl::FloatingSide{std::move(kind.main_layer), std::move(kind.side_layer),
                                         side_position(kind.side_position)}};
            }
        },
        *converted);
}

// A region without a segment counts as not selected.
bool selected(const quorel_store::Project& project, const SceneTimelineSegment* segment) {
    return segment != nullptr && std::ranges::any_of(project.timeline_selection, [&](const auto& selection) {
               return selection.segment_id == segment->id;
           });
}

}  // namespace

// Fails only when the project's timeline cannot be resolved.
std::expected<BuiltTimeline, std::string> build_segments(const quorel_store::Project& project,
                                                         bool skip_selected_transitions) {
    auto resolved = TRY(quorel_store_core::resolved_timeline(project));
    tl::Timeline timeline;
    for (const auto& [kind, tracks] : resolved.video_layers) {
        // The index starts again for each kind: two screen tracks and one camera track become
        // "Screen:0", "Screen:1" and "Camera:0". The audio layers are counted the same way.
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            timeline.video_layers.push_back(video_layer(project, layer_name(video_prefix(kind), i), tracks[i]));
        }
    }
    for (const auto& [kind, tracks] : resolved.audio_layers) {
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            timeline.audio_layers.push_back(audio_layer(project, layer_name(audio_prefix(kind), i), tracks[i]));
        }
    }
    auto layouts = std::make_shared<tl::LayoutSegments>();
    // A region loses its transition only if the caller asked for that and its segment is selected;
    // in the other cases `transition` is true.
    for (const auto& region : resolved.layouts) {
        layouts->push_back(std::make_shared<const tl::LayoutSegment>(tl::LayoutSegment{
            .kind = render_kind(region.layout),
            .start = Ticks{region.start},
            .end = Ticks{region.end},
            .transition = !(skip_selected_transitions && selected(project, region.segment)),
        }));
    }
    timeline.layouts = std::move(layouts);
    const Ticks duration{resolved.duration};
    // One background covers the timeline from tick 0 to its full duration.
    timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(
        tl::BackgroundSegments{std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{
            .start = {},
            .end = duration,
            .background = tl::Gradient{{0x75, 0x3A, 0x88}, {0xCC, 0x2B, 0x5A}},
        })});
    return BuiltTimeline{std::move(timeline), duration};
}

// The provider is taken by value, so the coroutine keeps it alive while it is suspended and can
// then hand it on in the result.
boost::asio::awaitable<std::expected<TimelineRender, std::string>> call_provider(
    std::shared_ptr<provider::TimelineRenderProvider> provider, bool skip_selected_transitions) {
    auto access = co_await provider->acquire_project();
    if (!access) {
        co_return std::unexpected(std::move(access.error()));
    }
    // Stands as the result when the provider has no project: an empty timeline of zero length
    // counts as success here, whereas `refresh` treats the same case as an error.
    BuiltTimeline built{tl::Timeline::empty(), {}};
    if (const auto* project = (*access)->project()) {
        auto result = build_segments(*project, skip_selected_transitions);
        if (!result) {
            co_return std::unexpected(std::move(result.error()));
        }
        built = std::move(*result);
    }
    // Gives up the access to the project before the result is handed over. `project` must not be
    // used after this, so the build has to be finished by now.
    access->reset();
    co_return TimelineRender{std::move(built.timeline), std::move(provider), built.duration,
                             skip_selected_transitions};
}

// Rebuilds the timeline in place with the flag it was first built with. The object has to stay
// alive until the awaitable is done, as its members are read and written after the suspension.
boost::asio::awaitable<std::expected<void, std::string>> TimelineRender::refresh() {
    auto access = co_await provider->acquire_project();
    if (!access) {
        co_return std::unexpected(std::move(access.error()));
    }
    const auto* project = (*access)->project();
    if (project == nullptr) {
        co_return std::unexpected(std::string("Failed to get project from provider"));
    }
    auto built = build_segments(*project, skip_selected_transitions);
    if (!built) {
        co_return std::unexpected(std::move(built.error()));
    }
    // Assigned only after every way to fail is past, so an error leaves the former timeline and
    // its duration in place. The two are set with no suspension between them and so stay a
    // matching pair.
    timeline = std::move(built->timeline);
    duration = built->duration;
    co_return std::expected<void, std::string>{};
}

util::directory::Result<NoiseCancellingModelPaths> noise_cancelling_model_paths() {
    // Failing to resolve this path fails the whole call. The second path is only derived from it,
    // and no check is made here that a file exists there.
    auto recurrent = TRY(util::directory::resource_path("nnnoiseless.rnn"));
    // The DeepFilterNet model does not ship: its place is beside the other,
    // and the noise-cancelling filter knows when nothing is there.
    auto deep_filter = recurrent.parent_path() / "deepfilternet.tar.gz";
    return NoiseCancellingModelPaths{std::move(deep_filter), std::move(recurrent)};
}

}  // namespace quorel::shared::timeline::render
