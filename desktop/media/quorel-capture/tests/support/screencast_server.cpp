/*
 * Runs a private desktop sharing stack for tests: a session bus, PipeWire, WirePlumber and
 * xdg-desktop-portal as child processes in a temporary folder, with a synthetic video source and a
 * portal back-end inside the test process. A client's ScreenCast call goes over the bus to the
 * portal, which passes it to the back-end; the back-end answers with the node id of the source,
 * and the client then reads frames from PipeWire. PipeWire and the bus each call back on a thread
 * of their own, so state shared with the test is atomic or behind a mutex. Start-up order matters,
 * since each step uses the ones before it, and teardown runs roughly in reverse. A second, smaller
 * server takes the portal's own name on a bus of its own and answers session requests with a
 * response given by the test.
 */
#include "screencast_server.hpp"

#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "spawn.hpp"

namespace quorel_screencast_test {

namespace {

using namespace std::chrono_literals;

// Written to the .portal file and owned on the bus by the back-end: the two must agree, or the
// front-end looks for a name that nobody owns.
constexpr const char* kBackendName = "org.freedesktop.impl.portal.QuorelTest";

// Close is the one method, so the handler for session objects need not look at the method's name.
constexpr const char* kSessionXml = R"(<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

// The handler fetches arguments by position, so their order here is part of its logic:
// session_handle is child 1, and the options of SelectSources are child 3.
constexpr const char* kBackendXml = R"(<node>
  <interface name="org.freedesktop.impl.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Returns a connected descriptor that the caller owns, or -1 on failure.
int connect_socket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // The path must leave a byte for its terminator: on Linux, where sun_path has 108 bytes, 107
    // characters fit and 108 are refused.
    if (name.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // A failed socket() skips the connect and comes here too, so the caller still gets -1.
    return fd;
}

// A file that cannot be opened gives an empty string, so an error message can be built before any
// log exists.
std::string read_text(const std::filesystem::path& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

}  // namespace

// The video source: a PipeWire driver node that sends one frame a period.
struct VideoSource {
    // Set before start() and left alone afterwards: the PipeWire and bus threads read it without a
    // lock.
    ScreenCastServer::Options options;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    // Linked into the stream's list of listeners, so it must stay in place for as long as the
    // stream lives.
    spa_hook listener{};
    spa_source* timer = nullptr;
    // Counted up in on_process and read from the test's thread, hence atomic.
    std::atomic<std::uint64_t> frames{0};
    // SPA_ID_INVALID until on_state first sees the stream paused or streaming; the server's
    // constructor polls it to learn that the node exists.
    std::atomic<std::uint32_t> node{SPA_ID_INVALID};

    // Runs on the loop's thread at each change of state: publishes the node's id and starts or
    // stops the frame timer.
    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto& self = *static_cast<VideoSource*>(data);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self.node = pw_stream_get_node_id(self.stream);
        }
        // Both values zero disarm the timer, so leaving the streaming state stops the frames
        // without a case of its own.
        timespec value{};
        timespec interval{};
        // A source that sends no frames negotiates and streams all the same.
        if (state == PW_STREAM_STATE_STREAMING && self.options.sends_frames) {
            // A first expiry of zero would disarm the timer, so one nanosecond stands for "at
            // once". The period follows from the rate: 25 frames a second give 40,000,000 ns. The
            // rate must not be zero when frames are sent.
            value.tv_nsec = 1;
            interval.tv_nsec = 1'000'000'000 / self.options.rate;
        }
        pw_loop_update_timer(pw_thread_loop_get_loop(self.loop), self.timer, &value, &interval, false);
    }

