// quorel-render-probe: the render engine's lookups and geometry from standard
// input, one JSON object with an `op` per line (empty lines skipped):
//   {"op":"layout","kind":K,"width":W,"height":H,"base_width":BW,"base_height":BH,
//    "layers":[{"name":N,"width":W,"height":H}]}      prints `placements [...]`
//   {"op":"timeline","timeline":T}                     installs T, prints `ok`
//   {"op":"layout_at","t":S}                           prints `layout <i> <j>` (or null)
//   {"op":"video_segment_at","t":S,"layer":N}          prints `segment <debug text>` or `none`
//   {"op":"audio_segments_in","start":S,"end":E,"layer":N}   prints `segments [indexes]`
//   {"op":"layers","kind":K}                           prints `names [...]`
//   {"op":"frame_at","media":P,"t":S,"divisor":D}      prints `frame {...}` (divisor 1 when left out)
//   {"op":"source_stats","media":P,"divisor":D}        prints `stats {"seeks":N,"reads":N}`
//   {"op":"layer_frame","layer":N,"t":S,"width":W,"height":H}   prints `frame {...}`
//   {"op":"pipeline","rate":R,"auto_noise_cancelling_speed":B}   a new audio pipeline, prints `ok`
//   {"op":"mix","timeline":T,"start":S,"end":E}        prints `block {"start","frames","values"}`
//   {"op":"audio_stats"}                               prints `stats {"seeks":[...]}`
//   {"op":"renderer","options":{RendererOptions fields by name, "mode":"Audio"|"Video"|"VideoAndAudio",
//    "pool":scope|null}}                               a new renderer, prints `ok`
//   {"op":"set_timeline","timeline":T}                 prints `duration <seconds>`
//   {"op":"seek","t":S}                                prints `ok`
//   {"op":"skip_transitions","value":B}                prints `ok`
//   {"op":"video"}      prints `video {"index","framerate","width","height","metadata"}` or `none`
//   {"op":"audio"}      prints `audio {"start","frames"}` or `none`
//   {"op":"next"}       the next of either, in time order
//   {"op":"draw","width":W,"height":H,"base_width":BW,"base_height":BH,
//    "background":B|null,"layout":K|null,"previous":K|null,"progress":P,
//    "frames":[{"name":N,"width":W,"height":H,"format":F,"fill":[bytes]}],
//    "pool":scope|null,"probe":[[x,y]],"ppm":file|null}
//        prints `draws [...]`, `placements [...]`, `frame {...}` and
//        `pixels [[b,g,r,a]]`, one a line, and writes the PPM
// The application's ops (`adapt`, `renderers` and the `r…` requests to the
// playback renderer threads, `threads`, `sleep`) come from
// desktop/quorel/quorel-app/tool/render_probe_app.cpp.
// A layout kind K is {"kind": variant name, then the variant's fields}, an
// absent layer name null. A timeline T has "video_layers", "audio_layers",
// "layouts" and "backgrounds" (see docs/tools.md). A line that fails prints
// `error ` and its messages, outermost first, joined by ": ". Log records,
// debug level included, go to standard error.

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_async/runtime.hpp"
#include "probe_draw.hpp"
#include "probe_json.hpp"
#include "render_probe.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_render/audio/pipeline.hpp"
#include "quorel_render/renderer.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline/layout.hpp"
#include "quorel_render/video/pipeline/source.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_sys/try.hpp"

