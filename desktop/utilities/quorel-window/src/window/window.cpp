// The toolkit side of a webview window. With the scheme handler and the
// resize ring, the only sources of the library that include WebKit.

#include "window/window.hpp"

#include <gtk/gtk.h>
#include "window/undecorated_resizing.hpp"
#include <webkit2/webkit2.h>

#include <cctype>
#include <cmath>

#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_window/webview.hpp"

namespace quorel_window::window {
namespace {

constexpr char kWindowKey[] = "quorel-window";

bool is_dark_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
        return false;
    }
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name,
                 nullptr);
    std::string name = theme_name != nullptr ? theme_name : "";
    g_free(theme_name);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return prefer_dark != FALSE || name.find("dark") != std::string::npos;
}

// The surface's side of the drawing area: it hands over finished images,
// which the area paints when GTK draws it.
class DrawingAreaWindow final : public gpu::SurfaceWindow {
public:
    explicit DrawingAreaWindow(GtkWidget* area) : area_(area) {}

    gpu::PhysicalSize client_size() const override {
        if (area_ == nullptr) {
            return {};
        }
        const int scale = gtk_widget_get_scale_factor(area_);
        return {static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_width(area_)) * scale),
                static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_height(area_)) * scale)};
    }
    gpu::Theme theme() const override { return is_dark_theme() ? gpu::Theme::Dark : gpu::Theme::Light; }
    double scale_factor() const override { return area_ != nullptr ? gtk_widget_get_scale_factor(area_) : 1.0; }
    void present(const gpu::SurfaceImage& image) override {
        image_ = &image;
        if (area_ != nullptr) {
            gtk_widget_queue_draw(area_);
        }
    }

    void paint(cairo_t* cr) const {
        if (image_ == nullptr || image_->width == 0 || image_->height == 0) {
            return;
        }
        // Cairo's ARGB32 is BGRA in memory on this little-endian platform.
        cairo_surface_t* surface = cairo_image_surface_create_for_data(
            const_cast<unsigned char*>(image_->pixels.data()), CAIRO_FORMAT_ARGB32, static_cast<int>(image_->width),
            static_cast<int>(image_->height), static_cast<int>(image_->width * 4));
        const double scale = scale_factor();
        cairo_save(cr);
        cairo_scale(cr, 1.0 / scale, 1.0 / scale);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(surface);
    }

    void detach() {
        area_ = nullptr;
        image_ = nullptr;
    }

private:
    GtkWidget* area_;
    const gpu::SurfaceImage* image_ = nullptr;
};

void submit_scheme_request(WebKitURISchemeRequest* request, gpointer);

// One web context for every window: the scheme is registered on it once.
void prepare_web_context() {
    static bool prepared = false;
    if (prepared) {
        return;
    }
    prepared = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quorel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorel");
    webkit_web_context_register_uri_scheme(context, "quorel", submit_scheme_request, nullptr, nullptr);
}

}  // namespace

struct Window::Impl {
    Impl(WindowContext c, WindowOptions o) : context(std::move(c)), options(std::move(o)) {}

    WindowContext context;
    WindowOptions options;
    std::string allowed_origin;
    std::shared_ptr<const std::filesystem::path> bundle;
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;
    GtkWidget* area = nullptr;
    std::unique_ptr<webview::PageHost> page;
    WebKitWebView* view = nullptr;
    std::shared_ptr<DrawingAreaWindow> surface_window;
    std::unique_ptr<gpu::WindowSurface> surface;
    std::int32_t last_x = INT32_MIN;
    std::int32_t last_y = INT32_MIN;
    int last_width = -1;
    int last_height = -1;

    void evaluate(std::string script, std::string failure_prefix) {
        page->evaluate(std::move(script), std::move(failure_prefix));
    }

    bool shows_own_page() const {
        const gchar* uri = webkit_web_view_get_uri(view);
        return uri != nullptr && origin_of(uri) == allowed_origin;
    }
};

namespace {

void finish_scheme_request(WebKitURISchemeRequest* request, resource::HttpResponse response) {
    auto bytes = response.body_bytes();
    GBytes* body = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (const std::string* type = response.header("Content-Type")) {
        webkit_uri_scheme_response_set_content_type(answer, type->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
}

struct PendingAnswer {
    WebKitURISchemeRequest* request;
    resource::HttpResponse response;
};

// Requests are answered on the resource server's thread; WebKit takes the
// answer on the main thread only.
void submit_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* impl = view != nullptr ? static_cast<Window::Impl*>(g_object_get_data(G_OBJECT(view), kWindowKey))
                                 : nullptr;
    if (impl == nullptr) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window for the request");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    resource::HttpRequest http;
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    http.method = method != nullptr ? method : "GET";
    http.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<resource::HttpHeaders*>(out)->emplace_back(name, value);
            },
            &http.headers);
    }
    g_object_ref(request);
    impl->context.resources.submit(impl->bundle, std::move(http), [request](resource::HttpResponse response) {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* pending = static_cast<PendingAnswer*>(data);
                finish_scheme_request(pending->request, std::move(pending->response));
                return G_SOURCE_REMOVE;
            },
            new PendingAnswer{request, std::move(response)}, [](gpointer data) {
                auto* pending = static_cast<PendingAnswer*>(data);
                g_object_unref(pending->request);
                delete pending;
            });
    });
}