    // Called when a parameter of the stream changes. Once a format is agreed it answers with the
    // buffers the stream needs; a null parameter, which means the format was cleared, needs no
    // answer.
    static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
        auto& self = *static_cast<VideoSource*>(data);
        if (param == nullptr || id != SPA_PARAM_Format) {
            return;
        }
        // BGRx takes four bytes a pixel and the rows have no padding: a width of 1280 gives a
        // stride of 5120.
        const auto stride = static_cast<int>(self.options.width * 4);
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1];
        // Asks for four buffers but accepts two to eight, each one block holding a whole frame:
        // 1280 by 720 needs 5120 * 720 = 3,686,400 bytes. The data type is a mask of bits, hence
        // the shift, and it admits memfd memory alone.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * static_cast<int>(self.options.height)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        pw_stream_update_params(self.stream, params, 1);
    }

    // Runs once for each cycle the timer triggers: takes a free buffer, paints it and hands it
    // back to the stream.
    static void on_process(void* data) {
        auto& self = *static_cast<VideoSource*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream);
        // With no free buffer this period passes without a frame, and the count does not move.
        if (buffer == nullptr) {
            return;
        }
        spa_data& plane = buffer->buffer->datas[0];
        const std::uint32_t stride = self.options.width * 4;
        if (plane.data != nullptr) {
            // The frame's number, modulo 256, becomes the blue byte of every pixel, so
            // neighbouring frames differ: frame 0 has blue 0, frame 255 has 255 and frame 256 has
            // 0 again. The other bytes stay constant.
            const std::uint64_t frame = self.frames.load();
            auto* pixels = static_cast<std::uint8_t*>(plane.data);
            for (std::uint32_t i = 0; i < self.options.width * self.options.height; ++i) {
                pixels[i * 4] = static_cast<std::uint8_t>(frame % 256);
                pixels[i * 4 + 1] = 0x80;
                pixels[i * 4 + 2] = 0xC0;
                pixels[i * 4 + 3] = 0xFF;
            }
            // The chunk tells the consumer which bytes are valid, so it is filled in for each
            // frame along with the pixels.
            plane.chunk->offset = 0;
            plane.chunk->size = stride * self.options.height;
            plane.chunk->stride = static_cast<std::int32_t>(stride);
            ++self.frames;
        }
        // The buffer goes back even when it had no mapped memory and was not painted; kept here,
        // it would be lost to the stream's pool.
        pw_stream_queue_buffer(self.stream, buffer);
    }

    // The stream is the graph's driver, so nothing else starts a cycle: this trigger is what leads
    // to on_process.
    static void on_timeout(void* data, std::uint64_t) {
        pw_stream_trigger_process(static_cast<VideoSource*>(data)->stream);
    }

    // Connects to the PipeWire server at the socket and offers the stream. On failure it returns
    // false and leaves what it has made in the members, for the destructor to release.
    bool start(const std::filesystem::path& socket) {
        loop = pw_thread_loop_new("screencast-test-source", nullptr);
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        const int fd = connect_socket(socket);
        if (fd < 0 || pw_thread_loop_start(loop) < 0) {
            return false;
        }
        // The loop's thread is running from here on, so the PipeWire objects are touched only with
        // the loop locked.
        pw_thread_loop_lock(loop);
        // The core takes over the descriptor, so there is no close here. Connecting through it
        // also means that the test process's own environment need not name the server.
        core = pw_context_connect_fd(context, fd, nullptr, 0);
        if (core == nullptr) {
            pw_thread_loop_unlock(loop);
            return false;
        }
        // Created disarmed. It must exist before the stream connects, because on_state updates it
        // at every change of state.
        timer = pw_loop_add_timer(pw_thread_loop_get_loop(loop), on_timeout, this);
        stream = pw_stream_new(core, "quorel-test-screen",
                               pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                 PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
        // The stream keeps a pointer to this table, so it must outlive the call. One table serves
        // all sources, since the object itself travels as the listener's data.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = on_state;
            e.param_changed = on_param;
            e.process = on_process;
            return e;
        }();
        pw_stream_add_listener(stream, &listener, &events, this);
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_rectangle size{options.width, options.height};
        const spa_fraction rate{options.rate, 1};
        const spa_pod* params[1];
        // Every value is fixed, with no ranges or choices: a consumer has to take BGRx at exactly
        // this size and rate, or the negotiation fails.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
            SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
        // DRIVER lets the timer start the graph's cycles, and MAP_BUFFERS makes PipeWire map the
        // memory, so that on_process finds a pointer in plane.data.
        const int connected =
            pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                              params, 1);
        pw_thread_loop_unlock(loop);
        // Success only means that the request went out. The node's id arrives later through
        // on_state, so the caller still has to wait for it.
        return connected >= 0;
    }

    // Takes the stream away but keeps the loop and the connection. It may be called again, or
    // before start(): the null checks make that a no-op, which the destructor relies on after a
    // test has stopped the source itself.
    void stop() {
        if (loop == nullptr) {
            return;
        }
        pw_thread_loop_lock(loop);
        if (stream != nullptr) {
            pw_stream_destroy(stream);
            stream = nullptr;
        }
        pw_thread_loop_unlock(loop);
    }

    // The loop's thread ends first, so the rest can be released without the lock. The core goes
    // before the context it was made from, and the loop last, since the context uses it.
    ~VideoSource() {
        stop();
        if (loop != nullptr) {
            pw_thread_loop_stop(loop);
        }
        if (core != nullptr) {
            pw_core_disconnect(core);
        }
        if (context != nullptr) {
            pw_context_destroy(context);
        }
        if (loop != nullptr) {
            pw_thread_loop_destroy(loop);
        }
    }
};