namespace {

using namespace quorel_render_probe::json;  // NOLINT(google-build-using-namespace): the readers of every op
namespace tl = quorel_render::timeline;
namespace layout = quorel_render::video::pipeline::layout;
namespace source = quorel_render::video::pipeline::source;

// Each value in the shortest text that reads back as the same float.
std::string write_block(std::int64_t start, const quorel_render::audio::frame::AudioFrame& block) {
    // Built by hand so the fields keep this order. `start` echoes the position that was asked for;
    // it is not read back from the block.
    std::string out = "{\"start\":" + std::to_string(start) + ",\"frames\":" + std::to_string(block.frames()) +
                      ",\"values\":[";
    // The shortest text of a float is at most about 15 characters, as in `-1.1754944e-38`, so 32
    // is enough and the error code of `to_chars` need not be looked at.
    char text[32];
    bool first = true;
    for (const float value : block.values()) {
        if (!first) {
            out += ',';
        }
        first = false;
        // JSON has no NaN or infinity, and `to_chars` would write `nan` or `inf`, which no JSON
        // reader accepts. The null holds the place, so later values keep their index.
        if (!std::isfinite(value)) {
            out += "null";
            continue;
        }
        out.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
    }
    out += "]}";
    return out;
}

// The index of a segment in the layout list, or null.
std::string layout_index(const tl::Timeline& timeline, const std::shared_ptr<const tl::LayoutSegment>& segment) {
    // Segments are matched by pointer, not by content, so two segments with equal fields still
    // give different indexes. The segment must therefore come from this same timeline; a pointer
    // from an earlier one is not found.
    for (std::size_t i = 0; i < timeline.layouts->size(); ++i) {
        if ((*timeline.layouts)[i] == segment) {
            return std::to_string(i);
        }
    }
    return "null";
}

// `frame {"time":T,"width":W,"height":H}`, the fields in that order.
std::string frame_answer(const source::Frame& frame) {
    // The time is a count over a timescale and is printed in seconds: value 3 with timescale 2
    // gives 1.5. Both are turned into doubles first, since an integer division would give 1.
    const quorel_time::Time time = frame->time();
    std::string answer = "frame {\"time\":";
    quorel_json::write_text(answer, JsonValue(static_cast<double>(time.value) / static_cast<double>(time.timescale)));
    answer += ",\"width\":" + std::to_string(frame->width()) + ",\"height\":" + std::to_string(frame->height()) + '}';
    return answer;
}

// The frame sources, kept across lines like a video pipeline keeps them:
// one manager per decode divisor for `frame_at`, one per output size for
// `layer_frame`. Requests run to their end on the probe's own runtime.
class SourceProbe {
public:
    // The request's fields are read before a manager or source is looked up, so a malformed
    // request opens nothing. The source is kept afterwards, which is what lets `stats` report on
    // it.
    Checked<std::string> frame_at(const JsonObject& request) {
        auto media = TRY(string_member(request, "media"));
        auto t = TRY(number_member(request, "t"));
        auto divisor = TRY(divisor_member(request));
        auto created = by_divisor(divisor).get_or_create(tl::VideoKind{media});
        if (!created) {
            return fail(created.error().text());
        }
        return answer(runtime_.block_on((*created)->frame_at(at(t))));
    }

    // Looks a source up without opening one. The divisor must be the one given to `frame_at`:
    // media read with divisor 2 is not found by a request that leaves the divisor out, because
    // that one looks in the manager for 1.
    Checked<std::string> stats(const JsonObject& request) {
        auto media = TRY(string_member(request, "media"));
        auto divisor = TRY(divisor_member(request));
        const auto found = by_divisor(divisor).find(tl::VideoKind{media});
        // A null here covers two cases, media that was not opened yet and a source that is not a
        // video, and both get the same error below.
        const auto* video = found ? std::get_if<std::unique_ptr<source::LockedVideoSource>>(&found->kind()) : nullptr;
        if (video == nullptr) {
            return fail("no source for `" + media + "`");
        }
        const source::SourceStats stats = (*(*video)->try_lock())->stats();
        return "stats {\"seeks\":" + std::to_string(stats.seeks) + ",\"reads\":" + std::to_string(stats.reads) + '}';
    }

    // The layer is resolved against the timeline installed by the `timeline` op, which the caller
    // passes in; the request itself carries none.
    Checked<std::string> layer_frame(const JsonObject& request, const tl::Timeline& timeline) {
        auto layer = TRY(string_member(request, "layer"));
        auto t = TRY(number_member(request, "t"));
        auto width = TRY(u32_member(request, "width"));
        auto height = TRY(u32_member(request, "height"));
        // The arguments after the key build a manager in place when the size is new; otherwise
        // they are ignored and the existing one is used again. Width and height are ordered, so
        // 1920x1080 and 1080x1920 have separate managers.
        auto [sources, added] = by_size_.try_emplace(std::pair(width, height), width, height, 1.0F);
        return answer(
            runtime_.block_on(quorel_render::video::pipeline::load_layer_frame(sources->second, timeline, layer, at(t))));
    }

private:
    static Checked<float> divisor_member(const JsonObject& request) {
        // A missing field means 1. A field that is present but null still goes to the number
        // reader, unlike the renderer's options, where null counts as left out.
        if (request.find("divisor") == nullptr) {
            return 1.0F;
        }
        auto divisor = TRY(number_member(request, "divisor"));
        // Narrowed before it becomes a map key, so equal request texts give equal keys: 0.1 sent
        // twice finds the same manager.
        return static_cast<float>(divisor);
    }

