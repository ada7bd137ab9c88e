/*
 * Places a single layer over the whole output, for a camera or a screen source. Both entry points
 * look up their layer among the context's frames and return one placement, or an error when the
 * kind is another one, names no layer or has no frame. The camera is cropped to the output's
 * aspect, while the screen goes through the fitting code, which shows the whole picture, stretched
 * or inset with rounded corners.
 */
#include <cmath>

#include "quorel_render/video/pipeline/layout.hpp"
#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video::pipeline::layout::fullscreen {

using namespace geometry;

LayerPlacement fit_layer(const LayerFrame& frame, std::uint32_t width, std::uint32_t height) {
    const float fw = to_f32(frame.width);
    const float fh = to_f32(frame.height);
    const float w = to_f32(width);
    const float h = to_f32(height);
    const float frame_aspect = fw / fh;
    // Stretching by up to 1 % looks better than a thin letterbox; a NaN
    // aspect (a 0 x 0 frame) stretches too.
    if (!(std::fabs(frame_aspect - w / h) > 0.01F)) {
        return place(frame, 0, 0, width, height, whole_frame(frame), 0);
    }
    // Inset and radius follow the long side, so they are the same in both orientations: at 1920 x
    // 1080 the inset is 24, the radius about 19 and the space left 1872 x 1032.
    const float s = to_f32(std::max(width, height));
    const float d = (0.05F * s) * 0.25F;
    const std::int32_t inset = to_i32(d);
    const std::uint32_t available_width = to_u32(w - 2.0F * d);
    const std::uint32_t available_height = to_u32(h - 2.0F * d);
    const std::uint32_t radius = to_u32(0.01F * s);
    // A frame wider than the space takes its full width, any other its full height. The remaining
    // side then comes out no larger than the space, so the unsigned subtraction that centres it
    // does not wrap.
    if (frame_aspect > to_f32(available_width) / to_f32(available_height)) {
        const std::uint32_t fitted_height = to_u32(to_f32(available_width) / frame_aspect);
        const auto y =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(inset) + ((available_height - fitted_height) >> 1U));
        return place(frame, inset, y, available_width, fitted_height, whole_frame(frame), radius);
    }
    // A 1440 x 1080 frame in a space of 1872 x 1032 becomes 1376 wide and starts at 24 + (1872 -
    // 1376) / 2 = 272.
    const std::uint32_t fitted_width = to_u32(frame_aspect * to_f32(available_height));
    const auto x =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(inset) + ((available_width - fitted_width) >> 1U));
    return place(frame, x, inset, fitted_width, available_height, whole_frame(frame), radius);
}

LayoutResult compute_camera(LayoutContext context) {
    const auto* camera = std::get_if<timeline::CameraFullscreen>(&context.kind.value);
    if (camera == nullptr || !camera->layer) {
        return std::unexpected("Invalid layout kind for camera fullscreen: " + timeline::debug_text(context.kind));
    }
    const LayerFrame* frame = find_frame(context.layers, *camera->layer);
    if (frame == nullptr) {
        return std::unexpected(std::string("Main source not found"));
    }
    // The camera always fills the output, cropped rather than letterboxed.
    const SourceRect source =
        cover_source_rect(frame->width, frame->height, to_f32(context.width) / to_f32(context.height));
    return Placements{place(*frame, 0, 0, context.width, context.height, source, 0)};
}

LayoutResult compute_screen(LayoutContext context) {
    const auto* screen = std::get_if<timeline::ScreenFullscreen>(&context.kind.value);
    if (screen == nullptr || !screen->layer) {
        return std::unexpected("Invalid layout kind for screen fullscreen: " + timeline::debug_text(context.kind));
    }
    const LayerFrame* frame = find_frame(context.layers, *screen->layer);
    if (frame == nullptr) {
        return std::unexpected(std::string("Main source not found"));
    }
    return Placements{fit_layer(*frame, context.width, context.height)};
}

}  // namespace quorel_render::video::pipeline::layout::fullscreen