// An object at the portal's path on a bus, served on a thread of its own:
// the first interface of `xml`, answered by `vtable` with `data`, under the
// name `name`, which it owns.
struct BusService {
    // A context of its own keeps the service's callbacks on its thread, so they run even though
    // the test never runs a GLib main loop.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    std::thread thread;
    // Guards owned and failed, which the bus thread sets and start() waits for.
    std::mutex mutex;
    std::condition_variable changed;
    bool owned = false;
    bool failed = false;

    // Returns true once the name is owned, and false on a failure or after 30 s. Both `data` and
    // this object must outlive the service's thread, whose callbacks use them.
    bool start(const std::string& address, const char* xml, const char* name, const GDBusInterfaceVTable* vtable,
               gpointer data) {
        // The capture copies the address string, because the thread goes on after this call has
        // returned.
        thread = std::thread([=, this] {
            // GDBus delivers calls in the context that was the thread's default at registration,
            // so this has to come before the connection and the object are made.
            g_main_context_push_thread_default(context);
            connection = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            const bool registered =
                connection != nullptr && info != nullptr &&
                g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                                  vtable, data, nullptr, nullptr) != 0;
            // The registration holds its own reference to the interface's description, so the
            // parsed tree can go at once.
            if (info != nullptr) {
                g_dbus_node_info_unref(info);
            }
            if (registered) {
                // The name is asked for only after the object is in place, so a client that sees
                // the name can already call the object. The second callback covers a name refused
                // as well as one lost later.
                g_bus_own_name_on_connection(
                    connection, name, G_BUS_NAME_OWNER_FLAGS_NONE,
                    [](GDBusConnection*, const gchar*, gpointer self) { static_cast<BusService*>(self)->settle(true); },
                    [](GDBusConnection*, const gchar*, gpointer self) { static_cast<BusService*>(self)->settle(false); },
                    this, nullptr);
            } else {
                settle(false);
            }
            // The loop runs even after a failure, so the destructor can end the thread the same
            // way in both cases.
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        std::unique_lock lock(mutex);
        // Waiting on either flag lets a failure return at once instead of after 30 s; the last
        // test then tells the two apart.
        return changed.wait_for(lock, 30s, [this] { return owned || failed; }) && owned;
    }

    // Called on the bus thread. The flags are only ever set: a name lost after start() has
    // returned sets failed and leaves owned true.
    void settle(bool got_name) {
        std::lock_guard lock(mutex);
        (got_name ? owned : failed) = true;
        changed.notify_all();
    }

    ~BusService() {
        if (thread.joinable()) {
            // The quit is queued on the service's context and so runs inside its loop. Called
            // directly, it would be lost if the thread had not reached g_main_loop_run yet, and
            // the join would never end.
            g_main_context_invoke(
                context,
                [](gpointer data) {
                    g_main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                loop);
            thread.join();
        }
        // Touched only after the join, when the bus thread no longer uses the connection. Closing
        // it also gives up the name.
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

// The portal back-end: answers the portal front-end's ScreenCast calls on a
// thread of its own, with the video source as the chosen stream.
struct Backend {
    // Borrowed: it must be set before start() and outlive the service, as the handlers read its
    // options and node id.
    VideoSource* source = nullptr;
    // Guards the fields below, which the handlers change on the bus thread and the test reads or
    // sets from its own.
    std::mutex mutex;
    // A mask of source types: the next selection that asks for one of them is cancelled. Zero
    // cancels nothing.
    std::uint32_t cancel_next = 0;
    std::string restore_data;
    int started = 0;
    int refused = 0;
    // Close calls held unanswered, as a back-end that went away leaves them,
    // until the back-end goes.
    std::vector<GDBusMethodInvocation*> unanswered;
    // Set once the held calls are being answered, so that a later Close is not added to a list
    // that nobody will empty again.
    bool going = false;
    // Last: it stops answering before the rest goes.
    BusService service;

    // The bus thread still runs here (the service goes after this body):
    // the held calls are taken under the lock, and a call that comes
    // meanwhile is answered at once.
    ~Backend() {
        std::lock_guard lock(mutex);
        going = true;
        for (GDBusMethodInvocation* invocation : unanswered) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        unanswered.clear();
    }

    static void on_session_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<Backend*>(data);
        std::lock_guard lock(self.mutex);
        if (self.source->options.answers_close || self.going) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            // GDBus leaves the invocation to the handler until it is answered, so the stored
            // pointer stays valid.
            self.unanswered.push_back(invocation);
        }
    }

    // The session object the front-end closes the session through.
    void add_session(GDBusConnection* connection, const char* path) {
        // Runs while CreateSession is being handled, before its reply goes out, so the front-end
        // finds the session object as soon as it learns of success. The registration lasts as long
        // as the connection.
        static const GDBusInterfaceVTable vtable{on_session_call, nullptr, nullptr, {}};
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
        if (info != nullptr) {
            g_dbus_connection_register_object(connection, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
        }
    }

    // Handles the three ScreenCast methods on the bus thread. The branches only set the response
    // (0 for success, 1 for cancelled by the user, 2 for any other end) and the results; all of
    // them reach the single reply at the end, without which the front-end would go on waiting.
    static void on_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<Backend*>(data);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        std::uint32_t response = 0;
        const std::string name = method;
        if (name == "CreateSession") {
            const gchar* session = nullptr;
            // "&o" borrows the string from the parameters, so it is neither copied nor freed here.
            g_variant_get_child(parameters, 1, "&o", &session);
            std::lock_guard lock(self.mutex);
            // The first refused_sessions calls fail and get no session object: with 2, the first
            // and second calls get response 2 and the third succeeds.
            if (self.refused < self.source->options.refused_sessions) {
                ++self.refused;
                response = 2;
            } else {
                self.add_session(connection, session);
            }
        } else if (name == "SelectSources") {
            GVariant* options = g_variant_get_child_value(parameters, 3);
            std::string restore;
            // Restore data is a triple of vendor, version and a boxed value. Child 2 is the box,
            // which must be opened before its type can be checked; data that is absent or does not
            // hold a string leaves restore empty.
            if (GVariant* data_value = g_variant_lookup_value(options, "restore_data", G_VARIANT_TYPE("(suv)"))) {
                GVariant* inner = g_variant_get_child_value(data_value, 2);
                GVariant* text = g_variant_get_variant(inner);
                if (g_variant_is_of_type(text, G_VARIANT_TYPE_STRING)) {
                    restore = g_variant_get_string(text, nullptr);
                }
                g_variant_unref(text);
                g_variant_unref(inner);
                g_variant_unref(data_value);
            }
            // Stays 1, monitors, when the options name no types.
            std::uint32_t types = 1;
            g_variant_lookup(options, "types", "u", &types);
            g_variant_unref(options);
            std::lock_guard lock(self.mutex);
            // Replaced at each selection, so one without restore data clears what an earlier one
            // left.
            self.restore_data = restore;
            // With cancel_next at 2, a selection of types 1 gives 2 & 1 = 0 and passes, leaving
            // the cancel armed; one of types 3 gives 2, is answered as cancelled and uses it up.
            if ((self.cancel_next & types) != 0) {
                response = 1;
                self.cancel_next = 0;
            }
        } else if (name == "Start") {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            // Without the size, a client has to learn it from the format negotiated with PipeWire.
            if (self.source->options.announce_size) {
                g_variant_builder_add(&properties, "{sv}", "size",
                                      g_variant_new("(ii)", static_cast<gint32>(self.source->options.width),
                                                    static_cast<gint32>(self.source->options.height)));
            }
            g_variant_builder_add(&properties, "{sv}", "source_type", g_variant_new_uint32(1));
            GVariantBuilder streams;
            g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
            // The id is valid by now, because the server starts this back-end only after the
            // source has its node. Passing a builder's address here ends it, so it needs no
            // clearing.
            g_variant_builder_add(&streams, "(ua{sv})", self.source->node.load(), &properties);
            g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
            // Mode 2 asks for the permission to be kept until it is revoked. The triple that goes
            // with it has the shape SelectSources reads, so a selection that hands it back leaves
            // "the test monitor" in restore_data.
            g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(2));
            g_variant_builder_add(&results, "{sv}", "restore_data",
                                  g_variant_new("(suv)", "quorel-test", 1u, g_variant_new_string("the test monitor")));
            std::lock_guard lock(self.mutex);
            // Counted before the reply is sent, so a test that has seen its session start finds it
            // in the count.
            ++self.started;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ua{sv})", response, &results));
    }

    // The masks add up single bits: 3 is 1 + 2 and 7 is 1 + 2 + 4. Any property other than those
    // two gets 4, which by the interface's XML is the version.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                            gpointer) {
        const std::string name = property;
        // Monitors and windows; hidden, embedded and metadata cursors.
        return g_variant_new_uint32(name == "AvailableSourceTypes" ? 3 : name == "AvailableCursorModes" ? 7 : 4);
    }