    // A source's own frames, as playback reads them: past the media's end
    // its last frame is held.
    source::SourceManager& by_divisor(float divisor) {
        // `try_emplace` leaves an existing manager alone, and `first->second` is the manager
        // whether it is new or old. References into a `std::map` stay valid when other keys are
        // added, so returning one is fine.
        return by_divisor_.try_emplace(divisor, 1, 1, divisor, true).first->second;
    }

    // Both frame ops end here, so their answers and their error texts have one form.
    static Checked<std::string> answer(const std::expected<source::Frame, source::SourceError>& frame) {
        if (!frame) {
            return fail(frame.error().text());
        }
        return frame_answer(*frame);
    }

    // Declared before the maps, so it is destroyed after them, and the sources they hold go away
    // while the runtime still exists.
    quorel_async::Runtime runtime_ = quorel_async::Runtime::current_thread("render-probe");
    std::map<float, source::SourceManager> by_divisor_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, source::SourceManager> by_size_;
};

// The fields that are left out keep their defaults.
Checked<quorel_render::renderer::RendererOptions> read_renderer_options(const JsonObject& object) {
    // Starts from the defaults and overwrites the fields that were given. Names that are not
    // listed below are not looked at, so a misspelled field leaves its default in place without an
    // error.
    quorel_render::renderer::RendererOptions options;
    // Null counts as left out: `"width":null` keeps the default, while `"width":0` replaces it.
    const auto given = [&](std::string_view name) {
        const JsonValue* value = object.find(name);
        return value != nullptr && !value->is_null();
    };
    // Each list pairs a field's name with the address of the option it fills, one list per value
    // type. The first pair spells out its type and the others take it from there, so a field of
    // another type needs its own list.
    for (const auto& [name, path] : {std::pair<std::string_view, std::optional<std::filesystem::path>*>{
                                         "deep_filter_model_path", &options.deep_filter_model_path},
                                     {"recurrent_model_path", &options.recurrent_model_path}}) {
        if (given(name)) {
            auto text = TRY(string_member(object, name));
            *path = text;
        }
    }
    // Without a scope the optional stays empty. With one, the pool is set up with no drop delay,
    // and the request can choose nothing but its name.
    if (given("pool")) {
        auto scope = TRY(string_member(object, "pool"));
        options.pool.emplace(
            quorel_shared_pool::SharedPoolConfig{.drop_delay_ms = 0, .name = scope, .delayed_drop = false});
    }
    for (const auto& [name, field] : {std::pair<std::string_view, std::uint32_t*>{"framerate", &options.framerate},
                                      {"width", &options.width},
                                      {"height", &options.height},
                                      {"sample_rate", &options.sample_rate}}) {
        if (given(name)) {
            auto number = TRY(u32_member(object, name));
            *field = number;
        }
    }
    // JSON numbers are read as doubles and narrowed to the option's float, so these two cannot
    // share the integer list above.
    for (const auto& [name, field] :
         {std::pair<std::string_view, float*>{"scale", &options.scale}, {"decode_scale", &options.decode_scale}}) {
        if (given(name)) {
            auto number = TRY(number_member(object, name));
            *field = static_cast<float>(number);
        }
    }
    for (const auto& [name, field] : {std::pair<std::string_view, bool*>{"stereo", &options.stereo},
                                      {"auto_noise_cancelling_speed", &options.auto_noise_cancelling_speed},
                                      {"skip_missing_noise_model", &options.skip_missing_noise_model}}) {
        if (given(name)) {
            auto flag = TRY(bool_member(object, name));
            *field = flag;
        }
    }
    // Mode names are matched exactly, capitals included: `audio` fails with "unknown mode" and
    // does not fall back to the default.
    if (given("mode")) {
        auto mode = TRY(string_member(object, "mode"));
        using quorel_render::renderer::RenderMode;
        if (mode == "Audio") {
            options.mode = RenderMode::Audio;
        } else if (mode == "Video") {
            options.mode = RenderMode::Video;
        } else if (mode == "VideoAndAudio") {
            options.mode = RenderMode::VideoAndAudio;
        } else {
            return fail("unknown mode `" + mode + "`");
        }
    }
    return options;
}

// Without metadata for a frame of `render_next`, which drops it.
std::string video_answer(const quorel_sample::VideoSample& frame,
                         const quorel_render::video::VideoMetadata* metadata) {
    // The frame's time doubles as its number: value 45 with timescale 30 is printed as index 45 at
    // framerate 30, which is the moment 1.5 seconds in.
    const quorel_time::Time time = frame.time();
    std::string answer = "video {\"index\":" + std::to_string(time.value) +
                         ",\"framerate\":" + std::to_string(time.timescale) +
                         ",\"width\":" + std::to_string(frame.width()) +
                         ",\"height\":" + std::to_string(frame.height());
    // A null pointer leaves the field out altogether; it is not written as null.
    if (metadata != nullptr) {
        answer += ",\"metadata\":";
        quorel_render::video::write_json(answer, *metadata);
    }
    answer += '}';
    return answer;
}

// `start` is the raw count of the block's time, not seconds, and the timescale is not printed, so
// the reader has to know the sample rate.
std::string audio_answer(const quorel_render::renderer::AudioBlock& block) {
    return "audio {\"start\":" + std::to_string(block->time().value) +
           ",\"frames\":" + std::to_string(block->samples()) + '}';
}

// Holds what earlier lines set up for later ones. The timeline lookups and `layer_frame` use the
// timeline from the `timeline` op, while `mix` and `set_timeline` bring their own and leave that
// one unchanged. The audio pipeline and the renderer are separate too: `pipeline` serves `mix` and
// `audio_stats`, and `renderer` serves the ops in `drive_renderer`.
class Probe {
public:
    // Takes one line to one answer. Failures come back as a message, so a bad line does not stop
    // the lines after it.
    Checked<std::string> run(std::string_view line) {
        auto parsed = quorel_json::parse_text(line);
        if (!parsed) {
            return fail("Invalid request: " + parsed.error().to_string());
        }
        // `request` points into `parsed`, which therefore has to stay in scope until `dispatch`
        // has returned.
        auto request = TRY(object_of(*parsed, "a request"));
        auto op = TRY(string_member(*request, "op"));
        return dispatch(op, *request);
    }

private:
    Checked<std::string> dispatch(const std::string& op, const JsonObject& request) {
        if (op == "layout") {
            return compute_layout(request);
        }
        // The timeline is read completely before it replaces the old one, so a request that fails
        // leaves the earlier timeline in use.
        if (op == "timeline") {
            auto value = TRY(member(request, "timeline"));
            auto object = TRY(object_of(*value, "`timeline`"));
            auto timeline = TRY(read_timeline(*object));
            timeline_ = std::move(timeline);
            return std::string("ok");
        }
        if (op == "layout_at") {
            auto t = TRY(number_member(request, "t"));
            const tl::LayoutAt found = timeline_.layout_at(at(t));
            // The two indexes are looked up separately, so one can be null without the other, as
            // in `layout 0 null`.
            return "layout " + layout_index(timeline_, found.current) + " " + layout_index(timeline_, found.previous);
        }
        if (op == "video_segment_at") {
            auto t = TRY(number_member(request, "t"));
            auto layer = TRY(string_member(request, "layer"));
            const auto segment = timeline_.video_segment_at(at(t), layer);
            return segment ? "segment " + tl::debug_text(*segment) : std::string("none");
        }
        if (op == "audio_segments_in") {
            auto start = TRY(number_member(request, "start"));
            auto end = TRY(number_member(request, "end"));
            auto layer = TRY(string_member(request, "layer"));
            JsonArray indexes;
            // Indexes come out in the order in which the lookup returned the segments. They count
            // within the named layer, not across the timeline.
            for (const auto& segment : timeline_.audio_segments_in(at(start), at(end), layer)) {
                for (const auto& candidate : timeline_.audio_layers) {
                    if (candidate->name != layer) {
                        continue;
                    }
                    // The scan goes on after a match, so a segment that is equal to the entries at
                    // 1 and 3 adds both indexes.
                    for (std::size_t i = 0; i < candidate->segments.size(); ++i) {
                        if (candidate->segments[i] == segment) {
                            indexes.push_back(JsonValue(i));
                        }
                    }
                    // The search ends at the first layer with the name; a later layer with the
                    // same name is not looked at.
                    break;
                }
            }
            return "segments " + quorel_json::write_text(JsonValue(std::move(indexes)));
        }
        // Drawing gets nothing but the request, so it needs no `timeline` or `renderer` line
        // before it.
        if (op == "draw") {
            return quorel_render_probe::draw::draw_frame(request);
        }
        if (op == "layers") {
            auto value = TRY(member(request, "kind"));
            auto kind = TRY(read_layout_kind(*value));
            JsonArray names;
            for (const std::string_view name : kind.layers()) {
                names.push_back(JsonValue(name));
            }
            return "names " + quorel_json::write_text(JsonValue(std::move(names)));
        }
        if (op == "frame_at") {
            return sources_.frame_at(request);
        }
        if (op == "source_stats") {
            return sources_.stats(request);
        }
        if (op == "layer_frame") {
            return sources_.layer_frame(request, timeline_);
        }
        if (op == "pipeline") {
            return start_pipeline(request);
        }
        if (op == "mix") {
            return mix(request);
        }
        // Reading does not clear the list: two requests in a row show the same seeks, and a new
        // `pipeline` op is what starts it again from empty.
        if (op == "audio_stats") {
            JsonArray seeks;
            for (const std::int64_t position : *seeks_) {
                seeks.push_back(JsonValue(position));
            }
            JsonObject stats;
            stats.insert("seeks", JsonValue(std::move(seeks)));
            return "stats " + quorel_json::write_text(JsonValue(std::move(stats)));
        }
        // This list and the branches of `drive_renderer` have to agree. A name added here without
        // a branch there would be handled as `next`, which is what that method does with whatever
        // is left.
        if (op == "renderer" || op == "set_timeline" || op == "seek" || op == "skip_transitions" || op == "video" ||
            op == "audio" || op == "next") {
            return drive_renderer(op, request);
        }
        // The extension is asked last, so the names above win over its own. An empty result means
        // that it does not know the op; otherwise the result holds its answer or its error.
        if (auto answer = app_->run(op, request)) {
            return std::move(*answer);
        }
        return fail("unknown op `" + op + "`");
    }

