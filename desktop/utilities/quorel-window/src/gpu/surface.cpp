/*
 * Creates a window surface and keeps the state that rendering reads: the size, scale factor,
 * theme, views and pixel image. Changes made here only store state; no pixels are drawn until a
 * render. The surface also tells the shared context, under its own id, which channels it shows,
 * and withdraws them when it is destroyed.
 */
#include <utility>

#include "quorel_window/gpu.hpp"

namespace quorel_window::gpu {

namespace {

// Bound to every slot without a channel texture; never written, so it reads
// as all-zero texels.
FrameTextures dummy_pair() {
    const auto texture = [](std::string label) {
        return Texture{std::move(label), TextureFormat::Rgba8Unorm, 4, 4, std::vector<std::uint8_t>(4 * 4 * 4)};
    };
    return FrameTextures{texture("dummy_primary_texture"), texture("dummy_secondary_texture"), 4, 4,
                         quorel_sample::VideoSampleFormat::RGBA};
}

// The cast comes first so that the byte count is computed in std::size_t and not in 32 bits.
SurfaceImage blank_image(PhysicalSize size) {
    return SurfaceImage{size.width, size.height,
                        std::vector<std::uint8_t>(static_cast<std::size_t>(size.width) * size.height * 4)};
}

}  // namespace

WindowSurface::WindowSurface(std::uint64_t id, std::shared_ptr<GpuContext> context,
                             std::shared_ptr<SurfaceWindow> window)
    : id_(id), context_(std::move(context)), window_(std::move(window)), dummy_textures_(dummy_pair()) {}

// An empty list under this id replaces the channels registered by update_views().
WindowSurface::~WindowSurface() { context_->set_surface_channels(id_, {}); }

std::unique_ptr<WindowSurface> create_surface(std::shared_ptr<GpuContext> context,
                                              std::shared_ptr<SurfaceWindow> window) {
    // The id and size are read before both pointers are moved into the surface; after that the
    // window is reached only through window_.
    const std::uint64_t id = context->next_surface_id++;
    const PhysicalSize size = window->client_size();
    std::unique_ptr<WindowSurface> surface(new WindowSurface(id, std::move(context), std::move(window)));
    surface->config_ = SurfaceConfig{size.width, size.height};
    surface->image_ = blank_image(size);
    surface->is_dark_mode_ = surface->window_->theme() == Theme::Dark;
    surface->scale_factor_ = surface->window_->scale_factor();
    return surface;
}

void WindowSurface::update_views(std::vector<quorel_store::FramebufferView> views) {
    views_.clear();
    // In list order, duplicates included.
    std::vector<std::string> names;
    names.reserve(views.size());
    for (auto& view : views) {
        names.push_back(view.channel);
        std::string channel = view.channel;
        // For a repeated channel the last view wins: a, b, a leaves two entries in views_ but
        // three names. The key is a separate copy because the view, with its own channel string,
        // is moved in the same call.
        views_.insert_or_assign(std::move(channel), std::move(view));
    }
    const std::vector<std::string_view> channels(names.begin(), names.end());
    context_->set_surface_channels(id_, channels);
}

void WindowSurface::configure(PhysicalSize size, double scale_factor) {
    config_ = SurfaceConfig{size.width, size.height};
    scale_factor_ = scale_factor;
    // Kept in step with config_, since render() clamps to the configured size but writes into this
    // image.
    image_ = blank_image(size);
}

void WindowSurface::set_dark_mode(bool dark) { is_dark_mode_ = dark; }

}  // namespace quorel_window::gpu
