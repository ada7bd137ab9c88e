/*
 * Holds the GLSL text of the canvas as string pieces and joins them into whole programs the first
 * time they are asked for. The vertex source is complete in itself, while each fragment body gets
 * the shared header in front. The layer and zoom bodies also need the image piece, whose uniforms
 * and functions they use. A shadow runs through several programs: layer or zoom writes the alpha
 * alone, blur spreads it along one direction a pass, and shadow colours the result. Colours are
 * premultiplied, so a single factor scales colour and alpha together.
 */
#include "video/pipeline/gpu/shaders.hpp"

namespace quorel_render::video::pipeline::gpu {

namespace {

// Needs no vertex buffer: gl_VertexID 0 to 3 gives the corners (0,0), (1,0), (0,1), (1,1), the
// order of a triangle strip. With u_target 200 x 100 and u_quad 50, 25, 150, 75, vertex 0 lands at
// (-0.5, -0.5) and vertex 3 at (0.5, 0.5). Y is not flipped, so gl_FragCoord.y grows in the same
// direction as the quad's coordinates.
constexpr const char* kVertex = R"(#version 300 es
uniform vec4 u_quad;    // left, top, right, bottom in target pixels
uniform vec2 u_target;  // the target's size in pixels
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
    gl_Position = vec4(mix(u_quad.xy, u_quad.zw, corner) / u_target * 2.0 - 1.0, 0.0, 1.0);
}
)";

// The #version line must be the first of the source, so the literal opens with it and no piece may
// go before. GLSL ES gives fragment shaders no default float precision; without these lines the
// bodies would not compile.
constexpr const char* kHeader = R"(#version 300 es
precision highp float;
precision highp int;
out vec4 color;
)";

// Projects the pixel centre onto the line from u_start to u_end: from (0,0) to (100,0), a centre
// at x = 25.5 gives t = 0.255. When both points coincide, the 1e-20 floor avoids 0 / 0, t becomes
// 0 and the whole quad takes u_from.
constexpr const char* kGradient = R"(
uniform vec2 u_start;
uniform vec2 u_end;
uniform vec4 u_from;  // premultiplied
uniform vec4 u_to;
void main() {
    vec2 d = u_end - u_start;
    float t = dot(gl_FragCoord.xy - u_start, d) / max(dot(d, d), 1e-20);
    color = mix(u_from, u_to, clamp(t, 0.0, 1.0));
}
)";

// The layer's frame as its paint maps it: output point `coord` reads texel
// coord * u_map.xy + u_map.zw (texel centres at half texels), filtered
// between mipmap levels, transparent outside the frame: the outer half
// texel fades as a decal edge does.
constexpr const char* kImage = R"(
uniform sampler2D u_image;
uniform vec2 u_image_size;
uniform vec4 u_map;
uniform float u_lod;
uniform bool u_bgra;
uniform float u_opacity;
// Output point of a fragment: u_origin + gl_FragCoord.xy * u_step; a step
// above 1 draws the alpha alone at a reduced size, for the shadow.
uniform vec2 u_origin;
uniform float u_step;
uniform bool u_alpha_only;
vec2 texel_of(vec2 coord) {
    return coord * u_map.xy + u_map.zw;
}
// `c` sampled at texel `t`.
vec4 frame_color(vec2 t, vec4 c) {
    vec2 inside = clamp(min(t, u_image_size - t) + 0.5, 0.0, 1.0);
    c *= inside.x * inside.y;
    return u_bgra ? c.bgra : c;
}
)";

// With a radius of 10, the pixel centred 2.5 and 3.5 from a corner's edges has d = (7.5, 6.5), a
// length of about 9.92 and so a coverage of about 0.58. The alpha-only branch averages the centres
// of the four quarters of its larger pixel: a step of 4 samples one output pixel to each side of
// the centre.
constexpr const char* kLayer = R"(
uniform vec4 u_rect;     // the layer's pixels: left, top, right, bottom
uniform float u_radius;  // at most half the shorter side
// One pixel of soft edge across each corner's arc, from the distance of the
// pixel's centre to the corner's circle.
float shape_at(vec2 coord) {
    vec2 size = u_rect.zw - u_rect.xy;
    vec2 c = coord - u_rect.xy;
    if (c.x < 0.0 || c.y < 0.0 || c.x > size.x || c.y > size.y) {
        return 0.0;
    }
    vec2 d = vec2(u_radius) - min(c, size - c);
    if (u_radius <= 0.0 || (d.x <= 0.0 && d.y <= 0.0)) {
        return 1.0;
    }
    return clamp(u_radius - length(max(d, 0.0)) + 0.5, 0.0, 1.0);
}
// The mipmap level follows the screen's derivatives, as drawing a mipmapped
// texture does (a reduced shadow pass reads a coarser one).
vec4 layer_at(vec2 coord) {
    vec2 t = texel_of(coord);
    return frame_color(t, texture(u_image, t / u_image_size)) * (shape_at(coord) * u_opacity);
}
void main() {
    vec2 coord = u_origin + gl_FragCoord.xy * u_step;
    if (u_alpha_only) {
        float q = u_step * 0.25;
        float a = layer_at(coord + vec2(-q, -q)).a + layer_at(coord + vec2(q, -q)).a +
                  layer_at(coord + vec2(-q, q)).a + layer_at(coord + vec2(q, q)).a;
        color = vec4(a * 0.25);
    } else {
        color = layer_at(coord);
    }
}
)";