    Checked<std::string> drive_renderer(const std::string& op, const JsonObject& request) {
        using quorel_render::renderer::Renderer;
        if (op == "renderer") {
            auto value = TRY(member(request, "options"));
            auto object = TRY(object_of(*value, "`options`"));
            auto options = TRY(read_renderer_options(*object));
            // The old renderer is destroyed before the new one is made, so the two do not exist at
            // the same time. Bad options have already returned above and leave the old one
            // running, but if creation fails there is no renderer until the next `renderer` op
            // succeeds.
            renderer_.reset();
            auto created = Renderer::create(std::move(options));
            if (!created) {
                return fail(created.error());
            }
            renderer_.emplace(std::move(*created));
            return std::string("ok");
        }
        // The branches below use `renderer_` without checking it again, so a new op that needs the
        // renderer belongs after this test.
        if (!renderer_) {
            return fail("no renderer: send `renderer` first");
        }
        if (op == "set_timeline") {
            auto value = TRY(member(request, "timeline"));
            auto object = TRY(object_of(*value, "`timeline`"));
            auto timeline = TRY(read_timeline(*object));
            renderer_->set_timeline(std::move(timeline));
            // Read after the timeline is set, so it is the duration of the new one.
            return "duration " + quorel_render::time_text(renderer_->duration());
        }
        if (op == "seek") {
            auto t = TRY(number_member(request, "t"));
            renderer_->seek(at(t));
            return std::string("ok");
        }
        if (op == "skip_transitions") {
            auto value = TRY(bool_member(request, "value"));
            // There may be no video side, and the pipeline is reached through this pointer, so the
            // test has to come first.
            if (renderer_->video() == nullptr) {
                return fail("Video renderer is not enabled");
            }
            renderer_->video()->pipeline().set_skip_transitions(value);
            return std::string("ok");
        }
        if (op == "video") {
            // The result has two levels: the outer one holds an error, and the inner one is empty
            // when there is no frame to give. An empty result is answered with `none` and is not
            // an error.
            auto rendered = renderer_->render_video_frame();
            if (!rendered) {
                return fail(rendered.error().text());
            }
            return *rendered ? video_answer(*(*rendered)->frame, &(*rendered)->metadata) : std::string("none");
        }
        if (op == "audio") {
            auto rendered = renderer_->render_audio_frame();
            if (!rendered) {
                return fail(rendered.error().text());
            }
            return *rendered ? audio_answer(**rendered) : std::string("none");
        }
        // `next` answers a frame without its layer boxes, as an export gets it.
        auto rendered = renderer_->render_next();
        if (!rendered) {
            return fail(rendered.error().text());
        }
        if (!*rendered) {
            return std::string("none");
        }
        // The first star opens the expected value and the second the optional, both tested above.
        // What is not audio is taken as a video frame, and `std::get` would throw on another kind,
        // so a new kind of result needs its own branch before the last return.
        if (const auto* block = std::get_if<quorel_render::renderer::AudioBlock>(&**rendered)) {
            return audio_answer(*block);
        }
        return video_answer(*std::get<quorel_render::renderer::VideoFrame>(**rendered), nullptr);
    }

