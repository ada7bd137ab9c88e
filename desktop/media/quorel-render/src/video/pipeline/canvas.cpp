/*
 * Forwards the public canvas calls to one State object held through a unique pointer, which
 * `create` makes as a cpu::CpuCanvas. `create` checks the size and allocates the pixels before a
 * Canvas exists, so drawing and reading calls start from a cleared picture of valid size. Bad
 * sizes and failed pixel allocation come back as an error string, while a failed read panics.
 */
#include "quorel_render/video/pipeline/canvas.hpp"

#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "quorel_panic/panic.hpp"
#include "video/pipeline/cpu_canvas.hpp"

namespace quorel_render::video::pipeline {

Canvas::Canvas(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves the source's `state_` null, and the other methods dereference it unchecked: a
// moved-from canvas may only be destroyed or assigned to.
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;
Canvas::~Canvas() = default;

std::expected<Canvas, std::string> Canvas::create(std::int32_t width, std::int32_t height) {
    const auto failure = [&] {
        return std::unexpected("Unable to create raster surface with dimensions " + std::to_string(width) + "x" +
                               std::to_string(height));
    };
    // Rows are addressed with an int stride, as pixman does.
    if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() / 4 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > (std::uint64_t{1} << 29)) {
        // The sign tests come first, so the casts to 64 bits only see positive sizes. The width
        // limit keeps width * 4 within an int, and the area limit is inclusive: 32768x16384 is
        // exactly 2^29 pixels and passes, 32768x16385 fails.
        return failure();
    }
    auto state = std::make_unique<cpu::CpuCanvas>();
    state->width = width;
    state->height = height;
    try {
        state->pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    } catch (const std::bad_alloc&) {
        return failure();
    }
    return Canvas(std::move(state));
}

std::uint32_t Canvas::width() const { return state_->surface_width(); }
std::uint32_t Canvas::height() const { return state_->surface_height(); }

void Canvas::fill(Rgba color) { state_->fill(color); }

void Canvas::fill_linear_gradient(Point start, Point end, Rgba from, Rgba to) {
    state_->fill_linear_gradient(start, end, from, to);
}

void Canvas::draw_round_rect(const Rect& rect, float radius, const LayerPaint& paint) {
    state_->draw_round_rect(rect, radius, paint);
}

void Canvas::draw_round_rects(std::span<const RoundRectDraw> draws) { state_->draw_round_rects(draws); }

bool Canvas::take_yuv() { return state_->take_yuv(); }
bool Canvas::takes_yuv() const { return state_->takes_yuv(); }
void Canvas::set_preview(bool preview) { state_->preview = preview; }

std::span<const std::uint8_t> Canvas::pixels() const { return state_->rgba_pixels(); }

void Canvas::read_bgra(std::span<std::byte> out) const {
    if (!state_->read_bgra(out)) {
        quorel_panic::panic("The canvas's picture could not be read");
    }
}

}  // namespace quorel_render::video::pipeline