void on_page_message(Window::Impl* impl, const std::string& body) {
    if (!impl->shows_own_page()) {
        const gchar* uri = webkit_web_view_get_uri(impl->view);
        quorel_log::warn(kWindowTarget, "Dropped a page message from another origin: {}", uri != nullptr ? uri : "");
        return;
    }
    ipc::handle_request(impl->context.sink, impl->context.id, body);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* impl = static_cast<Window::Impl*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && origin_of(target) == impl->allowed_origin) {
        return FALSE;
    }
    quorel_log::warn(kWindowTarget, "Refused navigation out of the window's page: {}", target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    impl->context.on_event(impl->context.id, ShellEvent::CloseRequested);
    return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    if (event->x != impl->last_x || event->y != impl->last_y) {
        impl->last_x = event->x;
        impl->last_y = event->y;
        impl->context.on_event(impl->context.id, ShellEvent::Moved);
    }
    return FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    if (allocation->width != impl->last_width || allocation->height != impl->last_height) {
        impl->last_width = allocation->width;
        impl->last_height = allocation->height;
        impl->context.on_event(impl->context.id, ShellEvent::Resized);
    }
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    impl->context.on_event(impl->context.id, ShellEvent::ScaleFactorChanged);
}

void on_theme(GObject*, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    impl->context.on_event(impl->context.id, ShellEvent::ThemeChanged);
}

gboolean on_draw_area(GtkWidget*, cairo_t* cr, gpointer data) {
    static_cast<Window::Impl*>(data)->surface_window->paint(cr);
    return FALSE;
}

constexpr const char* kProtectedKey = "quorel-content-protection";

void apply_content_protection(GtkWidget* widget) {
    GdkWindow* native = gtk_widget_get_window(widget);
    if (native == nullptr) {
        return;
    }
    const GdkAtom property = gdk_atom_intern_static_string(kExcludeFromCaptureProperty.data());
    if (g_object_get_data(G_OBJECT(widget), kProtectedKey) != nullptr) {
        // Format 32 passes longs, whatever their width.
        const long value = 1;
        gdk_property_change(native, property, gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(&value), 1);
    } else {
        gdk_property_delete(native, property);
    }
}

void on_realize_protect(GtkWidget* widget, gpointer) { apply_content_protection(widget); }

// Menus, tooltips and a list's drop-down are windows of their own, made and
// mapped by the toolkit (or the web view): once the program protects a
// window, each popup it realises is marked as its native window is made,
// before it first maps. Emission hooks run after the class's handler, which
// makes the native window.
gboolean on_any_realize(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    GObject* object = G_OBJECT(g_value_get_object(&values[0]));
    if (GTK_IS_WINDOW(object) && gtk_window_get_window_type(GTK_WINDOW(object)) == GTK_WINDOW_POPUP) {
        g_object_set_data(object, kProtectedKey, GINT_TO_POINTER(1));
        apply_content_protection(GTK_WIDGET(object));
    }
    return TRUE;
}

void protect_popups() {
    static const gulong hook = g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0,
                                                          on_any_realize, nullptr, nullptr);
    static_cast<void>(hook);
}

}  // namespace

void set_content_protection(GtkWindow* window, bool protect) {
    GtkWidget* widget = GTK_WIDGET(window);
    const bool hooked = g_signal_handler_find(window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                              reinterpret_cast<gpointer>(on_realize_protect), nullptr) != 0;
    g_object_set_data(G_OBJECT(window), kProtectedKey, protect ? GINT_TO_POINTER(1) : nullptr);
    if (protect) {
        protect_popups();
    }
    // Marked as its native window is made, before the window first maps;
    // realising it here instead would send its first events before the
    // window's creation is answered.
    if (!hooked) {
        g_signal_connect(window, "realize", G_CALLBACK(on_realize_protect), nullptr);
    }
    if (gtk_widget_get_realized(widget)) {
        apply_content_protection(widget);
    }
}