    Checked<std::string> start_pipeline(const JsonObject& request) {
        // A time's timescale is a signed 32-bit count.
        auto rate = TRY(integer_member(request, "rate", 1, std::numeric_limits<std::int32_t>::max()));
        auto speed = TRY(member(request, "auto_noise_cancelling_speed"));
        // `as_bool` gives a null pointer for another type. This test is what allows the value to
        // be read through the pointer below.
        if (speed->as_bool() == nullptr) {
            return fail("`auto_noise_cancelling_speed` must be true or false");
        }
        auto pipeline = quorel_render::audio::pipeline::AudioPipeline::create(
            static_cast<std::uint32_t>(rate), quorel_sample::AudioSampleChannelLayout::mono(), *speed->as_bool(), std::nullopt, std::nullopt);
        if (!pipeline) {
            return fail(pipeline.error());
        }
        // A new list per pipeline, made once creation has succeeded, so a failed request keeps the
        // old pipeline together with its recorded seeks.
        seeks_ = std::make_shared<std::vector<std::int64_t>>();
        // The observer holds its own share of the list, so the list lives as long as the pipeline
        // can call it, and a replaced pipeline cannot write into its successor's list. It is set
        // before the pipeline is stored and so before the first `mix`.
        pipeline->set_seek_observer([seeks = seeks_](std::int64_t position) { seeks->push_back(position); });
        audio_pipeline_.emplace(std::move(*pipeline));
        return std::string("ok");
    }

