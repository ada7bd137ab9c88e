#pragma once

// The GPU surface: an OpenGL ES 3 framebuffer object of the output size on
// the chosen EGL device, drawn by the shaders of `shaders.hpp` and read back
// as B, G, R, A.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "quorel_render/video/pipeline/surface.hpp"
#include "video/pipeline/gpu/shaders.hpp"

namespace quorel_render::video::pipeline::gpu {

struct GpuSurfaceOptions {
    // Admits llvmpipe and the other software devices.
    bool allow_software = false;
    const ShaderSources* shaders = nullptr;  // none: `shader_sources()`
    // Reads back through the swizzling pass even where GL reads BGRA.
    bool swizzle_read = false;
};

std::expected<std::unique_ptr<SurfaceManager>, std::string> create_gpu_surface(std::int32_t width,
                                                                              std::int32_t height,
                                                                              const GpuSurfaceOptions& options);

}  // namespace quorel_render::video::pipeline::gpu