namespace {

// The toplevel's title, decoration, sizes, stacking, protection and icon.
void set_up_toplevel(GtkWindow* window, const WindowOptions& o) {
    gtk_window_set_title(window, o.title ? o.title->c_str() : std::string(kDefaultTitle).c_str());
    gtk_window_set_decorated(window, o.title.has_value());
    gtk_window_set_resizable(window, o.resizable);
    if (o.size) {
        gtk_window_set_default_size(window, static_cast<gint>(o.size->width), static_cast<gint>(o.size->height));
    }
    if (o.min_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<gint>(o.min_size->width);
        hints.min_height = static_cast<gint>(o.min_size->height);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (o.always_on_top) {
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_stick(window);
    }
    if (o.content_protection) {
        set_content_protection(window, true);
    }
    gtk_window_set_icon_name(window, "quorel");
}

// The page's web view over the drawing area, with its settings, its message
// handler and its navigation policy.
void add_web_view(Window::Impl& w) {
    const WindowOptions& o = w.options;
    prepare_web_context();
    w.page = std::make_unique<webview::PageHost>(
        init_script(is_dark_theme(), o.root, w.context.version,
                    quorel_execution_scope::ExecutionScope::current().as_str()),
        [impl = &w](std::string body) { on_page_message(impl, body); }, std::string(kWindowTarget));
    w.view = w.page->view();
    g_object_set_data(G_OBJECT(w.view), kWindowKey, &w);
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    webkit_settings_set_user_agent(settings, std::string(kUserAgent).c_str());
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
    gtk_overlay_add_overlay(GTK_OVERLAY(w.overlay), GTK_WIDGET(w.view));
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
}

void connect_window_signals(Window::Impl& w) {
    g_signal_connect(w.area, "draw", G_CALLBACK(on_draw_area), &w);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(w.overlay, "size-allocate", G_CALLBACK(on_size_allocate), &w);
    g_signal_connect(w.window, "notify::scale-factor", G_CALLBACK(on_scale_factor), &w);
    if (GtkSettings* gtk_settings = gtk_settings_get_default()) {
        g_signal_connect(gtk_settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), &w);
        g_signal_connect(gtk_settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), &w);
    }
}

// The page the options name: HTML given, the bundle, or a URL; only its
// origin may send page messages.
void load_window_source(Window::Impl& w) {
    const WindowOptions& o = w.options;
    if (const auto* html = std::get_if<WindowSource::Html>(&o.source.value)) {
        w.allowed_origin = "about:blank";
        webkit_web_view_load_html(w.view, html->html.c_str(), nullptr);
    } else if (const auto* bundle = std::get_if<WindowSource::Bundle>(&o.source.value)) {
        w.allowed_origin = std::string(resource::kUiOrigin);
        w.bundle = std::make_shared<const std::filesystem::path>(bundle->folder);
        webkit_web_view_load_uri(w.view, std::string(kAppPage).c_str());
    } else {
        const auto& url = std::get<WindowSource::Url>(o.source.value).url;
        w.allowed_origin = origin_of(url);
        webkit_web_view_load_uri(w.view, url.c_str());
    }
}

// The window moved to its initial position in physical pixels, on the
// monitors there are, recentred when that lies outside all of them.
void place_window(Window::Impl& w, const WindowPosition& position) {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    const int scale = gtk_widget_get_scale_factor(w.window);
    auto physical = [scale](GdkMonitor* monitor) {
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        return Rect{g.x * scale, g.y * scale, g.width * scale, g.height * scale};
    };
    std::vector<Rect> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        monitors.push_back(physical(gdk_display_get_monitor(display, i)));
    }
    std::optional<Rect> primary;
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) {
        primary = physical(monitor);
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    auto placement = place(position, primary, monitors, width * scale, height * scale);
    if (!placement) {
        quorel_log::error(kWindowTarget, "Failed to set initial position: {}", placement.error());
    } else {
        if (placement->recentred) {
            quorel_log::warn(kWindowTarget, "Window position is outside of any display, repositioning it...");
        }
        gtk_window_move(GTK_WINDOW(w.window), placement->x / scale, placement->y / scale);
    }
}

}  // namespace