    // `start` and `end` are sample counts at the pipeline's rate, not seconds as in
    // `audio_segments_in`: at rate 48000, a start of 24000 is half a second in.
    Checked<std::string> mix(const JsonObject& request) {
        auto value = TRY(member(request, "timeline"));
        auto object = TRY(object_of(*value, "`timeline`"));
        auto timeline = TRY(read_timeline(*object));
        // The whole 64-bit range is let through, so negative positions and an end before the start
        // reach the pipeline, and its own answer to them is what gets printed.
        constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        auto start = TRY(integer_member(request, "start", kMin, kMax));
        auto end = TRY(integer_member(request, "end", kMin, kMax));
        // Tested after the fields are read, so a malformed request reports its field even when
        // there is no pipeline yet.
        if (!audio_pipeline_) {
            return fail("no audio pipeline: send `pipeline` first");
        }
        // The cast keeps the value, because `pipeline` accepts no rate above the signed 32-bit
        // maximum.
        const auto rate = static_cast<std::int32_t>(audio_pipeline_->sample_rate());
        auto block = audio_pipeline_->frame_in_range(quorel_time::Time{start, rate}, quorel_time::Time{end, rate},
                                                     timeline);
        if (!block) {
            return fail(block.error());
        }
        return "block " + write_block(start, *block);
    }

