/*
 * Lists the EGL devices of the machine and opens surfaceless OpenGL ES 3 contexts on them. The
 * extension entry points are looked up once per process, and the device list stays empty when one
 * is absent, so a valid index implies that the pointers are set. Opening a device goes from its
 * display through initialization and extension checks to a new context, which is handed back
 * current on the calling thread. The context object then owns the EGL context, and its const
 * methods change only which thread has it current.
 */
#include "video/pipeline/gpu/egl.hpp"

#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "video/pipeline/gpu/device.hpp"

namespace quorel_render::video::pipeline::gpu {

namespace {

// The extension entry points, looked up once.
struct DeviceFunctions {
    PFNEGLQUERYDEVICESEXTPROC query_devices = nullptr;
    PFNEGLQUERYDEVICESTRINGEXTPROC query_device_string = nullptr;
    PFNEGLGETPLATFORMDISPLAYEXTPROC platform_display = nullptr;

    bool complete() const { return query_devices && query_device_string && platform_display; }
};

// Compares whole space-separated names, so a name that merely begins a longer one does not match:
// looking for "EGL_A" in "EGL_A_b EGL_A" passes over the first entry and finds the second.
bool has_extension(const char* list, std::string_view name) {
    if (list == nullptr) {
        return false;
    }
    for (std::string_view rest = list; !rest.empty();) {
        const std::size_t end = rest.find(' ');
        if (rest.substr(0, end) == name) {
            return true;
        }
        // The last name has no space after it. Without the test, npos + 1 would wrap to 0 and the
        // loop would look at the same text forever.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return false;
}

const DeviceFunctions& device_functions() {
    static const DeviceFunctions functions = [] {
        DeviceFunctions found;
        const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        // eglGetProcAddress may return a non-null pointer for a function the implementation does
        // not support, so the extension names are checked before the pointers are fetched.
        if (!has_extension(client, "EGL_EXT_device_enumeration") || !has_extension(client, "EGL_EXT_platform_device")) {
            return found;
        }
        found.query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
        found.query_device_string =
            reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
        found.platform_display =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        return found;
    }();
    return functions;
}

std::string egl_error(std::string_view what) {
    // eglGetError reports the last EGL call of this thread and resets the state, so this must run
    // before another EGL call. After EGL_BAD_ALLOC the text ends in "(EGL error 0x3003)".
    return std::string(what) + " (EGL error 0x" + [] {
        char text[16];
        std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(eglGetError()));
        return std::string(text);
    }() + ")";
}

}  // namespace

bool software_allowed_by_environment() {
    // Only the exact value "1" allows it; "true", "01" and an empty value do not.
    const char* value = std::getenv("QUOREL_RENDER_ALLOW_SOFTWARE_GPU");
    return value != nullptr && std::string_view(value) == "1";
}

EglContext::EglContext(EglContext&& other) noexcept
    : display_(std::exchange(other.display_, EGL_NO_DISPLAY)), context_(std::exchange(other.context_, EGL_NO_CONTEXT)) {}

EglContext& EglContext::operator=(EglContext&& other) noexcept {
    if (this != &other) {
        this->~EglContext();
        display_ = std::exchange(other.display_, EGL_NO_DISPLAY);
        context_ = std::exchange(other.context_, EGL_NO_CONTEXT);
    }
    return *this;
}

EglContext::~EglContext() {
    // A moved-from object holds EGL_NO_CONTEXT and has nothing to destroy.
    if (context_ == EGL_NO_CONTEXT) {
        return;
    }
    // eglDestroyContext only marks a context that is still current, so it is let go on this thread
    // first.
    release();
    eglDestroyContext(display_, context_);
}

std::string EglContext::renderer() const {
    if (!make_current()) {
        return {};
    }
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return text == nullptr ? std::string() : std::string(text);
}

bool EglContext::make_current() const {
    if (eglGetCurrentContext() == context_) {
        return true;
    }
    return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

void EglContext::release() const {
    // Leaves alone a different context that has become current on this thread in the meantime.
    if (eglGetCurrentContext() == context_) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
}

EglDevices::EglDevices() {
    const DeviceFunctions& functions = device_functions();
    EGLint count = 0;
    if (!functions.complete() || functions.query_devices(0, nullptr, &count) != EGL_TRUE || count <= 0) {
        return;
    }
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    // This call overwrites `count` with the number of handles really written, which may be below
    // the first answer; the list is cut to it.
    if (functions.query_devices(count, devices.data(), &count) != EGL_TRUE) {
        return;
    }
    devices_.assign(devices.begin(), devices.begin() + std::max(count, 0));
}

bool EglDevices::software(std::size_t index) const {
    // `index` must be below count(); it is not checked here.
    return has_extension(device_functions().query_device_string(devices_[index], EGL_EXTENSIONS),
                         "EGL_MESA_device_software");
}

std::expected<EglContext, std::string> EglDevices::open(std::size_t index) const {
    const DeviceFunctions& functions = device_functions();
    EGLDisplay display = functions.platform_display(EGL_PLATFORM_DEVICE_EXT, devices_[index], nullptr);
    if (display == EGL_NO_DISPLAY) {
        return std::unexpected(egl_error("no display"));
    }
    EGLint major = 0;
    EGLint minor = 0;
    if (eglInitialize(display, &major, &minor) != EGL_TRUE) {
        return std::unexpected(egl_error("eglInitialize failed"));
    }
    const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
    if (!has_extension(extensions, "EGL_KHR_surfaceless_context")) {
        return std::unexpected("no EGL_KHR_surfaceless_context");
    }
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) {
        return std::unexpected(egl_error("eglBindAPI failed"));
    }
    EGLConfig config = nullptr;  // EGL_NO_CONFIG_KHR
    // Without one of these extensions a context cannot be created without a config, so one that
    // can render OpenGL ES 3 is chosen.
    if (!has_extension(extensions, "EGL_KHR_no_config_context") &&
        !has_extension(extensions, "EGL_MESA_configless_context")) {
        const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
        EGLint found = 0;
        if (eglChooseConfig(display, wanted, &config, 1, &found) != EGL_TRUE || found < 1) {
            return std::unexpected(egl_error("no OpenGL ES 3 configuration"));
        }
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
        return std::unexpected(egl_error("eglCreateContext failed"));
    }
    // `made` owns the context from here, so the failing returns below destroy it. Their message is
    // built first, while the EGL error is still that of the failed call.
    EglContext made(display, context);
    if (!made.make_current()) {
        return std::unexpected(egl_error("eglMakeCurrent failed"));
    }
    GLint gl_major = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &gl_major);
    if (gl_major < 3) {
        return std::unexpected("the context is OpenGL ES " + std::to_string(gl_major));
    }
    return made;
}

}  // namespace quorel_render::video::pipeline::gpu
