#pragma once

// The choice of the GPU to draw on: the first device in enumeration order
// that is not a software rasteriser and on which an OpenGL ES 3 context can
// be made. Software devices (Mesa's llvmpipe, softpipe, swrast) draw slower
// than the CPU canvas, so only tests admit them.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quorel_log/log.hpp"

namespace quorel_render::video::pipeline::gpu {

inline constexpr std::string_view kDeviceTarget = "quorel_render::video::pipeline::gpu";

// Whether a GL renderer string names one of Mesa's software rasterisers.
inline bool names_software_renderer(std::string_view renderer) {
    std::string lower(renderer);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.contains("llvmpipe") || lower.contains("softpipe") || lower.contains("swrast");
}

// `QUOREL_RENDER_ALLOW_SOFTWARE_GPU=1`: tests draw on llvmpipe.
bool software_allowed_by_environment();

// `Devices` lists devices: `count()`, `software(i)` (known before a context
// exists) and `open(i)`, which makes a current context or says why not; a
// context tells its `renderer()`.
template <typename Devices>
auto choose_device(Devices& devices, bool allow_software)
    -> std::expected<typename decltype(devices.open(std::size_t{}))::value_type, std::string> {
    for (std::size_t i = 0; i < devices.count(); ++i) {
        if (!allow_software && devices.software(i)) {
            quorel_log::debug(kDeviceTarget, "skipping software device {}", i);
            continue;
        }
        auto context = devices.open(i);
        if (!context) {
            quorel_log::debug(kDeviceTarget, "device {} has no OpenGL ES 3 context: {}", i, context.error());
            continue;
        }
        if (!allow_software && names_software_renderer(context->renderer())) {
            quorel_log::debug(kDeviceTarget, "skipping device {}: it renders with {}", i, context->renderer());
            continue;
        }
        return std::move(*context);
    }
    return std::unexpected("Failed to get hardware adapter and device");
}

}  // namespace quorel_render::video::pipeline::gpu
