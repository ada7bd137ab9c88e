#include "quorel_capture/screencast_portal.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_sys/error_text.hpp"

namespace quorel_capture::linux::capture::portal {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// The portal's cursor mode that draws the pointer into the frames.
constexpr std::uint32_t kCursorEmbedded = 2;
// Kept by the portal until the user revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Every call waits as long as the user's choice may take: a busy desktop's
// portal answers even its own calls late, and a guess after a shorter wait
// would fail a source the portal was about to serve.
constexpr auto kCallTimeout = 10min;
constexpr std::string_view kGivenUp = "Screen sharing was stopped while the desktop asked what to share";
// The largest side of a stream the program records.
constexpr std::int32_t kMaxStreamSide = 16384;

// A text from the bus for a message: valid UTF-8 (its faults replaced),
// at most 64 characters.
std::string printable(const char* text) {
    gchar* valid = g_utf8_make_valid(text, -1);
    std::string result = valid;
    g_free(valid);
    if (g_utf8_strlen(result.c_str(), -1) > 64) {
        const char* end = g_utf8_offset_to_pointer(result.c_str(), 64);
        result = result.substr(0, static_cast<std::size_t>(end - result.c_str())) + "…";
    }
    return result;
}

struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

struct VariantRef {
    GVariant* value = nullptr;
    explicit VariantRef(GVariant* owned) : value(owned) {}
    VariantRef(VariantRef&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    VariantRef& operator=(VariantRef&&) = delete;
    ~VariantRef() {
        if (value != nullptr) {
            g_variant_unref(value);
        }
    }
};

// A connection of its own to the session bus: the portal closes the
// sessions of a connection that goes away, so ending it ends the capture.
std::expected<GDBusConnection*, CaptureError> connect_session_bus() {
    GErrorText error;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
    if (address == nullptr) {
        return std::unexpected(CaptureError::with_cause("Failed to find the session bus", error.text()));
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.error);
    g_free(address);
    if (connection == nullptr) {
        return std::unexpected(CaptureError::with_cause("Failed to connect to the session bus", error.text()));
    }
    return connection;
}

std::expected<std::uint32_t, CaptureError> screencast_property(GDBusConnection* connection, const char* name) {
    GErrorText error;
    VariantRef reply{g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                                 G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kCallTimeout / 1ms), nullptr,
                                                 &error.error)};
    if (reply.value == nullptr) {
        return std::unexpected(CaptureError::with_cause("The ScreenCast portal is not available", error.text()));
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply.value, "(v)", &boxed);
    VariantRef value{boxed};
    if (!g_variant_is_of_type(value.value, G_VARIANT_TYPE_UINT32)) {
        return std::unexpected(CaptureError{fmt::format("The ScreenCast portal's {} is not a number", name)});
    }
    return g_variant_get_uint32(value.value);
}

std::atomic<std::uint64_t> next_token{0};

std::string new_token() { return fmt::format("quorel{}_{}", ::getpid(), next_token.fetch_add(1)); }

// The answer to one portal request: the `Response` signal on the request
// object, which the client names in advance by its token.
struct Response {
    bool arrived = false;
    bool malformed = false;
    std::uint32_t code = 2;
    GVariant* results = nullptr;
    ~Response() {
        if (results != nullptr) {
            g_variant_unref(results);
        }
    }
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* response = static_cast<Response*>(data);
    if (response->arrived) {
        return;
    }
    response->arrived = true;
    // A signal's arguments come as the sender made them.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        response->malformed = true;
        return;
    }
    g_variant_get(parameters, "(u@a{sv})", &response->code, &response->results);
}

}  // namespace

struct ScreenCastSession::State {
    GMainContext* context = nullptr;
    GDBusConnection* connection = nullptr;
    std::string session_handle;
    std::vector<ScreenCastStream> streams;
    std::optional<std::string> restore_token;
    const std::atomic<bool>* give_up = nullptr;

