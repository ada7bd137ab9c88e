// The GPU canvas draws what the CPU canvas draws, with the same geometry:
// layers on their whole-pixel rectangles with the same soft corners, frames
// mapped by the same matrix, shadows offset by whole pixels. Shadows are
// blurred at a reduced size (a quarter for the layouts' sigma of 20), which
// the blur's smoothness hides.

#include "video/pipeline/gpu/gpu_surface.hpp"

#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "video/pipeline/canvas_state.hpp"
#include "video/pipeline/gpu/device.hpp"
#include "video/pipeline/gpu/egl.hpp"
#include "video/pipeline/zoom_blur_kernel.hpp"

namespace quorel_render::video::pipeline::gpu {

namespace {

constexpr GLenum kBgraFormat = 0x80E1;  // GL_BGRA_EXT of EXT_read_format_bgra
// Counts the centre and one side of the kernel. It is also the length of the array uploaded for
// `u_weights`, so it has to agree with the shader's declaration.
constexpr int kMaxBlurTaps = 64;        // the blur shader's weights

// Half-open: `right` and `bottom` lie just outside. The 64-bit edges leave room to grow and move
// rectangles whose coordinates to_pixel has limited to a thousand million.
struct IntRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;

    bool empty() const { return right <= left || bottom <= top; }
    IntRect grown(std::int64_t by) const { return {left - by, top - by, right + by, bottom + by}; }
    IntRect moved(std::int64_t dx, std::int64_t dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
    // Rectangles that do not overlap give an inverted result, which empty() reports: 0 to 10 met
    // with 20 to 30 runs from 20 to 10. Callers test for that before they draw.
    IntRect meet(const IntRect& other) const {
        return {std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
                std::min(bottom, other.bottom)};
    }
};

// As the CPU canvas rounds a layer's edges.
std::int64_t to_pixel(float value) {
    // std::clamp passes NaN through, and converting NaN to an integer is undefined, so it is
    // answered first.
    if (std::isnan(value)) {
        return 0;
    }
    // Halves round away from zero, 2.5 to 3 and -2.5 to -3. The clamp comes before the cast
    // because a float outside the range of the integer type has no defined conversion.
    return static_cast<std::int64_t>(std::clamp(std::round(value), -1.0e9F, 1.0e9F));
}

// 0 to 1, from channels of 0 to 255 and an alpha of 0 to 1.
std::array<float, 4> premultiplied(float red, float green, float blue, float alpha) {
    // Red at half opacity, (255, 0, 0, 0.5), becomes (0.5, 0, 0, 0.5). The blend function in
    // set_blending expects colours in this form.
    return {red / 255.0F * alpha, green / 255.0F * alpha, blue / 255.0F * alpha, alpha};
}

// Owns one GL program name, 0 meaning none. Destroying a non-empty object calls GL, so the context
// that made the program must be current then; otherwise forget() has to come first.
class Program {
public:
    Program() = default;
    Program(Program&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    Program& operator=(Program&& other) noexcept {
        // The swap hands the old program to `other`, whose destructor deletes it. Assigning a
        // temporary therefore frees the old program at the end of that statement.
        std::swap(id_, other.id_);
        return *this;
    }
    ~Program() {
        if (id_ != 0) {
            glDeleteProgram(id_);
        }
    }

    // `error` starts the message of a failed compile or link.
    static std::expected<Program, std::string> build(const std::string& vertex, const std::string& fragment,
                                                     std::string_view error) {
        const auto compile = [&](GLenum kind, const std::string& source) -> std::expected<GLuint, std::string> {
            const GLuint shader = glCreateShader(kind);
            const char* text = source.c_str();
            glShaderSource(shader, 1, &text, nullptr);
            glCompileShader(shader);
            GLint done = GL_FALSE;
            glGetShaderiv(shader, GL_COMPILE_STATUS, &done);
            if (done != GL_TRUE) {
                // The log has to be read before the shader is deleted, as it goes with it.
                std::string log = info_log(shader, glGetShaderiv, glGetShaderInfoLog);
                glDeleteShader(shader);
                return std::unexpected(std::string(error) + log);
            }
            return shader;
        };
        // A vertex shader that fails has already been deleted by `compile`, so nothing is left to
        // clean up on this path. If the fragment shader fails, the vertex shader still exists and
        // is deleted by hand below.
        auto vertex_shader = TRY(compile(GL_VERTEX_SHADER, vertex));
        auto fragment_shader = compile(GL_FRAGMENT_SHADER, fragment);
        if (!fragment_shader) {
            glDeleteShader(vertex_shader);
            return std::unexpected(std::move(fragment_shader.error()));
        }
        // Holding the name in a Program from the start means that the failed-link return deletes
        // it, after its log has been copied into the message.
        Program program;
        program.id_ = glCreateProgram();
        glAttachShader(program.id_, vertex_shader);
        glAttachShader(program.id_, *fragment_shader);
        glLinkProgram(program.id_);
        // An attached shader is only marked here; GL frees it together with the program, so no
        // shader names need to be kept.
        glDeleteShader(vertex_shader);
        glDeleteShader(*fragment_shader);
        GLint linked = GL_FALSE;
        glGetProgramiv(program.id_, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            return std::unexpected(std::string(error) + info_log(program.id_, glGetProgramiv, glGetProgramInfoLog));
        }
        return program;
    }

    void use() const { glUseProgram(id_); }
    // Drops the name without a GL call, for when the owning context cannot be made current.
    void forget() { id_ = 0; }
    // A name the linked program does not use gives -1, and glUniform calls ignore that location.
    // The shared helpers can thus set the same uniforms on different programs. The glUniform calls
    // act on the program in use, so use() must come before them.
    GLint at(const char* name) const { return glGetUniformLocation(id_, name); }

private:
    // Shaders and programs have separate GL functions of the same shape, so the caller passes the
    // matching pair.
    template <typename Query, typename Read>
    static std::string info_log(GLuint object, Query query, Read read) {
        GLint length = 0;
        query(object, GL_INFO_LOG_LENGTH, &length);
        // The reported length includes the terminating NUL and is 0 without a log; the minimum of
        // 1 keeps the buffer usable. `written` leaves the NUL out, so the resize cuts it off.
        std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
        GLsizei written = 0;
        read(object, static_cast<GLsizei>(log.size()), &written, log.data());
        log.resize(static_cast<std::size_t>(std::max(written, 0)));
        while (!log.empty() && (log.back() == '\n' || log.back() == '\0')) {
            log.pop_back();
        }
        return log;
    }

    GLuint id_ = 0;
};

// A texture with the framebuffer that draws into it.
struct Target {
    GLuint texture = 0;
    GLuint framebuffer = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    // Needs the owning context current. Resetting every member lets a texture name of 0 mean that
    // there is no target, which the callers test.
    void release() {
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteTextures(1, &texture);
        *this = {};
    }
};

// Empties GL's error queue, bounded: a lost context may keep reporting.
void clear_errors() {
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

// False when the texture could not be allocated or drawn into.
bool make_target(Target& target, GLenum format, std::int32_t width, std::int32_t height) {
    // The check at the end takes any GL error as a failure of these calls, so errors from earlier
    // work must be gone first.
    clear_errors();
    glGenTextures(1, &target.texture);
    // Replaces whatever the active texture unit held, and the framebuffer bound below stays bound
    // afterwards. Callers bind their own again, or rely on the new one.
    glBindTexture(GL_TEXTURE_2D, target.texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, format, width, height);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glGenFramebuffers(1, &target.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture, 0);
    target.width = width;
    target.height = height;
    // An allocation that fails for lack of memory shows up as a GL error, so both the framebuffer
    // status and the error are asked. On failure the target is empty again and can be tried later.
    const bool complete =
        glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE && glGetError() == GL_NO_ERROR;
    if (!complete) {
        target.release();
    }
    return complete;
}

// One cached frame texture. Its storage is immutable, so the size is fixed at creation and serves
// as the lookup key.
struct LayerTexture {
    GLuint id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Programs {
    Program gradient;
    Program layer;
    Program zoom;
    Program blur;
    Program shadow;
    Program swizzle;

    void forget() {
        for (Program* program : {&gradient, &layer, &zoom, &blur, &shadow, &swizzle}) {
            program->forget();
        }
    }
};

// Stops at the first program that fails. Those already built are deleted as `programs` goes out of
// scope, so the context has to be current for the whole call.
std::expected<Programs, std::string> build_programs(const ShaderSources& sources) {
    Programs programs;
    const std::array<std::tuple<Program*, const std::string*, std::string_view>, 6> table{{
        {&programs.gradient, &sources.gradient, "Failed to create gradient shader: "},
        {&programs.layer, &sources.layer, "Failed to create layer shader: "},
        {&programs.zoom, &sources.zoom, "Failed to create zoom blur runtime effect: "},
        {&programs.blur, &sources.blur, "Failed to create shadow blur shader: "},
        {&programs.shadow, &sources.shadow, "Failed to create drop shadow shader: "},
        {&programs.swizzle, &sources.swizzle, "Failed to create read-back shader: "},
    }};
    // The vertex shader source is shared by all six programs; they differ in the fragment shader
    // and the start of the error message.
    for (const auto& [program, fragment, error] : table) {
        auto built = TRY(Program::build(sources.vertex, *fragment, error));
        *program = std::move(built);
    }
    return programs;
}

// Each drawing call makes the context current on the calling thread and leaves it so; the two
// read-back methods release it. A thread that draws without reading back keeps the context, and
// drawing calls from another thread then return without drawing. GL state such as the bound
// framebuffer, viewport, blending and texture units is shared by all the methods, so each sets
// what it depends on.
class GpuCanvas final : public CanvasAccess::State {
public:
    // Takes over `canvas`: Target has no destructor, so the names are released by this class's
    // destructor and the caller must not release them as well.
    GpuCanvas(EglContext context, Programs programs, Target canvas, bool bgra_read)
        : context_(std::move(context)), programs_(std::move(programs)), canvas_(canvas), bgra_read_(bgra_read) {}

    GpuCanvas(const GpuCanvas&) = delete;
    GpuCanvas& operator=(const GpuCanvas&) = delete;

    ~GpuCanvas() override {
        if (context_.make_current()) {
            for (LayerTexture& texture : textures_) {
                glDeleteTextures(1, &texture.id);
            }
            for (Target* target : {&canvas_, &shadows_[0], &shadows_[1], &swizzled_}) {
                if (target->texture != 0) {
                    target->release();
                }
            }
            // The assignment swaps the programs into a temporary that deletes them right here,
            // while the context is current. The member destructors that run later find only zeros.
            programs_ = {};
        } else {
            // Its objects go with the context; none may be deleted on
            // whatever context is current here.
            programs_.forget();
        }
    }

    std::uint32_t surface_width() const override { return static_cast<std::uint32_t>(canvas_.width); }
    std::uint32_t surface_height() const override { return static_cast<std::uint32_t>(canvas_.height); }

    void fill(Rgba color) override {
        if (!context_.make_current()) {
            return;
        }
        const auto value = premultiplied(color.red, color.green, color.blue, static_cast<float>(color.alpha) / 255.0F);
        bind(canvas_);
        // glClear does not blend, so the colour replaces the whole canvas including its alpha; a
        // transparent colour erases what was drawn.
        glClearColor(value[0], value[1], value[2], value[3]);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    void fill_linear_gradient(Point start, Point end, Rgba from, Rgba to) override {
        if (!context_.make_current()) {
            return;
        }
        const Program& program = programs_.gradient;
        program.use();
        bind(canvas_);
        const auto color = [&](const char* name, Rgba value) {
            const auto c = premultiplied(value.red, value.green, value.blue, static_cast<float>(value.alpha) / 255.0F);
            glUniform4f(program.at(name), c[0], c[1], c[2], c[3]);
        };
        glUniform2f(program.at("u_start"), start.x, start.y);
        glUniform2f(program.at("u_end"), end.x, end.y);
        color("u_from", from);
        color("u_to", to);
        // With two opaque ends there is nothing to let through, so blending stays off. One
        // translucent end is enough to draw the gradient over the present content, unlike fill,
        // which replaces it.
        set_blending(from.alpha != 255 || to.alpha != 255);
        draw_quad(program, canvas_, {0, 0, canvas_.width, canvas_.height});
    }

    void draw_round_rect(const Rect& rect, float radius, const LayerPaint& paint) override {
        if (!context_.make_current()) {
            return;
        }
        if (paint.zoom_blur) {
            // The zoom blur replaces the layer's own drawing and cuts its
            // corners itself.
            draw_zoomed(paint);
            return;
        }
        // Only the drawn area is rounded to whole pixels. The image mapping in use_image keeps the
        // fractional destination.
        const IntRect pixels{to_pixel(rect.left), to_pixel(rect.top), to_pixel(rect.right), to_pixel(rect.bottom)};
        // The negated comparisons also reject NaN. The destination must have a size because
        // use_image divides by it.
        if (pixels.empty() || !(paint.opacity > 0.0F) || !(paint.destination.width() > 0.0F) ||
            !(paint.destination.height() > 0.0F)) {
            return;
        }
        const auto width = static_cast<float>(pixels.right - pixels.left);
        const auto height = static_cast<float>(pixels.bottom - pixels.top);
        // Limits the corner to half the shorter side: a radius of 30 on a 100 x 40 rectangle
        // becomes 20.
        const float corner = std::min({std::max(radius, 0.0F), width / 2.0F, height / 2.0F});
        const Program& program = programs_.layer;
        // Comes before the uniforms below because it puts the program in use, and glUniform calls
        // write to the program in use.
        if (!use_image(program, paint)) {
            return;
        }
        glUniform4f(program.at("u_rect"), static_cast<float>(pixels.left), static_cast<float>(pixels.top),
                    static_cast<float>(pixels.right), static_cast<float>(pixels.bottom));
        glUniform1f(program.at("u_radius"), corner);
        // Drawn first so that the layer covers its own shadow. It borrows the layer's program with
        // the uniforms just set, which is why it follows them.
        if (paint.drop_shadow) {
            draw_shadow(program, pixels, *paint.drop_shadow);
        }
        draw_on_canvas(program, pixels);
    }

    std::span<const std::uint8_t> rgba_pixels() override {
        // Zeros come first, so if the context cannot be made current the caller still gets a
        // buffer of the right size, fully transparent. The returned span points into `rgba_` and
        // is overwritten by the next call.
        rgba_.assign(static_cast<std::size_t>(canvas_.width) * static_cast<std::size_t>(canvas_.height) * 4, 0);
        if (context_.make_current()) {
            glBindFramebuffer(GL_FRAMEBUFFER, canvas_.framebuffer);
            glPixelStorei(GL_PACK_ALIGNMENT, 4);
            glReadPixels(0, 0, canvas_.width, canvas_.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba_.data());
            context_.release();
        }
        return rgba_;
    }

    bool read_bgra(std::span<std::byte> out) override {
        // The buffer must have exactly four bytes per pixel with no padding between rows: 1920 x
        // 1080 takes 8294400 bytes. A pack alignment of 4 adds none, since such rows are always a
        // multiple of 4 long.
        if (out.size() != static_cast<std::size_t>(canvas_.width) * static_cast<std::size_t>(canvas_.height) * 4 ||
            !context_.make_current()) {
            return false;
        }
        // An error left by an earlier frame is not this read's.
        clear_errors();
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        if (bgra_read_) {
            glBindFramebuffer(GL_FRAMEBUFFER, canvas_.framebuffer);
            glReadPixels(0, 0, canvas_.width, canvas_.height, kBgraFormat, GL_UNSIGNED_BYTE, out.data());
        } else {
            // Made on the first read that needs it and kept, since the canvas never changes size.
            if (swizzled_.texture == 0 && !make_target(swizzled_, GL_RGBA8, canvas_.width, canvas_.height)) {
                context_.release();
                return false;
            }
            const Program& program = programs_.swizzle;
            program.use();
            glActiveTexture(GL_TEXTURE0);
            // Must follow make_target, which leaves its own new texture bound on the active unit.
            glBindTexture(GL_TEXTURE_2D, canvas_.texture);
            glUniform1i(program.at("u_source"), 0);
            bind(swizzled_);
            set_blending(false);
            draw_quad(program, swizzled_, {0, 0, canvas_.width, canvas_.height});
            // Reads `swizzled_`, which bind() made the current framebuffer. GL_RGBA with unsigned
            // bytes can be read from such a target without an extension, so the swizzle program
            // does the reordering beforehand.
            glReadPixels(0, 0, canvas_.width, canvas_.height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        }
        const bool read = glGetError() == GL_NO_ERROR;
        // A frame ends here: the next may be drawn, or the surface dropped,
        // on another thread.
        context_.release();
        return read;
    }

private:
    static void bind(const Target& target) {
        glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
        // The targets differ in size and the viewport is not part of a framebuffer, so it has to
        // be set on each change.
        glViewport(0, 0, target.width, target.height);
    }

    static void set_blending(bool over) {
        if (over) {
            glEnable(GL_BLEND);
            // Source-over for premultiplied colours. Half-transparent red (0.5, 0, 0, 0.5) over
            // opaque white gives (1, 0.5, 0.5, 1); GL_SRC_ALPHA as the source factor would apply
            // the alpha twice.
            glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        } else {
            glDisable(GL_BLEND);
        }
    }

    // `quad` in the pixels of `target`, which is bound.
    static void draw_quad(const Program& program, const Target& target, const IntRect& quad) {
        // The program must be in use. `target` supplies only its size, so draw_shadow can pass one
        // without GL names to describe part of a larger texture.
        glUniform4f(program.at("u_quad"), static_cast<float>(quad.left), static_cast<float>(quad.top),
                    static_cast<float>(quad.right), static_cast<float>(quad.bottom));
        glUniform2f(program.at("u_target"), static_cast<float>(target.width), static_cast<float>(target.height));
        // No vertex buffer or attribute is set up anywhere; the four corners have to come from the
        // uniforms and the vertex index.
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }

    IntRect canvas_rect() const { return {0, 0, canvas_.width, canvas_.height}; }

    // Draws a layer or zoom program over `area` of the canvas.
    void draw_on_canvas(const Program& program, const IntRect& area) {
        const IntRect drawn = area.meet(canvas_rect());
        if (drawn.empty()) {
            return;
        }
        program.use();
        // draw_shadow may have had its targets made since use_image, which replaces the texture on
        // unit 0.
        bind_image();
        bind(canvas_);
        // Uniform values stay with the program, so these three undo what draw_shadow set on it: a
        // shifted origin, a larger step and alpha-only output.
        glUniform2f(program.at("u_origin"), 0.0F, 0.0F);
        glUniform1f(program.at("u_step"), 1.0F);
        glUniform1i(program.at("u_alpha_only"), 0);
        set_blending(true);
        draw_quad(program, canvas_, drawn);
    }

    // Uploads the layer's frame and sets how the program samples it; false
    // when the frame cannot be a texture here.
    bool use_image(const Program& program, const LayerPaint& paint) {
        const LayerImage& image = paint.image;
        // Frame pixels per canvas pixel. A 3840 wide source shown 960 wide gives 4, and log2(4)
        // asks for mipmap level 2. Enlarged or unscaled frames stay on level 0 and need no
        // mipmaps. The absolute values keep a mirrored mapping from counting as an enlargement.
        const float scale_x = paint.source.width() / paint.destination.width();
        const float scale_y = paint.source.height() / paint.destination.height();
        const float reduction = std::max(std::abs(scale_x), std::abs(scale_y));
        const float lod = reduction > 1.0F ? std::log2(reduction) : 0.0F;
        const GLuint texture = upload(image, lod > 0.0F);
        if (texture == 0) {
            return false;
        }
        image_texture_ = texture;
        program.use();
        bind_image();
        glUniform1i(program.at("u_image"), 0);
        glUniform2f(program.at("u_image_size"), static_cast<float>(image.width), static_cast<float>(image.height));
        // Scale and offset such that position * scale + offset turns a canvas position into a
        // frame position. With a source starting at 0, a destination starting at 100 and a scale
        // of 4 the offset is -400, so canvas x 100 falls on frame x 0.
        glUniform4f(program.at("u_map"), scale_x, scale_y, paint.source.left - paint.destination.left * scale_x,
                    paint.source.top - paint.destination.top * scale_y);
        glUniform1f(program.at("u_lod"), lod);
        // The upload sends the bytes as GL_RGBA whatever their order is, so the program has to be
        // told when red and blue are exchanged.
        glUniform1i(program.at("u_bgra"), image.bgra ? 1 : 0);
        glUniform1f(program.at("u_opacity"), std::clamp(paint.opacity, 0.0F, 1.0F));
        return true;
    }

    // Unit 0 holds the layer's frame; making targets binds theirs.
    void bind_image() const {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, image_texture_);
    }

    // A texture of the frame's size, reused across frames (the layers keep
    // their sizes), holding the frame; its mipmaps when asked.
    GLuint upload(const LayerImage& image, bool mipmaps) {
        GLint largest = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
        // Returning 0 makes use_image fail, and the layer is then left out together with its
        // shadow.
        if (image.width > static_cast<std::uint32_t>(largest) || image.height > static_cast<std::uint32_t>(largest)) {
            quorel_log::debug(kDeviceTarget, "a {}x{} frame exceeds the largest texture", image.width, image.height);
            return 0;
        }
        // Layers of equal size share one texture even within a frame. That works because GL runs
        // commands in order: a draw already issued uses the earlier content before the new upload
        // replaces it.
        auto found = std::ranges::find_if(textures_, [&](const LayerTexture& texture) {
            return texture.width == image.width && texture.height == image.height;
        });
        if (found == textures_.end()) {
            constexpr std::size_t kKept = 4;
            // The last entry is the least recently used. Removing it before the insertion keeps
            // the list at no more than `kKept` textures.
            if (textures_.size() == kKept) {
                glDeleteTextures(1, &textures_.back().id);
                textures_.pop_back();
            }
            LayerTexture texture{0, image.width, image.height};
            // The full chain down to 1 x 1, for 1920 x 1080 floor(10.9) + 1 = 11 levels. It is
            // allocated even when no mipmaps are asked for now, because immutable storage cannot
            // gain levels when a later draw wants them.
            const auto levels = static_cast<GLsizei>(std::floor(std::log2(std::max(image.width, image.height)))) + 1;
            glGenTextures(1, &texture.id);
            glBindTexture(GL_TEXTURE_2D, texture.id);
            glTexStorage2D(GL_TEXTURE_2D, levels, GL_RGBA8, static_cast<GLsizei>(image.width),
                           static_cast<GLsizei>(image.height));
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            textures_.insert(textures_.begin(), texture);
        } else {
            // Moves the match to the front and keeps the order of the rest: A, B, C with C found
            // becomes C, A, B. `found` no longer points at the match afterwards, hence front()
            // below.
            std::rotate(textures_.begin(), found, found + 1);
        }
        const LayerTexture& texture = textures_.front();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture.id);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // Counted in pixels, so rows with padding upload correctly: a 1000 pixel wide frame with
        // 4096 bytes per row has a row length of 1024. It is set back to 0 below because it would
        // apply to every later upload.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(image.bytes_per_row / 4));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height),
                        GL_RGBA, GL_UNSIGNED_BYTE, image.pixels);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        // Levels not made are never read, also where a reduced shadow pass
        // would ask for one.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, mipmaps ? 1000 : 0);
        if (mipmaps) {
            glGenerateMipmap(GL_TEXTURE_2D);
        }
        return texture.id;
    }

    // The shadow of what `program` (set up for one layer) draws within
    // `extent`: its alpha at a reduced size, blurred in two passes, drawn in
    // the shadow's colour at the whole-pixel offset before the layer.
    void draw_shadow(const Program& program, const IntRect& extent, const DropShadow& shadow) {
        // A negative, infinite or NaN sigma counts as 0, which gives a sharp shadow.
        const float sigma = std::isfinite(shadow.sigma) ? std::max(shadow.sigma, 0.0F) : 0.0F;
        const std::int64_t reduction = sigma >= 10.0F ? 4 : sigma >= 5.0F ? 2 : 1;
        // A Gaussian is close to nothing beyond three sigma, so this is how far the shadow reaches
        // past the layer. A sigma of 20 gives 60 pixels.
        const auto margin = static_cast<std::int64_t>(std::ceil(3.0F * sigma));
        const std::int64_t dx = to_pixel(shadow.dx);
        const std::int64_t dy = to_pixel(shadow.dy);
        const IntRect spread = extent.grown(margin);
        // The shadow is offset before it is clipped. A layer outside the canvas can therefore
        // still cast a visible shadow, and a shadow wholly outside costs nothing.
        const IntRect visible = spread.moved(dx, dy).meet(canvas_rect());
        if (visible.empty()) {
            return;
        }
        // The layer's alpha wherever it reaches a visible shadow pixel.
        const IntRect source = visible.moved(-dx, -dy).grown(margin).meet(spread);
        // Rounds up so that a partly covered last cell is kept: 320 pixels at a reduction of 4
        // make 80 columns, 321 make 81.
        const auto columns = static_cast<std::int32_t>((source.right - source.left + reduction - 1) / reduction);
        const auto rows = static_cast<std::int32_t>((source.bottom - source.top + reduction - 1) / reduction);
        // Without targets only the shadow is dropped; the callers go on and draw the layer.
        if (!shadow_targets(columns, rows)) {
            return;
        }

        program.use();
        bind_image();
        // Shifts and scales the layer's program so that one texel of the small target stands for
        // `reduction` canvas pixels, starting at the corner of `source`.
        glUniform2f(program.at("u_origin"), static_cast<float>(source.left), static_cast<float>(source.top));
        glUniform1f(program.at("u_step"), static_cast<float>(reduction));
        glUniform1i(program.at("u_alpha_only"), 1);
        // The targets are never cleared, so old shadows must be overwritten and not blended with.
        // It also holds for the two blur passes below, which do not set it again.
        set_blending(false);
        bind(shadows_[0]);
        // Must follow bind(), which sets the viewport to the full target. The targets may be
        // larger than this shadow, and what lies outside columns x rows can be left from another
        // one, so the programs below are given the size in use.
        glViewport(0, 0, columns, rows);
        draw_quad(program, Target{0, 0, columns, rows}, {0, 0, columns, rows});

        // The reduction and the bilinear enlargement blur a little already.
        const double spread_sigma =
            std::sqrt(std::max(0.0, static_cast<double>(sigma) * sigma - static_cast<double>(reduction * reduction) / 4.0)) /
            static_cast<double>(reduction);
        std::array<float, kMaxBlurTaps> weights{};
        // One tap of weight 1 copies the texture unchanged, which is what remains when there is
        // nothing to blur.
        int taps = 1;
        weights[0] = 1.0F;
        if (spread_sigma > 0.0) {
            // The centre plus three sigma to one side: 4.97 gives 15 + 1 = 16 taps. The cap cuts
            // the tail off once the sigma exceeds 21 texels.
            taps = std::min(kMaxBlurTaps, static_cast<int>(std::ceil(3.0 * spread_sigma)) + 1);
            double total = 0.0;
            for (int k = 0; k < taps; ++k) {
                weights[static_cast<std::size_t>(k)] =
                    static_cast<float>(std::exp(-static_cast<double>(k) * k / (2.0 * spread_sigma * spread_sigma)));
                // Each tap but the centre is used on both sides, so it counts twice. Dividing by
                // the total makes the weights add up to 1, which keeps evenly covered areas at
                // their alpha. For a sigma of 1 the total is about 2.51 and the centre weighs
                // about 0.40.
                total += (k == 0 ? 1.0 : 2.0) * weights[static_cast<std::size_t>(k)];
            }
            for (float& weight : weights) {
                weight = static_cast<float>(weight / total);
            }
        }
        const Program& blur = programs_.blur;
        blur.use();
        glUniform2i(blur.at("u_size"), columns, rows);
        glUniform1i(blur.at("u_taps"), taps);
        glUniform1fv(blur.at("u_weights"), kMaxBlurTaps, weights.data());
        // Unit 1: unit 0 holds the layer's frame.
        glUniform1i(blur.at("u_source"), 1);
        glActiveTexture(GL_TEXTURE1);
        // A texture cannot be read while it is being drawn into, so the passes alternate: the
        // horizontal one goes from target 0 to 1, the vertical one back to 0, where the finished
        // shadow is picked up. Blurring each axis in turn gives the same result as a square kernel
        // with far fewer reads.
        for (int pass = 0; pass < 2; ++pass) {
            glBindTexture(GL_TEXTURE_2D, shadows_[pass].texture);
            bind(shadows_[1 - pass]);
            glViewport(0, 0, columns, rows);
            glUniform2i(blur.at("u_direction"), pass == 0 ? 1 : 0, pass == 0 ? 0 : 1);
            draw_quad(blur, Target{0, 0, columns, rows}, {0, 0, columns, rows});
        }

        const Program& paint = programs_.shadow;
        paint.use();
        glBindTexture(GL_TEXTURE_2D, shadows_[0].texture);
        glUniform1i(paint.at("u_shadow"), 1);
        // Where the first texel lands on the canvas once the offset is applied. Together with
        // `u_scale` it relates canvas pixels to texels.
        glUniform2f(paint.at("u_shadow_origin"), static_cast<float>(source.left + dx),
                    static_cast<float>(source.top + dy));
        glUniform1f(paint.at("u_scale"), static_cast<float>(reduction));
        glUniform2f(paint.at("u_valid"), static_cast<float>(columns), static_cast<float>(rows));
        // The allocated size, which may exceed the part in use given above; normalized texture
        // coordinates refer to this one.
        glUniform2f(paint.at("u_texture_size"), static_cast<float>(shadows_[0].width),
                    static_cast<float>(shadows_[0].height));
        // The colour is packed with alpha in the top byte, then red, green and blue: 0x80000000 is
        // black with an alpha of 128 / 255, about 0.5.
        const auto color = premultiplied(static_cast<float>((shadow.color >> 16) & 0xFF),
                                         static_cast<float>((shadow.color >> 8) & 0xFF),
                                         static_cast<float>(shadow.color & 0xFF),
                                         static_cast<float>(shadow.color >> 24) / 255.0F);
        glUniform4f(paint.at("u_color"), color[0], color[1], color[2], color[3]);
        bind(canvas_);
        set_blending(true);
        draw_quad(paint, canvas_, visible);
        // make_target and others bind to whichever unit is active, so unit 0 is made active again.
        glActiveTexture(GL_TEXTURE0);
    }

    // Two one-channel targets of at least `columns` x `rows`, kept for later
    // shadows.
    bool shadow_targets(std::int32_t columns, std::int32_t rows) {
        if (shadows_[0].width >= columns && shadows_[0].height >= rows) {
            return true;
        }
        // Each side only ever grows, so layers of different shapes settle on one size: after 80 x
        // 60, a request for 50 x 90 makes 80 x 90.
        const std::int32_t width = std::max(columns, shadows_[0].width);
        const std::int32_t height = std::max(rows, shadows_[0].height);
        for (Target& target : shadows_) {
            if (target.texture != 0) {
                target.release();
            }
            if (!make_target(target, GL_R8, width, height)) {
                return false;
            }
        }
        return true;
    }

    // Follows the same order as draw_round_rect: image, uniforms, shadow, layer. The rectangle and
    // radius come from the filter and not from the arguments of that call, and the area drawn is
    // the region computed for this canvas size.
    void draw_zoomed(const LayerPaint& paint) {
        const ZoomBlurFilter& filter = *paint.zoom_blur;
        const PixelRegion region = zoom_blur_region(filter, canvas_.width, canvas_.height);
        if (region.width <= 0 || region.height <= 0 || !(paint.opacity > 0.0F)) {
            return;
        }
        const Program& program = programs_.zoom;
        if (!use_image(program, paint)) {
            return;
        }
        glUniform4f(program.at("u_zoom_rect"), filter.rect.left, filter.rect.top, filter.rect.right,
                    filter.rect.bottom);
        glUniform2f(program.at("u_center"), filter.center.x, filter.center.y);
        glUniform1f(program.at("u_factor"), filter.factor);
        glUniform1f(program.at("u_radius"), filter.border_radius);
        // Widened before the addition so that the sum is not computed in a narrower type.
        const IntRect area{region.x, region.y, std::int64_t{region.x} + region.width,
                           std::int64_t{region.y} + region.height};
        if (paint.drop_shadow) {
            draw_shadow(program, area, *paint.drop_shadow);
        }
        draw_on_canvas(program, area);
    }

    // Declared first and so destroyed last, after the destructor body has dealt with the GL
    // objects that live in it.
    EglContext context_;
    Programs programs_;
    Target canvas_;
    bool bgra_read_ = false;
    std::vector<LayerTexture> textures_;  // the most recently used first
    GLuint image_texture_ = 0;            // the frame of the layer being drawn
    std::array<Target, 2> shadows_{};
    Target swizzled_;
    std::vector<std::uint8_t> rgba_;
};

// Only holds the canvas and passes reads on; the GL work is done by the GpuCanvas state inside it.
class GpuSurface final : public SurfaceManager {
public:
    explicit GpuSurface(Canvas canvas) : canvas_(std::move(canvas)) {}

    Canvas& canvas() override { return canvas_; }
    FrameResult read_frame(const std::optional<quorel_shared_pool::ProducerPool>& pool) override {
        return read_canvas_frame(canvas_, pool);
    }

private:
    Canvas canvas_;
};

// Needs a current context. The names come one at a time and are compared whole, so a longer name
// with the same start does not match.
bool has_gl_extension(std::string_view name) {
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const auto* extension = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        if (extension != nullptr && name == extension) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::expected<std::unique_ptr<SurfaceManager>, std::string> create_gpu_surface(std::int32_t width,
                                                                              std::int32_t height,
                                                                              const GpuSurfaceOptions& options) {
    EglDevices devices;
    // Declared before `programs`, so an early return deletes the programs while their context
    // still exists.
    auto context = TRY(choose_device(devices, options.allow_software));
    if (!context.make_current()) {
        return std::unexpected("Failed to create direct context");
    }
    auto programs = TRY(build_programs(options.shaders != nullptr ? *options.shaders : shader_sources()));
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    Target canvas;
    // The size is tested before anything is allocated. make_target cleans up after itself, so the
    // failing return leaves no texture behind.
    if (width <= 0 || height <= 0 || width > largest || height > largest ||
        !make_target(canvas, GL_RGBA8, width, height)) {
        return std::unexpected("Failed to create surface");
    }
    // A new surface is transparent, as a new CPU canvas is.
    glClearColor(0.0F, 0.0F, 0.0F, 0.0F);
    // make_target left the new framebuffer bound, so the clear falls on the canvas.
    glClear(GL_COLOR_BUFFER_BIT);
    // Asked while the context is still current. `swizzle_read` forces the swizzle pass even where
    // the extension exists.
    const bool bgra_read = !options.swizzle_read && has_gl_extension("GL_EXT_read_format_bgra");
    // A context can be current on one thread at a time, so it is let go here and the first drawing
    // call may come from a different thread.
    context.release();
    auto state = std::make_unique<GpuCanvas>(std::move(context), std::move(programs), canvas, bgra_read);
    return std::make_unique<GpuSurface>(CanvasAccess::make(std::move(state)));
}

}  // namespace quorel_render::video::pipeline::gpu