    bool start(const std::string& address) {
        static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        return service.start(address, kBackendXml, kBackendName, &vtable, this);
    }
};

// Holds the child processes and the in-process halves of the server. A start that failed half-way
// is torn down by the same destructor, with -1 for a process not yet started.
struct ScreenCastServer::Parts {
    pid_t bus = -1;
    pid_t pipewire = -1;
    pid_t wireplumber = -1;
    pid_t portal = -1;
    std::unique_ptr<VideoSource> source = std::make_unique<VideoSource>();
    std::unique_ptr<Backend> backend = std::make_unique<Backend>();

    ~Parts() {
        // The front-end goes first, while the back-end it calls can still answer.
        quorel_sound_test::end_child(portal);
        // The back-end and the source go before their servers.
        backend.reset();
        // After the back-end, which keeps a plain pointer to the source.
        source.reset();
        // WirePlumber is a client of PipeWire, so it ends before it; the bus, which the others
        // were given, ends last.
        quorel_sound_test::end_child(wireplumber);
        quorel_sound_test::end_child(pipewire);
        quorel_sound_test::end_child(bus);
    }
};

namespace {

// Whether the bus at `address` has an owner for `name`.
bool name_has_owner(const std::string& address, const char* name) {
    // A private connection for each question, not the process's shared one, so it can be closed
    // again at the end. A failure to connect counts as "no owner", and the polling caller simply
    // asks again.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection == nullptr) {
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // "b" writes a gboolean, which is the size of an int; a C++ bool would be too small for it.
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return owned != FALSE;
}

// Asks `ready` every 20 ms for up to 60 s, and gives up sooner when the child it depends on no
// longer exists.
template <typename Ready>
bool wait_until(Ready ready, pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        // Signal 0 delivers nothing and only tests that the process exists. Callers pass -1 when
        // there is no process to watch, and the check on the sign keeps that from reaching kill,
        // where it would mean every process.
        if (child > 0 && ::kill(child, 0) != 0) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return ready();
}

}  // namespace