    State() : context(g_main_context_new()) {}
    ~State() {
        if (connection != nullptr) {
            if (!session_handle.empty()) {
                g_dbus_connection_call_sync(connection, kPortalName, session_handle.c_str(),
                                            "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            }
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_unref(context);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The request object's path for `token`, as the portal makes it from the
    // connection's unique name.
    std::string request_path(const std::string& token) const {
        std::string sender = g_dbus_connection_get_unique_name(connection) + 1;
        for (char& c : sender) {
            c = c == '.' ? '_' : c;
        }
        return std::string(kPortalPath) + "/request/" + sender + "/" + token;
    }

    // Calls `method` with `parameters` (whose options carry `token` as
    // their `handle_token`) and waits for its response. `what` names the
    // step in errors.
    std::expected<VariantRef, CaptureError> request(const char* method, GVariant* parameters, const std::string& token,
                                                    std::chrono::milliseconds timeout, const std::string& what) {
        Response response;
        const std::string path = request_path(token);
        // Subscribed before the call, so that no answer can come first; the
        // callbacks run in this context, iterated below.
        g_main_context_push_thread_default(context);
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
        GErrorText error;
        VariantRef reply{g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, kScreenCast, method,
                                                     parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                     static_cast<int>(kCallTimeout / 1ms), nullptr, &error.error)};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto given_up = [&] { return give_up != nullptr && give_up->load(std::memory_order_acquire); };
        while (reply.value != nullptr && !response.arrived && !given_up() &&
               std::chrono::steady_clock::now() < deadline) {
            // Blocks until a source of the context fires; a short timeout
            // source bounds each wait so that the deadline is seen.
            GSource* tick = g_timeout_source_new(200);
            g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, context);
            g_main_context_iteration(context, TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
        }
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        g_main_context_pop_thread_default(context);
        if (reply.value != nullptr && !response.arrived && given_up()) {
            // The request's own end takes the prompt away; the session's
            // closes, as the state goes, whatever the request left.
            g_dbus_connection_call_sync(connection, kPortalName, path.c_str(), "org.freedesktop.portal.Request",
                                        "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            return std::unexpected(CaptureError{std::string(kGivenUp)});
        }
        if (reply.value == nullptr) {
            return std::unexpected(CaptureError::with_cause("Failed to " + what, error.text()));
        }
        if (!response.arrived) {
            return std::unexpected(CaptureError::with_cause("Failed to " + what, "the portal did not answer"));
        }
        if (response.malformed) {
            return std::unexpected(CaptureError::with_cause("Failed to " + what, "the portal's answer was malformed"));
        }
        if (response.code == 1) {
            return std::unexpected(CaptureError{"Screen sharing was cancelled"});
        }
        if (response.code != 0) {
            return std::unexpected(CaptureError::with_cause("Failed to " + what, "the portal refused it"));
        }
        VariantRef results{response.results};
        response.results = nullptr;
        return results;
    }
};

ScreenCastSession::ScreenCastSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScreenCastSession::ScreenCastSession(ScreenCastSession&&) noexcept = default;
ScreenCastSession& ScreenCastSession::operator=(ScreenCastSession&&) noexcept = default;
ScreenCastSession::~ScreenCastSession() = default;

const std::vector<ScreenCastStream>& ScreenCastSession::streams() const { return state_->streams; }
const std::optional<std::string>& ScreenCastSession::restore_token() const { return state_->restore_token; }

std::expected<int, CaptureError> ScreenCastSession::open_pipewire_remote() const {
    GErrorText error;
    GUnixFDList* fds = nullptr;
    VariantRef reply{g_dbus_connection_call_with_unix_fd_list_sync(
        state_->connection, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", state_->session_handle.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kCallTimeout / 1ms), nullptr, &fds, nullptr, &error.error)};
    if (reply.value == nullptr) {
        return std::unexpected(CaptureError::with_cause("Failed to open the screen sharing stream", error.text()));
    }
    gint32 handle = 0;
    g_variant_get(reply.value, "(h)", &handle);
    const bool listed = fds != nullptr && handle >= 0 && handle < g_unix_fd_list_get_length(fds);
    const int fd = listed ? g_unix_fd_list_get(fds, handle, &error.error) : -1;
    if (fds != nullptr) {
        g_object_unref(fds);
    }
    if (fd < 0) {
        return std::unexpected(CaptureError::with_cause("Failed to open the screen sharing stream", error.text()));
    }
    return fd;
}

namespace {

// How long a start waits for a desktop's back-end that does not serve
// screen sharing yet (new on the bus, or started anew after it ended)
// before it asks once more.
constexpr auto kBackendWait = 10s;
constexpr std::string_view kBackendPrefix = "org.freedesktop.impl.portal.";

// Whether a back-end of the portal on the bus serves screen sharing: its
// ScreenCast interface answers with the kinds of source it shares.
bool backend_serves_screencast(GDBusConnection* connection) {
    VariantRef names{g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)};
    if (names.value == nullptr) {
        return false;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(names.value, "(as)", &iter);
    const gchar* name = nullptr;
    bool serves = false;
    while (!serves && g_variant_iter_next(iter, "&s", &name)) {
        if (!std::string_view(name).starts_with(kBackendPrefix)) {
            continue;
        }
        VariantRef reply{g_dbus_connection_call_sync(
            connection, name, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.impl.portal.ScreenCast", "AvailableSourceTypes"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)};
        if (reply.value != nullptr) {
            GVariant* boxed = nullptr;
            g_variant_get(reply.value, "(v)", &boxed);
            VariantRef value{boxed};
            serves = g_variant_is_of_type(value.value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value.value) != 0;
        }
    }
    g_variant_iter_free(iter);
    return serves;
}

// Until a back-end serves screen sharing, the wait is over or the start is
// given up.
void wait_for_backend(const std::atomic<bool>* give_up) {
    auto connection = connect_session_bus();
    if (!connection) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kBackendWait;
    while (!backend_serves_screencast(*connection) && std::chrono::steady_clock::now() < deadline &&
           (give_up == nullptr || !give_up->load(std::memory_order_acquire))) {
        std::this_thread::sleep_for(100ms);
    }
    g_dbus_connection_close_sync(*connection, nullptr, nullptr);
    g_object_unref(*connection);
}

// The sources the user is asked for: one of the request's type, with the
// cursor in the picture where the portal can, kept until revoked.
std::expected<void, CaptureError> select_sources(ScreenCastSession::State& state, const ScreenCastRequest& request,
                                                 const gchar* session_handle) {
    const std::string token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(static_cast<std::uint32_t>(request.type)));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (const auto cursors = screencast_property(state.connection, "AvailableCursorModes");
        cursors && (*cursors & kCursorEmbedded) != 0) {
        g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
    }
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    if (request.restore_token && !request.restore_token->empty()) {
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(request.restore_token->c_str()));
    }
    auto selected = state.request("SelectSources", g_variant_new("(oa{sv})", session_handle, &options), token,
                                  kCallTimeout, "select what to share");
    if (!selected) {
        return std::unexpected(std::move(selected.error()));
    }
    return {};
}

// The streams of a started session, each with its PipeWire node and size.
std::expected<void, CaptureError> read_streams(ScreenCastSession::State& state, GVariant* results) {
    GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (streams == nullptr) {
        return std::unexpected(CaptureError{"Failed to start screen sharing: the portal gave no stream"});
    }
    VariantRef owned_streams{streams};
    GVariantIter iter;
    g_variant_iter_init(&iter, streams);
    std::uint32_t node = 0;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
        VariantRef owned{properties};
        ScreenCastStream stream{node};
        g_variant_lookup(properties, "size", "(ii)", &stream.width, &stream.height);
        if (stream.width < 0 || stream.height < 0 || stream.width > kMaxStreamSide || stream.height > kMaxStreamSide) {
            return std::unexpected(CaptureError{fmt::format(
                "Failed to start screen sharing: the portal gave a stream of {}x{}", stream.width, stream.height)});
        }
        state.streams.push_back(stream);
    }
    if (state.streams.empty()) {
        return std::unexpected(CaptureError{"Failed to start screen sharing: the portal gave no stream"});
    }
    return {};
}

// One start; `not_served` is set when it failed before the user was asked
// because the portal did not serve screen sharing (then).
std::expected<ScreenCastSession, CaptureError> start_once(const ScreenCastRequest& request, bool& not_served) {
    auto state = std::make_unique<ScreenCastSession::State>();
    auto connection = connect_session_bus();
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    state->connection = *connection;
    state->give_up = request.give_up;
    const auto types = screencast_property(state->connection, "AvailableSourceTypes");
    if (!types) {
        not_served = true;
        return std::unexpected(types.error());
    }
    if ((*types & static_cast<std::uint32_t>(request.type)) == 0) {
        not_served = true;
        return std::unexpected(CaptureError{request.type == SourceType::Window
                                                ? "The ScreenCast portal cannot share a window"
                                                : "The ScreenCast portal cannot share a monitor"});
    }

    std::string token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(new_token().c_str()));
    auto created = state->request("CreateSession", g_variant_new("(a{sv})", &options), token, kCallTimeout,
                                  "create a screen sharing session");
    if (!created) {
        // A back-end that is starting refuses the session it cannot make yet.
        not_served = created.error().message != kGivenUp && created.error().message != "Screen sharing was cancelled";
        return std::unexpected(std::move(created.error()));
    }
    const gchar* session_handle = nullptr;
    if (!g_variant_lookup(created->value, "session_handle", "&s", &session_handle)) {
        return std::unexpected(CaptureError{"Failed to create a screen sharing session: the portal named no session"});
    }
    // Handed back as an object path: GLib refuses to make one of anything
    // else.
    if (!g_variant_is_object_path(session_handle)) {
        return std::unexpected(CaptureError{fmt::format(
            "Failed to create a screen sharing session: the portal named the session \"{}\", not an object path",
            printable(session_handle))});
    }
    state->session_handle = session_handle;

    if (auto selected = select_sources(*state, request, session_handle); !selected) {
        return std::unexpected(std::move(selected.error()));
    }

    token = new_token();
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto started = state->request("Start", g_variant_new("(osa{sv})", session_handle, "", &options), token,
                                  kCallTimeout, "start screen sharing");
    if (!started) {
        return std::unexpected(std::move(started.error()));
    }
    if (auto read = read_streams(*state, started->value); !read) {
        return std::unexpected(std::move(read.error()));
    }
    const gchar* restore = nullptr;
    if (g_variant_lookup(started->value, "restore_token", "&s", &restore)) {
        state->restore_token = restore;
    }
    quorel_log::info(kTarget, "Screen sharing session {} started with node {}", state->session_handle,
                     state->streams.front().node_id);
    return ScreenCastSession(std::move(state));
}

}  // namespace

std::expected<ScreenCastSession, CaptureError> start_screen_cast(const ScreenCastRequest& request) {
    const auto given_up = [&] { return request.give_up != nullptr && request.give_up->load(std::memory_order_acquire); };
    // Given up while it waited for another source's prompt.
    if (given_up()) {
        return std::unexpected(CaptureError{std::string(kGivenUp)});
    }
    bool not_served = false;
    auto started = start_once(request, not_served);
    if (started || !not_served || given_up()) {
        return started;
    }
    // A desktop's back-end that ended (GNOME's does when a session goes
    // while its prompt is open) is started anew by the bus, and refuses
    // what it does not serve yet: asked once more once it does.
    quorel_log::info(kTarget, "The desktop does not serve screen sharing yet ({}), waiting for it",
                     started.error().message);
    wait_for_backend(request.give_up);
    if (given_up()) {
        return std::unexpected(CaptureError{std::string(kGivenUp)});
    }
    not_served = false;
    return start_once(request, not_served);
}

std::vector<SharedSource> portal_sources(const std::vector<std::pair<std::string, std::string>>& monitors) {
    std::vector<SharedSource> sources;
    for (const auto& [id, name] : monitors) {
        sources.push_back(std::make_shared<PortalScreenSource>("portal-" + id, name, SourceType::Monitor));
    }
    if (sources.empty()) {
        sources.push_back(std::make_shared<PortalScreenSource>("portal-display", "Display", SourceType::Monitor));
    }
    sources.push_back(std::make_shared<PortalScreenSource>(std::string(kWindowSourceId), "Window", SourceType::Window));
    return sources;
}

std::expected<bool, CaptureError> portal_presence() {
    auto connection = connect_session_bus();
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    // However long it takes: the bus may first have to start the portal, and
    // a busy desktop's portal answers late; a guess after a time-out would
    // take the other path.
    GErrorText error;
    VariantRef reply{g_dbus_connection_call_sync(*connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new("(ss)", kScreenCast, "version"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
                                                 &error.error)};
    g_dbus_connection_close_sync(*connection, nullptr, nullptr);
    g_object_unref(*connection);
    if (reply.value != nullptr) {
        return true;
    }
    // Nobody offers it: a desktop without the portal, not a failure.
    if (g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
        g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
        g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
        return false;
    }
    return std::unexpected(CaptureError::with_cause("The ScreenCast portal did not answer", error.text()));
}

bool portal_present() {
    const auto present = portal_presence();
    if (!present) {
        quorel_log::warn(kTarget, "{}", present.error().message);
    }
    return present.value_or(false);
}

std::expected<Backend, CaptureError> choose_backend(const std::map<std::string, std::string>& environment,
                                                    const std::function<bool()>& present) {
    const auto value = [&](const char* name) {
        const auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
    if (const std::string chosen = value("QUOREL_CAPTURE_BACKEND"); !chosen.empty()) {
        if (chosen == "x11") {
            return Backend::X11;
        }
        if (chosen == "portal") {
            return Backend::Portal;
        }
        return std::unexpected(
            CaptureError{"QUOREL_CAPTURE_BACKEND must be \"x11\" or \"portal\", not \"" + chosen + "\""});
    }
    const bool wayland = !value("WAYLAND_DISPLAY").empty() || value("XDG_SESSION_TYPE") == "wayland";
    return wayland && present() ? Backend::Portal : Backend::X11;
}

namespace {

std::expected<Backend, CaptureError> decide_backend() {
    std::map<std::string, std::string> environment;
    for (const char* name : {"QUOREL_CAPTURE_BACKEND", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
        if (const char* value = std::getenv(name); value != nullptr) {
            environment.emplace(name, value);
        }
    }
    return choose_backend(environment, [] { return portal_present(); });
}

constexpr std::string_view kPortalWord = "portal\n";
constexpr std::string_view kX11Word = "x11\n";

// The decision kept in `fd`'s file, when one was made.
std::optional<Backend> decision_in(int fd) {
    char text[16] = {};
    const ssize_t length = ::pread(fd, text, sizeof text, 0);
    const std::string_view kept(text, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (kept == kPortalWord) {
        return Backend::Portal;
    }
    if (kept == kX11Word) {
        return Backend::X11;
    }
    return std::nullopt;
}

}  // namespace

std::expected<Backend, CaptureError> backend() {
    const char* shared = std::getenv("QUOREL_SCREEN_PATH_FILE");
    if (shared == nullptr || *shared == '\0') {
        return decide_backend();
    }
    // The first process to get here decides, holding the file's lock; the
    // others wait on the lock for as long as that takes, then read.
    const int fd = ::open(shared, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        quorel_log::warn(kTarget, "Could not share the screen path in {}: {}", shared, quorel_sys::errno_text(errno));
        return decide_backend();
    }
    struct CloseFile {
        int fd;
        ~CloseFile() { ::close(fd); }
    } close_file{fd};
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            quorel_log::warn(kTarget, "Could not share the screen path in {}: {}", shared, quorel_sys::errno_text(errno));
            return decide_backend();
        }
    }
    if (const auto kept = decision_in(fd)) {
        return *kept;
    }
    auto decided = decide_backend();
    if (decided) {
        const std::string_view word = *decided == Backend::Portal ? kPortalWord : kX11Word;
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, word.data(), word.size(), 0) != static_cast<ssize_t>(word.size())) {
            quorel_log::warn(kTarget, "Could not share the screen path in {}: {}", shared, quorel_sys::errno_text(errno));
        }
    }
    return decided;
}

}  // namespace quorel_capture::linux::capture::portal
