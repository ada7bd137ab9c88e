// The probe's `draw` op: the background, the layout or the transition on a
// new surface, and the read-back.

#include "probe_draw.hpp"

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "plane_sample.hpp"
#include "quorel_render/frame_buffer.hpp"
#include "quorel_render/video/pipeline/layout_renderer.hpp"
#include "quorel_render/video/pipeline/surface.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_render_probe::draw {

namespace {

using namespace json;  // NOLINT(google-build-using-namespace): the readers
namespace tl = quorel_render::timeline;
namespace layout = quorel_render::video::pipeline::layout;
namespace pipeline = quorel_render::video::pipeline;
namespace renderer = quorel_render::video::pipeline::layout::renderer;

// Builds a one-colour test sample from a frame object. Size, format and `fill` are all checked
// before the sample is made, so a bad request ends in an error text and never in a half-built
// sample.
Checked<std::shared_ptr<const quorel_sample::VideoSample>> read_frame_sample(const JsonObject& object) {
    auto width = TRY(u32_member(object, "width"));
    auto height = TRY(u32_member(object, "height"));
    auto format_name = TRY(string_member(object, "format"));
    auto fill_items = TRY(array_member(object, "fill"));
    quorel_sample::VideoSampleFormat format{};
    if (format_name == "RGBA") {
        format = quorel_sample::VideoSampleFormat::RGBA;
    } else if (format_name == "BGRA") {
        format = quorel_sample::VideoSampleFormat::BGRA;
    } else if (format_name == "NV12") {
        format = quorel_sample::VideoSampleFormat::NV12;
    } else {
        return fail("unknown format `" + format_name + "`");
    }
    std::vector<std::uint8_t> fill;
    for (const JsonValue& item : *fill_items) {
        const std::uint64_t* byte = item.as_u64();
        // A null `byte` means the item is not an unsigned integer. The limit keeps the narrowing
        // cast below lossless: 256 would otherwise wrap to 0 and paint the wrong colour.
        if (byte == nullptr || *byte > 255) {
            return fail("`fill` must hold bytes");
        }
        fill.push_back(static_cast<std::uint8_t>(*byte));
    }
    // NV12 is described by three values (one luma and two chroma), the packed formats by four. A
    // `fill` of [16,128,128] therefore passes for NV12 and fails for RGBA, and an empty list fails
    // for all three.
    if (fill.size() != (format == quorel_sample::VideoSampleFormat::NV12 ? 3U : 4U)) {
        return fail("`fill` must hold one pixel of the format");
    }
    return std::shared_ptr<const quorel_sample::VideoSample>(std::make_shared<quorel_window::tool::PlaneSample>(
        quorel_window::tool::filled_sample(format, width, height, fill)));
}

// Binary PPM of the frame's colours (alpha dropped).
Checked<void> write_ppm(const std::string& path, const pipeline::SurfaceFrame& frame) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << frame.width() << ' ' << frame.height() << "\n255\n";
    const auto bytes = frame.buffer().data();
    // A PPM row is packed at three bytes a pixel, while the frame's rows are `bytes_per_row`
    // apart. One row buffer is reused, and every byte of it is overwritten on each pass.
    std::vector<char> row(static_cast<std::size_t>(frame.width()) * 3);
    for (std::size_t y = 0; y < frame.height(); ++y) {
        for (std::size_t x = 0; x < frame.width(); ++x) {
            const std::byte* pixel = bytes.data() + y * frame.bytes_per_row() + x * 4;
            // The frame's bytes are taken as blue, green, red, alpha and PPM wants red first, so
            // the order is reversed: 10, 20, 30, 255 is written as 30, 20, 10.
            row[x * 3] = static_cast<char>(pixel[2]);
            row[x * 3 + 1] = static_cast<char>(pixel[1]);
            row[x * 3 + 2] = static_cast<char>(pixel[0]);
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    // Stream errors are sticky, so this one check after the flush also catches a file that could
    // not be opened and any row that failed to write.
    if (!out.flush()) {
        return fail("Failed to write " + path);
    }
    return {};
}

// What a `draw` request asks for.
struct DrawRequest {
    // Sizes in the order width, height, base width, base height, which `read_request` fills by
    // position.
    renderer::LayoutTarget target;
    std::optional<tl::RenderLayoutKind> layout;
    // Set only for a transition, where it is the layout being left. It has no effect without
    // `layout`, because `draw_layers` then skips drawing altogether.
    std::optional<tl::RenderLayoutKind> previous;
    // Read from the request only when `previous` is set, and otherwise stays 0.
    float progress = 0.0F;
    // Carries at most one background segment here and is used only by `draw_background`.
    tl::Timeline timeline;
    renderer::FramesMap frames;
    // When empty, the frame is read back without a shared pool.
    std::optional<quorel_shared_pool::ProducerPool> pool;
    std::vector<std::pair<std::int64_t, std::int64_t>> points;
    std::optional<std::string> ppm;
};

Checked<renderer::FramesMap> read_frames(const JsonObject& request) {
    auto frame_items = TRY(array_member(request, "frames"));
    renderer::FramesMap frames;
    for (const JsonValue& item : *frame_items) {
        auto frame_object = TRY(object_of(item, "a frame"));
        auto name = TRY(string_member(*frame_object, "name"));
        // Not wrapped in TRY, so that the frame's name can be put in front of the error before it
        // is returned.
        auto sample = read_frame_sample(*frame_object);
        if (!sample) {
            return within("Invalid frame " + name, sample);
        }
        // Names act as keys: if two frames share a name, the later one replaces the earlier.
        frames[name] = std::move(*sample);
    }
    return frames;
}

// Reads the pixels to report, in request order. Negative coordinates are accepted here and
// answered with `null` by `frame_lines`, so a caller can probe outside the frame without failing
// the request.
Checked<std::vector<std::pair<std::int64_t, std::int64_t>>> read_points(const JsonObject& request) {
    auto probe_items = TRY(array_member(request, "probe"));
    std::vector<std::pair<std::int64_t, std::int64_t>> points;
    for (const JsonValue& item : *probe_items) {
        const JsonArray* point = item.as_array();
        const auto coordinate = [&](std::size_t i) -> std::optional<std::int64_t> {
            // Checked before any indexing, so `(*point)[i]` is reached only for a list of exactly
            // two items. Both calls of the lambda give nothing for other shapes, which leads to
            // the one error below.
            if (point == nullptr || point->size() != 2) {
                return std::nullopt;
            }
            if (const std::uint64_t* value = (*point)[i].as_u64(); value != nullptr && *value <= INT32_MAX) {
                return static_cast<std::int64_t>(*value);
            }
            if (const std::int64_t* value = (*point)[i].as_i64()) {
                return *value;
            }
            return std::nullopt;
        };
        const auto x = coordinate(0);
        const auto y = coordinate(1);
        if (!x || !y) {
            return fail("`probe` must hold [x, y] points");
        }
        points.emplace_back(*x, *y);
    }
    return points;
}

// The request's fields in the order they are checked.
Checked<void> read_request(const JsonObject& request, DrawRequest& out) {
    auto width = TRY(u32_member(request, "width"));
    auto height = TRY(u32_member(request, "height"));
    auto base_width = TRY(u32_member(request, "base_width"));
    auto base_height = TRY(u32_member(request, "base_height"));
    out.target = {width, height, base_width, base_height};
    auto layout_kind = TRY(optional_layout_member(request, "layout"));
    auto previous = TRY(optional_layout_member(request, "previous"));
    out.layout = std::move(layout_kind);
    out.previous = std::move(previous);
    // `progress` is required only for a transition; a request with no `previous` may leave it out.
    if (out.previous) {
        auto read_progress = TRY(number_member(request, "progress"));
        out.progress = static_cast<float>(read_progress);
    }
    if (const JsonValue* background = request.find("background"); background != nullptr && !background->is_null()) {
        auto painted = TRY(read_background(*background));
        // The segment starts at the value-initialised time, the same time `draw_frame` passes to
        // `draw_background`, so the two must stay in step for this background to be the one at
        // that time.
        out.timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(tl::BackgroundSegments{
            std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{{}, {10'000}, painted})});
    }
    auto frames = TRY(read_frames(request));
    out.frames = std::move(frames);
    // A missing or null `pool` means none. Any other value goes through `string_member`, so a
    // number, for instance, is reported as an error and not ignored.
    if (const JsonValue* scope = request.find("pool"); scope != nullptr && !scope->is_null()) {
        auto name = TRY(string_member(request, "pool"));
        out.pool.emplace(quorel_shared_pool::SharedPoolConfig{.drop_delay_ms = 0, .name = name, .delayed_drop = false});
    }
    auto points = TRY(read_points(request));
    out.points = std::move(points);
    if (const JsonValue* path = request.find("ppm"); path != nullptr && !path->is_null()) {
        auto name = TRY(string_member(request, "ppm"));
        out.ppm = name;
    }
    return {};
}

// `draws [...]` and `placements [...]` of the layout or transition drawn on
// `canvas`.
Checked<std::string> draw_layers(const DrawRequest& request, pipeline::Canvas& canvas) {
    std::string answer = "draws [";
    layout::Placements placements;
    if (request.layout) {
        const auto& target = request.target;
        auto plan = request.previous ? renderer::LayoutRenderer::plan_transition(
                                           target, *request.previous, *request.layout, request.frames, request.progress)
                                     : renderer::LayoutRenderer::plan(target, *request.layout, request.frames);
        // Planning comes first and gets the same arguments as the rendering below, so the `draws`
        // line describes the drawing that follows. If the plan fails, no layer has been rendered
        // yet.
        if (!plan) {
            return fail(plan.error());
        }
        for (std::size_t i = 0; i < plan->draws.size(); ++i) {
            answer += i > 0 ? "," : "";
            write_draw(answer, plan->draws[i]);
        }
        // This call does the painting and returns the placements. It must pick between transition
        // and plain layout just as the planning did, or the two answer lines would describe
        // different drawings.
        auto drawn = request.previous
                         ? renderer::LayoutRenderer::render_transition(
                               target, canvas, *request.previous, *request.layout, request.frames, request.progress)
                         : renderer::LayoutRenderer::render(target, canvas, *request.layout, request.frames);
        if (!drawn) {
            return fail(drawn.error());
        }
        placements = std::move(*drawn);
    }
    // Reached without a layout too, in which case both lists are empty and only the background is
    // on the canvas.
    answer += "]\nplacements [";
    for (std::size_t i = 0; i < placements.size(); ++i) {
        answer += i > 0 ? "," : "";
        write_placement(answer, placements[i]);
    }
    answer += ']';
    return answer;
}

// `frame {...}` and `pixels [...]` of the read-back frame.
std::string frame_lines(const pipeline::SurfaceFrame& frame,
                        const std::vector<std::pair<std::int64_t, std::int64_t>>& points) {
    const bool pooled = frame.buffer().storage() == quorel_render::FrameBufferStorage::Pooled;
    std::string answer = "frame {\"width\":" + std::to_string(frame.width()) +
                         ",\"height\":" + std::to_string(frame.height()) +
                         ",\"bytes_per_row\":" + std::to_string(frame.bytes_per_row()) + ",\"format\":\"" +
                         std::string(quorel_sample::video_sample_format_name(frame.format())) + "\",\"storage\":\"" +
                         (pooled ? "Pooled" : "Owned") + "\"}\npixels [";
    const auto bytes = frame.buffer().data();
    for (std::size_t i = 0; i < points.size(); ++i) {
        answer += i > 0 ? "," : "";
        const auto [x, y] = points[i];
        // Tested before the casts to `std::size_t`, where a negative coordinate would become a
        // huge offset. The `null` keeps the answers lined up with the requested points: with [0,0]
        // and [-1,0], the second entry is `null`.
        if (x < 0 || y < 0 || x >= frame.width() || y >= frame.height()) {
            answer += "null";
            continue;
        }
        // Four bytes a pixel and `bytes_per_row` bytes a row: with 64 bytes a row, the point [3,
        // 2] lies at 2 * 64 + 3 * 4 = 140. The bytes are reported in memory order, unlike in
        // `write_ppm`.
        const std::byte* pixel =
            bytes.data() + static_cast<std::size_t>(y) * frame.bytes_per_row() + static_cast<std::size_t>(x) * 4;
        answer += '[' + std::to_string(static_cast<int>(pixel[0])) + ',' + std::to_string(static_cast<int>(pixel[1])) +
                  ',' + std::to_string(static_cast<int>(pixel[2])) + ',' + std::to_string(static_cast<int>(pixel[3])) +
                  ']';
    }
    answer += ']';
    return answer;
}

}  // namespace

// Runs the whole request: read it, make the surface, paint the background, draw the layers over
// it, read the frame back and format the answer. All input is read before the surface exists, so a
// malformed request draws nothing.
Checked<std::string> draw_frame(const JsonObject& request) {
    DrawRequest read;
    TRY(read_request(request, read));
    // The surface takes signed sizes while the request holds unsigned ones. Clamping stops a width
    // such as 3000000000 from turning negative in the cast; it becomes 2147483647.
    auto surface = pipeline::create_surface_manager(
        static_cast<std::int32_t>(std::min<std::uint32_t>(read.target.width, INT32_MAX)),
        static_cast<std::int32_t>(std::min<std::uint32_t>(read.target.height, INT32_MAX)));
    if (!surface) {
        return fail(surface.error());
    }
    // The canvas is a reference obtained from the surface manager, so `surface` has to stay alive
    // while it is used.
    pipeline::Canvas& canvas = (*surface)->canvas();
    pipeline::draw_background(canvas, {}, read.timeline);
    auto answer = TRY(draw_layers(read, canvas));
    auto frame_read = (*surface)->read_frame(read.pool);
    if (!frame_read) {
        return fail(frame_read.error());
    }
    // `frame` refers to the object held through `frame_read`, which must therefore outlive the
    // formatting and the PPM write.
    const auto& frame = static_cast<const pipeline::SurfaceFrame&>(**frame_read);
    answer += '\n' + frame_lines(frame, read.points);
    if (read.ppm) {
        // A failed file write fails the whole request, and the answer already built is dropped.
        if (auto written = write_ppm(*read.ppm, frame); !written) {
            return fail(written.error());
        }
    }
    return answer;
}

}  // namespace quorel_render_probe::draw