    // Static because the answer depends on the request alone; the installed timeline plays no
    // part.
    static Checked<std::string> compute_layout(const JsonObject& request) {
        auto kind_value = TRY(member(request, "kind"));
        auto kind = TRY(read_layout_kind(*kind_value));
        auto width = TRY(u32_member(request, "width"));
        auto height = TRY(u32_member(request, "height"));
        auto base_width = TRY(u32_member(request, "base_width"));
        auto base_height = TRY(u32_member(request, "base_height"));
        auto layer_items = TRY(array_member(request, "layers"));
        // Names and sizes are collected first and the frames are built in a second loop. By then
        // `names` no longer grows, so its strings stay where they are; a frame made inside the
        // first loop that refers to its name could be left pointing at a moved string.
        std::vector<std::string> names;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
        for (const JsonValue& item : *layer_items) {
            auto layer = TRY(object_of(item, "a layer"));
            auto name = TRY(string_member(*layer, "name"));
            auto layer_width = TRY(u32_member(*layer, "width"));
            auto layer_height = TRY(u32_member(*layer, "height"));
            names.push_back(std::move(name));
            sizes.emplace_back(layer_width, layer_height);
        }
        std::vector<layout::LayerFrame> frames;
        for (std::size_t i = 0; i < names.size(); ++i) {
            frames.push_back({names[i], sizes[i].first, sizes[i].second});
        }
        auto placements = layout::compute_layout(layout::LayoutContext{.layers = std::move(frames),
                                                                       .kind = kind,
                                                                       .width = width,
                                                                       .height = height,
                                                                       .base_width = base_width,
                                                                       .base_height = base_height});
        if (!placements) {
            return fail(placements.error());
        }
        // Written piece by piece because `write_placement` appends to the text. With no placements
        // the answer is `placements []`.
        std::string answer = "placements [";
        for (std::size_t i = 0; i < placements->size(); ++i) {
            if (i > 0) {
                answer += ',';
            }
            write_placement(answer, (*placements)[i]);
        }
        answer += ']';
        return answer;
    }

    tl::Timeline timeline_;
    SourceProbe sources_;
    std::optional<quorel_render::audio::pipeline::AudioPipeline> audio_pipeline_;
    // Starts as an empty list, not a null pointer, because `audio_stats` reads through it without
    // a test. Before the first `pipeline` op it answers `{"seeks":[]}`.
    std::shared_ptr<std::vector<std::int64_t>> seeks_ = std::make_shared<std::vector<std::int64_t>>();
    std::optional<quorel_render::renderer::Renderer> renderer_;
    // The source of the ops that this class does not know itself. `dispatch` calls it without a
    // null test, so `app_extension` has to return an object.
    std::unique_ptr<quorel_render_probe::Extension> app_ = quorel_render_probe::app_extension();
};

}  // namespace

// Defined outside the unnamed namespace so that other source files can link to it. They read a
// timeline by the same rules as the ops here.
std::expected<tl::Timeline, std::string> quorel_render_probe::read_probe_timeline(const JsonObject& object) {
    return read_timeline(object);
}

int main() {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    // Both streams are standard error, which leaves standard output to the answers, so a program
    // reading them meets no log text. The result is dropped, and the probe goes on if the logger
    // could not be set.
    static_cast<void>(quorel_log::set_logger(
        std::make_unique<TerminalLogger>(quorel_log::LevelFilter::Debug, "quorel-render-probe",
                                         ColorStream(STDERR_FILENO, false), ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Debug);

    // One object serves the whole input, so an op can build on what an earlier line set up.
    Probe probe;
    std::string line;
    while (std::getline(std::cin, line)) {
        // The carriage return is in the set so that an empty line with Windows line ends is
        // skipped too. A skipped line prints nothing, not even an empty answer.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        auto answer = probe.run(line);
        // An error is printed as an ordinary answer and the loop goes on.
        std::cout << (answer ? *answer : "error " + answer.error()) << '\n';
        // Log lines on standard error stay in step with the answers; the
        // logger writes them from its own thread, which the process's end
        // would not wait for.
        std::cout.flush();
        quorel_log::flush();
    }
    // Reached at the end of input, with status 0 even if some lines failed; a caller has to look
    // for `error ` in the output.
    return 0;
}