// Starts the parts one after another, waiting for what the next one needs. A failed step puts its
// reason in error_ and returns; what is already running stays in parts_ until the destructor.
ScreenCastServer::ScreenCastServer(Options options) : parts_(std::make_unique<Parts>()) {
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // folder's real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorel-screencast-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = "cannot create a folder for the screen sharing servers";
        return;
    }
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "portals");
    std::filesystem::create_directories(folder_ / "home");
    // The front-end finds its back-end through this file: UseIn must match XDG_CURRENT_DESKTOP
    // below, and the file must lie in XDG_DESKTOP_PORTAL_DIR. The temporary stream closes at the
    // end of the statement, so the file is complete before the portal starts.
    std::ofstream(folder_ / "portals" / "quorel-test.portal")
        << "[portal]\nDBusName=" << kBackendName
        << "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=quorel-test\n";
    // Home, configuration, data and sockets all point into the test's folder, and the display
    // variables are empty, which keeps the servers off the user's own session.
    const std::vector<std::string> env{"HOME=" + (folder_ / "home").string(),
                                       "XDG_RUNTIME_DIR=" + folder_.string(),
                                       "XDG_CONFIG_HOME=" + (folder_ / "home" / ".config").string(),
                                       "XDG_DATA_HOME=" + (folder_ / "home" / ".local" / "share").string(),
                                       "XDG_DESKTOP_PORTAL_DIR=" + (folder_ / "portals").string(),
                                       "XDG_CURRENT_DESKTOP=quorel-test",
                                       "DBUS_SESSION_BUS_ADDRESS=" + bus_address(),
                                       "PIPEWIRE_RUNTIME_DIR=" + folder_.string(),
                                       "DISPLAY=",
                                       "WAYLAND_DISPLAY="};
    const auto log = folder_ / "servers.log";
    parts_->bus = quorel_sound_test::spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (folder_ / "bus").string()}, env,
        log);
    if (!wait_until([&] { return quorel_sound_test::accepts(folder_ / "bus"); }, parts_->bus)) {
        error_ = "the session bus did not start: " + read_text(log);
        return;
    }
    parts_->pipewire = quorel_sound_test::spawn({"/usr/bin/pipewire"}, env, log);
    // pipewire-0 is the name PipeWire gives its socket by default in the runtime folder.
    if (!wait_until([&] { return quorel_sound_test::accepts(folder_ / "pipewire-0"); }, parts_->pipewire)) {
        error_ = "the PipeWire server did not start (install pipewire): " + read_text(log);
        return;
    }
    parts_->wireplumber = quorel_sound_test::spawn({"/usr/bin/wireplumber"}, env, log);
    static std::once_flag init;
    // A process may make several servers, but the library is set up once, ahead of the source's
    // first PipeWire call.
    std::call_once(init, [] { pw_init(nullptr, nullptr); });
    parts_->source->options = options;
    // start() returns before the node exists, so its id is waited for as well. The source lives in
    // this process, hence no child to watch.
    if (!parts_->source->start(folder_ / "pipewire-0") ||
        !wait_until([&] { return parts_->source->node.load() != SPA_ID_INVALID; }, -1)) {
        error_ = "the test's video source did not start: " + read_text(log);
        return;
    }
    parts_->backend->source = parts_->source.get();
    // The back-end owns its name before the portal starts, so the front-end can reach it from its
    // first call.
    if (!parts_->backend->start(bus_address())) {
        error_ = "the test's portal back-end did not start";
        return;
    }
    parts_->portal = quorel_sound_test::spawn({"/usr/libexec/xdg-desktop-portal", "--replace"}, env, log);
    // The portal's name on the bus is the sign that clients can call it, so the constructor ends
    // only when it has an owner.
    if (!wait_until([&] { return name_has_owner(bus_address(), "org.freedesktop.portal.Desktop"); },
                    parts_->portal)) {
        error_ = "the ScreenCast portal did not start (install xdg-desktop-portal): " + read_text(log);
    }
}

