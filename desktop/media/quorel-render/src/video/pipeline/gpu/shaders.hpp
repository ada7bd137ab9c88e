#pragma once

// The GLSL ES 3.00 programs of the GPU canvas. Every program draws one
// rectangle of its target, given in the target's pixels (`u_quad`); target
// pixels run from the top row of the picture down, as the read-back's rows
// do.

#include <string>

namespace quorel_render::video::pipeline::gpu {

struct ShaderSources {
    std::string vertex;
    std::string gradient;  // the two-colour linear gradient of backgrounds
    std::string layer;     // a layer's picture in its rounded rectangle
    std::string zoom;      // the zoom blur of a moving layer
    std::string blur;      // one direction of a shadow's Gaussian blur
    std::string shadow;    // the blurred alpha drawn in the shadow's colour
    std::string swizzle;   // R, G, B, A to B, G, R, A for read-backs
};

const ShaderSources& shader_sources();

}  // namespace quorel_render::video::pipeline::gpu
