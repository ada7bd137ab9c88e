/*
 * Keeps the latest frame of each named channel in ordinary memory for as long as some surface uses
 * that channel. Surfaces declare their channels through set_surface_channels, which also drops the
 * textures of a channel that has lost its last user. push_texture consults the same table first,
 * then measures a wanted frame against its format and size and copies it into the channel's
 * textures, reusing them while format and size stay the same. No function here locks the context,
 * so calls that share one must not overlap.
 */
#include <cstring>
#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_window/gpu.hpp"

namespace quorel_window::gpu {

namespace {

constexpr std::string_view kGpuTarget = "quorel_window::gpu";
constexpr std::string_view kPushError = "unable to push data to texture";

using quorel_sample::VideoSampleFormat;
using quorel_sample::VideoSamplePlane;

Texture blank_texture(std::string label, TextureFormat format, std::uint32_t width, std::uint32_t height) {
    // Widened before multiplying, since 32 bits could wrap; a 1920 by 1080 BGRA texture takes
    // 8,294,400 bytes. The vector starts zeroed.
    const std::size_t size = static_cast<std::size_t>(width) * height * bytes_per_texel(format);
    return Texture{std::move(label), format, width, height, std::vector<std::uint8_t>(size)};
}

// The texture shapes a frame needs; the secondary texture of BGRA and RGBA
// frames is a placeholder that is never written.
FrameTextures textures_for(std::string_view channel, VideoSampleFormat format, std::uint32_t width,
                           std::uint32_t height) {
    const std::string primary_label = std::string(channel) + "_primary";
    const std::string secondary_label = std::string(channel) + "_secondary";
    FrameTextures textures;
    textures.width = width;
    textures.height = height;
    textures.format = format;
    switch (format) {
        case VideoSampleFormat::BGRA:
        case VideoSampleFormat::RGBA:
            textures.primary = blank_texture(
                primary_label, format == VideoSampleFormat::BGRA ? TextureFormat::Bgra8Unorm : TextureFormat::Rgba8Unorm,
                width, height);
            textures.secondary = blank_texture(secondary_label, TextureFormat::R8Unorm, 4, 4);
            break;
        case VideoSampleFormat::NV12:
            textures.primary = blank_texture(primary_label, TextureFormat::R8Unorm, width, height);
            // One two-byte texel serves a block of 2 by 2 pixels, and odd sizes round down: 1921
            // by 1081 gives 960 by 540.
            textures.secondary = blank_texture(secondary_label, TextureFormat::Rg8Unorm, width / 2, height / 2);
            break;
    }
    return textures;
}

// The extent a plane fills: its texture's rows of texels. Frames come from
// other processes through shared memory, so every plane is checked against
// the rows it must hold before anything is read.
bool plane_fits(const VideoSamplePlane& plane, TextureFormat format, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(width) * bytes_per_texel(format);
    if (plane.bytes_per_row < row_bytes) {
        return false;
    }
    // The last row needs no padding after it: a 4 by 3 RGBA plane with 20 bytes per row needs 20 *
    // 2 + 16 = 56 bytes, not 60. The height must be at least 1, or the subtraction wraps;
    // frame_fits sees to that first.
    const std::uint64_t needed = static_cast<std::uint64_t>(plane.bytes_per_row) * (height - 1) + row_bytes;
    return plane.data.size() >= needed;
}

bool frame_fits(VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                const std::vector<VideoSamplePlane>& planes) {
    switch (format) {
        case VideoSampleFormat::BGRA:
        case VideoSampleFormat::RGBA:
            // Rgba8Unorm stands for BGRA too, as both take 4 bytes per texel.
            return width > 0 && height > 0 && !planes.empty() &&
                   plane_fits(planes[0], TextureFormat::Rgba8Unorm, width, height);
        case VideoSampleFormat::NV12:
            // The chroma plane is half the size, rounded down, and must not be
            // empty either.
            return width > 1 && height > 1 && planes.size() >= 2 &&
                   plane_fits(planes[0], TextureFormat::R8Unorm, width, height) &&
                   plane_fits(planes[1], TextureFormat::Rg8Unorm, width / 2, height / 2);
    }
    return false;
}

// Relies on plane_fits having passed for this texture's format and size; it checks no bounds
// itself.
void copy_rows(const VideoSamplePlane& plane, Texture& texture) {
    const std::size_t row_bytes = static_cast<std::size_t>(texture.width) * bytes_per_texel(texture.format);
    std::uint8_t* out = texture.texels.data();
    const std::uint8_t* in = plane.data.data();
    // Rows without padding are contiguous on both sides, so one copy moves them all. Otherwise
    // each row is copied alone and its padding skipped.
    if (plane.bytes_per_row == row_bytes) {
        std::memcpy(out, in, row_bytes * texture.height);
        return;
    }
    for (std::uint32_t row = 0; row < texture.height; ++row) {
        std::memcpy(out + row * row_bytes, in + static_cast<std::size_t>(row) * plane.bytes_per_row, row_bytes);
    }
}

}  // namespace

std::uint32_t bytes_per_texel(TextureFormat format) {
    switch (format) {
        case TextureFormat::Bgra8Unorm:
        case TextureFormat::Rgba8Unorm:
            return 4;
        case TextureFormat::R8Unorm:
            return 1;
        case TextureFormat::Rg8Unorm:
            return 2;
    }
    return 4;
}

std::shared_ptr<GpuContext> GpuContext::create() { return std::make_shared<GpuContext>(); }

// Replaces the surface's whole set of channels; an empty list withdraws it from all. Unused
// channels are removed last, so one named both before and after keeps its frame. If surface 7 goes
// from a and b to b and c, a is dropped unless another surface uses it, b is untouched, and c has
// no textures until a push.
void GpuContext::set_surface_channels(std::uint64_t surface_id, std::span<const std::string_view> channels) {
    for (auto& [name, users] : channel_users) {
        users.erase(surface_id);
    }
    for (const std::string_view channel : channels) {
        auto entry = channel_users.find(channel);
        if (entry == channel_users.end()) {
            entry = channel_users.emplace(std::string(channel), std::set<std::uint64_t>{}).first;
        }
        entry->second.insert(surface_id);
    }
    for (auto entry = channel_users.begin(); entry != channel_users.end();) {
        if (entry->second.empty()) {
            // A channel can have users but no textures when no frame has been stored yet.
            if (const auto texture = textures.find(entry->first); texture != textures.end()) {
                textures.erase(texture);
            }
            entry = channel_users.erase(entry);
        } else {
            ++entry;
        }
    }
}

// A push to a channel nobody uses counts as success; only a frame that fails frame_fits is an
// error.
std::expected<void, GpuError> push_texture(GpuContext& context, std::string channel,
                                           const quorel_sample::VideoSample& sample) {
    if (!context.channel_users.contains(channel)) {
        quorel_log::debug(kGpuTarget, "Skipping push for texture {}, as it's not being used by any surface", channel);
        return {};
    }
    const auto data = sample.data();
    const auto view = data->view();
    const VideoSampleFormat format = view->format();
    const std::uint32_t width = sample.width();
    const std::uint32_t height = sample.height();
    const std::vector<VideoSamplePlane> planes = view->planes();
    // Checked before the textures are touched: a frame that cannot be read
    // keeps the channel's last good frame on screen.
    if (!frame_fits(format, width, height, planes)) {
        return std::unexpected(GpuError{std::string(kPushError)});
    }

    auto entry = context.textures.find(channel);
    // Any difference replaces both textures, so their sizes match what frame_fits checked before
    // copy_rows writes to them.
    if (entry == context.textures.end() || entry->second.format != format || entry->second.width != width ||
        entry->second.height != height) {
        FrameTextures textures = textures_for(channel, format, width, height);
        if (entry == context.textures.end()) {
            entry = context.textures.emplace(std::move(channel), std::move(textures)).first;
        } else {
            entry->second = std::move(textures);
        }
    }
    FrameTextures& textures = entry->second;
    copy_rows(planes[0], textures.primary);
    // Only NV12 frames are certain to have a second plane; frame_fits asks just one of the others.
    if (format == VideoSampleFormat::NV12) {
        copy_rows(planes[1], textures.secondary);
    }
    return {};
}

}  // namespace quorel_window::gpu