std::expected<std::unique_ptr<Window>, std::string> Window::create(WindowOptions options, WindowContext context) {
    auto impl = std::make_unique<Impl>(std::move(context), std::move(options));
    Impl& w = *impl;
    const WindowOptions& o = w.options;

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (w.window == nullptr) {
        return std::unexpected("failed to create the window");
    }
    set_up_toplevel(GTK_WINDOW(w.window), o);

    w.overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(w.window), w.overlay);
    w.area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(w.overlay), w.area);

    add_web_view(w);

    if (!o.title) {
        undecorated_resizing::install(GTK_WINDOW(w.window), GTK_OVERLAY(w.overlay));
    }

    w.surface_window = std::make_shared<DrawingAreaWindow>(w.area);
    connect_window_signals(w);

    gtk_widget_show_all(w.window);
    w.surface = gpu::create_surface(w.context.gpu, w.surface_window);

    load_window_source(w);

    auto made = std::unique_ptr<Window>(new Window(std::move(impl)));
    if (o.position) {
        place_window(w, *o.position);
    }
    if (o.transparency) {
        made->set_transparency(*o.transparency);
    }
    if (auto themed = made->apply_theme(); !themed) {
        quorel_log::error(kWindowTarget, "Failed to refresh theme: {}", themed.error());
    }
    return made;
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
    Impl& w = *impl_;
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_signal_handlers_disconnect_by_data(settings, impl_.get());
    }
    g_signal_handlers_disconnect_by_data(w.view, impl_.get());
    g_signal_handlers_disconnect_by_data(w.window, impl_.get());
    g_signal_handlers_disconnect_by_data(w.overlay, impl_.get());
    g_signal_handlers_disconnect_by_data(w.area, impl_.get());
    g_object_set_data(G_OBJECT(w.view), kWindowKey, nullptr);
    w.page.reset();
    w.surface.reset();
    w.surface_window->detach();
    gtk_widget_destroy(w.window);
}

std::uint32_t Window::id() const { return impl_->context.id; }

GtkWindow* Window::gtk_window() const { return GTK_WINDOW(impl_->window); }

gpu::PhysicalSize Window::content_size() const { return impl_->surface_window->client_size(); }

std::pair<std::int32_t, std::int32_t> Window::outer_position() const {
    const int scale = gtk_widget_get_scale_factor(impl_->window);
    GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
    if (gdk_window != nullptr) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        return {frame.x * scale, frame.y * scale};
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
    return {x * scale, y * scale};
}

Result Window::resize() {
    impl_->surface->configure(impl_->surface_window->client_size(), impl_->surface_window->scale_factor());
    return render();
}

Result Window::render() {
    auto drawn = impl_->surface->render();
    if (!drawn) {
        return std::unexpected(drawn.error().message);
    }
    return {};
}

Result Window::update_framebuffer_views(std::vector<quorel_store::FramebufferView> views) {
    impl_->surface->update_views(std::move(views));
    return render();
}

void Window::toggle_maximize() {
    if (!impl_->options.maximizable) {
        return;
    }
    GtkWindow* window = GTK_WINDOW(impl_->window);
    if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
    } else {
        gtk_window_maximize(window);
    }
}

Result Window::drag() {
    GdkDisplay* display = gtk_widget_get_display(impl_->window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
        return std::unexpected("no pointer to drag the window with");
    }
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, gtk_get_current_event_time());
    return {};
}

void Window::minimize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }
void Window::show() { gtk_widget_show(impl_->window); }
void Window::hide() { gtk_widget_hide(impl_->window); }

void Window::set_min_size(std::uint32_t width, std::uint32_t height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(width);
    hints.min_height = static_cast<gint>(height);
    gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    int current_width = 0;
    int current_height = 0;
    gtk_window_get_size(GTK_WINDOW(impl_->window), &current_width, &current_height);
    gtk_window_resize(GTK_WINDOW(impl_->window), std::max(current_width, hints.min_width),
                      std::max(current_height, hints.min_height));
}

void Window::set_size(std::uint32_t width, std::uint32_t height) {
    gtk_window_resize(GTK_WINDOW(impl_->window), static_cast<gint>(std::max<std::uint32_t>(width, 1)),
                      static_cast<gint>(std::max<std::uint32_t>(height, 1)));
}

void Window::activate() {
    GtkWindow* window = GTK_WINDOW(impl_->window);
    GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
    const bool minimized =
        gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (!gtk_widget_get_visible(impl_->window) || minimized || gtk_window_is_active(window)) {
        return;
    }
    gtk_window_present_with_time(window, gtk_get_current_event_time());
}

void Window::set_transparency(double transparency) {
    gtk_widget_set_opacity(impl_->window, transparency_alpha(transparency) / 255.0);
}

Result Window::apply_theme() {
    const bool dark = is_dark_theme();
    impl_->evaluate(dark ? "document.body.classList.add('dark');" : "document.body.classList.remove('dark');",
                    "Unable to refresh theme: ");
    impl_->surface->set_dark_mode(dark);
    return render();
}

Result Window::forward_ipc(const quorel_json::JsonValue& message) {
    impl_->evaluate("window.quorel.ipc.forward(" + quorel_json::write_text(message) + ")",
                    "Unable to send IPC message: Failed to send IPC message: ");
    return {};
}

}  // namespace quorel_window::window
