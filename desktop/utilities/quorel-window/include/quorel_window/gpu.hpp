#pragma once

// The compositor that draws the native video views of a window under its
// transparent page. There is no GPU: surfaces and textures are images in
// memory, and the render pass runs its fragment stage on the CPU with the
// arithmetic a GPU would use (32-bit floats, bilinear sampling with repeat
// addressing, unsigned-normalised 8-bit targets).
//
// A channel names one stream of frames. Pages place views of channels;
// producers push each channel's frames once into the context, and every
// surface that shows the channel draws from the same textures. Everything
// here runs on the window event-loop thread; nothing is locked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_sample/video.hpp"
#include "quorel_store/framebuffer_view.hpp"

namespace quorel_window::gpu {

struct GpuError {
    std::string message;
};

// Texel layouts, all unsigned-normalised 8-bit channels.
enum class TextureFormat : std::uint8_t { Bgra8Unorm, Rgba8Unorm, R8Unorm, Rg8Unorm };

std::uint32_t bytes_per_texel(TextureFormat format);

// A two-dimensional texture with one mip level: its texels in tightly packed
// rows, top row first.
struct Texture {
    std::string label;
    TextureFormat format = TextureFormat::Rgba8Unorm;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> texels;
};

// One channel's latest frame. BGRA and RGBA frames use the primary texture
// only (the secondary is a 4 x 4 placeholder); NV12 keeps its luma in the
// primary texture and its interleaved chroma, at half size, in the secondary.
struct FrameTextures {
    Texture primary;
    Texture secondary;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    quorel_sample::VideoSampleFormat format = quorel_sample::VideoSampleFormat::RGBA;
};

// Shared by every window's surface through reference counting. The
// registries change only through the functions of this module.
struct GpuContext {
    // Which surfaces show each channel; a channel is present only while at
    // least one surface lists it.
    std::map<std::string, std::set<std::uint64_t>, std::less<>> channel_users;
    // The id of the next surface; ids are never reused within a run.
    std::uint64_t next_surface_id = 0;
    // The latest frame of each used channel that has had a push.
    std::map<std::string, FrameTextures, std::less<>> textures;

    // Creating the context cannot fail: it needs no device.
    static std::shared_ptr<GpuContext> create();

    // Makes the set of channels shown by `surface_id` equal to `channels`
    // (duplicates allowed) and releases the textures of every channel that no
    // surface shows any more.
    void set_surface_channels(std::uint64_t surface_id, std::span<const std::string_view> channels);
};

// Uploads a frame into the channel's textures, creating them when the
// channel has none of the frame's format and size. A channel that no surface
// shows is skipped (success, nothing uploaded). A frame whose size is zero or
// whose planes are missing or too short for their rows fails with "unable to
// push data to texture" and leaves the channel's textures as they were.
// Nothing is drawn: the caller redraws the surfaces after a batch of pushes.
std::expected<void, GpuError> push_texture(GpuContext& context, std::string channel,
                                           const quorel_sample::VideoSample& sample);

enum class Theme : std::uint8_t { Light, Dark };

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A drawn surface: BGRA pixels, 4 bytes each, rows of `width` pixels top row
// first, no padding.
struct SurfaceImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// What a surface needs of the native window it lies under. The window is
// shared with the toolkit side, so it may be held from several threads.
class SurfaceWindow {
public:
    virtual ~SurfaceWindow() = default;