ScreenCastServer::~ScreenCastServer() {
    // The processes end before their folder goes, since their sockets and log lie in it.
    parts_.reset();
    // The path is empty when no folder could be made. The error code keeps a failed removal from
    // throwing out of the destructor.
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string ScreenCastServer::bus_address() const { return "unix:path=" + (folder_ / "bus").string(); }

// Overwrites a cancel that has not been used yet; zero takes it back.
void ScreenCastServer::cancel_next_selection(std::uint32_t types) {
    std::lock_guard lock(parts_->backend->mutex);
    parts_->backend->cancel_next = types;
}

// Returns a copy made under the lock, since the bus thread may replace the string at the next
// selection.
std::string ScreenCastServer::last_restore_data() const {
    std::lock_guard lock(parts_->backend->mutex);
    return parts_->backend->restore_data;
}

int ScreenCastServer::sessions_started() const {
    std::lock_guard lock(parts_->backend->mutex);
    return parts_->backend->started;
}

std::uint64_t ScreenCastServer::frames_sent() const { return parts_->source->frames.load(); }

// Only the stream goes: the servers and the back-end keep running. The node id and the frame count
// keep their last values, so a later Start still names the node that has gone.
void ScreenCastServer::stop_source() { parts_->source->stop(); }

namespace {

// CreateSession is the only method offered, so a client gets no further than its first request and
// the handler need not check the name.
constexpr const char* kFrontEndXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

}  // namespace

struct FakePortal::Parts {
    pid_t bus = -1;
    // A D-Bus value in GVariant's text form, such as (uint32 2, @a{sv} {}), parsed anew for each
    // call. Set before the service starts, since the bus thread reads it without a lock.
    std::string response;
    // Ends before the bus does.
    std::optional<BusService> service{std::in_place};

    // Answers a call with the path of a request object, then at once sends that request's Response
    // signal with the test's value.
    static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<Parts*>(data);
        GVariant* options = g_variant_get_child_value(parameters, 0);
        // Used when the caller gives no token. A given one is borrowed from the options, so the
        // path has to be built before they are released.
        const gchar* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        // Follows the portal's rule for request paths, so a client that worked out the path
        // beforehand is already listening on it: sender :1.42 with token abc loses its colon, has
        // its dot replaced below, and gives .../request/1_42/abc.
        std::string path = std::string("/org/freedesktop/portal/desktop/request/") + (sender + 1) + "/" + token;
        for (char& c : path) {
            c = c == '.' ? '_' : c;
        }
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        GVariant* response = g_variant_parse(nullptr, self.response.c_str(), nullptr, nullptr, nullptr);
        // Addressed to the caller alone, and sent after the reply, so the client has been told the
        // path before the signal arrives.
        g_dbus_connection_emit_signal(connection, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      response, nullptr);
    }

    // As in the back-end, but with cursor mode 2 alone, so a client finds only the embedded cursor
    // on offer.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                            gpointer) {
        const std::string name = property;
        return g_variant_new_uint32(name == "AvailableSourceTypes" ? 3 : name == "AvailableCursorModes" ? 2 : 4);
    }

    bool start(const std::string& address) {
        static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        return service->start(address, kFrontEndXml, "org.freedesktop.portal.Desktop", &vtable, this);
    }

    ~Parts() {
        // Emptied by hand because members are destroyed only after this body, by which time the
        // bus would have ended.
        service.reset();
        quorel_sound_test::end_child(bus);
    }
};