// 32 samples on the way from the pixel towards the centre, each transparent
// outside the rectangle and its rounded corners.
constexpr const char* kZoom = R"(
uniform vec4 u_zoom_rect;  // left, top, right, bottom
uniform vec2 u_center;
uniform float u_factor;
uniform float u_radius;
bool in_shape(vec2 uv) {
    if (uv.x < u_zoom_rect.x || uv.x > u_zoom_rect.z || uv.y < u_zoom_rect.y || uv.y > u_zoom_rect.w) {
        return false;
    }
    vec2 d = vec2(u_radius) - min(uv - u_zoom_rect.xy, u_zoom_rect.zw - uv);
    return !(u_radius > 0.0 && d.x > 0.0 && d.y > 0.0 && length(d) > u_radius);
}
vec4 zoom_at(vec2 coord) {
    vec4 sum = vec4(0.0);
    for (int i = 0; i < 32; ++i) {
        float power = 1.0 - u_factor * float(i) / 32.0;
        vec2 uv = (coord - u_center) * power + u_center;
        if (in_shape(uv)) {
            // Derivatives are undefined here: the level is the layer's.
            vec2 t = texel_of(uv);
            sum += frame_color(t, textureLod(u_image, t / u_image_size, u_lod));
        }
    }
    return sum * (u_opacity / 32.0);
}
void main() {
    vec4 c = zoom_at(u_origin + gl_FragCoord.xy * u_step);
    color = u_alpha_only ? vec4(c.a) : c;
}
)";

// The centre weight counts once and each further one on both sides, so u_taps = 3 reads five
// texels. u_taps must not exceed 64, the length of u_weights. The bounds are u_size and not the
// texture's own size, so texels outside the used part add nothing.
constexpr const char* kBlur = R"(
uniform sampler2D u_source;  // one channel
uniform ivec2 u_size;        // texels beyond it count as zero
uniform ivec2 u_direction;
uniform int u_taps;          // weights of the centre and each side
uniform float u_weights[64];
float fetch(ivec2 p) {
    if (p.x < 0 || p.y < 0 || p.x >= u_size.x || p.y >= u_size.y) {
        return 0.0;
    }
    return texelFetch(u_source, p, 0).r;
}
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    float sum = u_weights[0] * fetch(p);
    for (int k = 1; k < u_taps; ++k) {
        sum += u_weights[k] * (fetch(p + k * u_direction) + fetch(p - k * u_direction));
    }
    color = vec4(sum);
}
)";

// With a scale of 4 and an origin at 100, a fragment at 110 reads texel position 2.5. The clamp
// stays half a texel inside u_valid, so linear filtering cannot mix in texels that were not
// blurred.
constexpr const char* kShadow = R"(
uniform sampler2D u_shadow;
uniform vec2 u_shadow_origin;  // target pixel of the blurred texture's corner
uniform float u_scale;         // target pixels a texel
uniform vec2 u_valid;          // texels that were blurred
uniform vec2 u_texture_size;
uniform vec4 u_color;          // premultiplied
void main() {
    vec2 t = clamp((gl_FragCoord.xy - u_shadow_origin) / u_scale, vec2(0.5), u_valid - 0.5);
    color = u_color * texture(u_shadow, t / u_texture_size).r;
}
)";

// Fetches the texel at the fragment's own position without filtering, so source and target must
// line up pixel for pixel.
constexpr const char* kSwizzle = R"(
uniform sampler2D u_source;
void main() {
    color = texelFetch(u_source, ivec2(gl_FragCoord.xy), 0).bgra;
}
)";

// Joins the parts in the order given. GLSL wants a function declared before its use, so kImage has
// to come before the body that calls texel_of and frame_color.
std::string fragment(std::initializer_list<const char*> parts) {
    std::string text = kHeader;
    for (const char* part : parts) {
        text += part;
    }
    return text;
}

}  // namespace

// The static is built on the first call, once even when threads race for it, and the reference
// stays valid until the program's static objects are destroyed.
const ShaderSources& shader_sources() {
    static const ShaderSources sources{
        .vertex = kVertex,
        .gradient = fragment({kGradient}),
        .layer = fragment({kImage, kLayer}),
        .zoom = fragment({kImage, kZoom}),
        .blur = fragment({kBlur}),
        .shadow = fragment({kShadow}),
        .swizzle = fragment({kSwizzle}),
    };
    return sources;
}

}  // namespace quorel_render::video::pipeline::gpu