    // The client area in physical pixels.
    virtual PhysicalSize client_size() const = 0;
    virtual Theme theme() const = 0;
    // Physical pixels per logical (CSS) pixel.
    virtual double scale_factor() const = 0;
    // Hands over a finished image. It stays valid and unchanged until the
    // surface draws or is reconfigured again, so the window may paint it
    // later from its own drawing code instead of copying it.
    virtual void present(const SurfaceImage& image) = 0;
};

// The client size the surface draws at.
struct SurfaceConfig {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One vertex record of the render pass: 28 bytes, as the vertex buffer holds
// them. `position` is in clip space (x, y, 0, 1).
struct Vertex {
    std::array<float, 4> position{};
    std::uint32_t channel = 0;
    std::uint32_t is_nv12 = 0;
    std::uint32_t is_dark_mode = 0;
};
static_assert(sizeof(Vertex) == 28);

// Where slot k's frame lies in the surface, in physical pixels.
struct FrameMetadata {
    std::array<float, 2> position{};
    std::array<float, 2> size{};
};
static_assert(sizeof(FrameMetadata) == 16);

inline constexpr std::size_t kMaxViews = 8;
inline constexpr std::size_t kMetadataRecords = 10;
inline constexpr std::size_t kVerticesPerView = 6;

// One window's compositor surface. Dropping it removes its channels from the
// context, which frees the textures of channels no other surface shows.
class WindowSurface {
public:
    WindowSurface(const WindowSurface&) = delete;
    WindowSurface& operator=(const WindowSurface&) = delete;
    ~WindowSurface();

    std::uint64_t id() const { return id_; }

    // Replaces the views with `views` (a later view of a channel replaces an
    // earlier one) and registers the surface's channels. Does not draw.
    void update_views(std::vector<quorel_store::FramebufferView> views);

    // A new client size in physical pixels and scale factor; the image is
    // reallocated and blank until the next draw.
    void configure(PhysicalSize size, double scale_factor);
    void set_dark_mode(bool dark);

    // Clears the image to the theme's colour, draws every view (at most 8,
    // sorted by channel name byte by byte) and presents the image to the
    // window. More than 8 views fail with "Unable to calculate vertices and
    // metadata, too many views" and leave the previous image. A surface with
    // no pixels draws nothing and succeeds.
    std::expected<void, GpuError> render();

    const SurfaceConfig& config() const { return config_; }
    double scale_factor() const { return scale_factor_; }
    bool is_dark_mode() const { return is_dark_mode_; }
    const std::map<std::string, quorel_store::FramebufferView, std::less<>>& views() const { return views_; }
    const FrameTextures& dummy_textures() const { return dummy_textures_; }
    // The vertex buffer (6 records per view) and the 10 metadata records, as
    // the last draws left them.
    std::span<const Vertex> vertex_buffer() const { return vertex_buffer_; }
    std::span<const FrameMetadata> frames_metadata() const { return frames_metadata_; }
    // The records the last successful draw wrote, one per view in slot order.
    std::span<const FrameMetadata> drawn_metadata() const {
        return std::span<const FrameMetadata>(frames_metadata_).first(drawn_views_);
    }
    const SurfaceImage& image() const { return image_; }

private:
    friend std::unique_ptr<WindowSurface> create_surface(std::shared_ptr<GpuContext> context,
                                                         std::shared_ptr<SurfaceWindow> window);
    WindowSurface(std::uint64_t id, std::shared_ptr<GpuContext> context, std::shared_ptr<SurfaceWindow> window);

    std::uint64_t id_;
    std::shared_ptr<GpuContext> context_;
    std::shared_ptr<SurfaceWindow> window_;
    SurfaceConfig config_;
    double scale_factor_ = 1.0;
    bool is_dark_mode_ = false;
    std::map<std::string, quorel_store::FramebufferView, std::less<>> views_;
    std::array<Vertex, kMaxViews * kVerticesPerView> vertex_buffer_{};
    std::array<FrameMetadata, kMetadataRecords> frames_metadata_{};
    std::size_t drawn_views_ = 0;
    FrameTextures dummy_textures_;
    SurfaceImage image_;
};

// Creates the surface of a window: the next surface id, the window's client
// size, theme and scale factor, no views. Cannot fail: the surface is an
// image in memory.
std::unique_ptr<WindowSurface> create_surface(std::shared_ptr<GpuContext> context,
                                              std::shared_ptr<SurfaceWindow> window);

}  // namespace quorel_window::gpu