// Needs just a bus and the service on it. As above, a failed step leaves its reason in error_ and
// the clean-up to the destructor.
FakePortal::FakePortal(std::string response) : parts_(std::make_unique<Parts>()) {
    parts_->response = std::move(response);
    std::string pattern = (std::filesystem::temp_directory_path() / "quorel-fakeportal-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = "cannot create a folder for the session bus";
        return;
    }
    folder_ = pattern;
    const auto log = folder_ / "bus.log";
    parts_->bus = quorel_sound_test::spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (folder_ / "bus").string()}, {},
        log);
    if (!wait_until([&] { return quorel_sound_test::accepts(folder_ / "bus"); }, parts_->bus)) {
        error_ = "the session bus did not start: " + read_text(log);
        return;
    }
    // start() returns true only when the name is owned, so clients can call at once and no further
    // wait is needed.
    if (!parts_->start(bus_address())) {
        error_ = "the stand-in portal did not start";
    }
}

FakePortal::~FakePortal() {
    // The service and the bus end before the folder that holds the bus's socket and log is
    // removed.
    parts_.reset();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// Meaningful only once the constructor has made the folder.
std::string FakePortal::bus_address() const { return "unix:path=" + (folder_ / "bus").string(); }

}  // namespace quorel_screencast_test
