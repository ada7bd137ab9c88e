#pragma once

// EGL devices (EGL_EXT_device_enumeration) and surfaceless OpenGL ES 3
// contexts on them: no window system, the picture lives in a framebuffer
// object.

#include <EGL/egl.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace quorel_render::video::pipeline::gpu {

// One OpenGL ES 3 context, current on the thread that made it until
// `release`. A display is never terminated: other contexts of the process may
// live on it.
class EglContext {
public:
    EglContext(EGLDisplay display, EGLContext context) : display_(display), context_(context) {}
    EglContext(EglContext&& other) noexcept;
    EglContext& operator=(EglContext&& other) noexcept;
    ~EglContext();

    std::string renderer() const;
    // Current on the calling thread; false when the context is current on
    // another one or was lost.
    bool make_current() const;
    void release() const;

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
};

class EglDevices {
public:
    // Every device EGL enumerates, none when it cannot.
    EglDevices();

    std::size_t count() const { return devices_.size(); }
    // Devices marked EGL_MESA_device_software.
    bool software(std::size_t index) const;
    std::expected<EglContext, std::string> open(std::size_t index) const;

private:
    std::vector<void*> devices_;  // EGLDeviceEXT
};

}  // namespace quorel_render::video::pipeline::gpu
